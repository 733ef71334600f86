// The "RecurringLogPosting" thread: uploads the library's rotated log copies and keeps their
// number bounded.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "TolvController.h"
#include "platform/JsonReader.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/LogControl.h"
#include "signin/base/OSUtils.h"
#include "signin/base/ThreadWrapper.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvStatusCode.h"
#include "signin/base/ZorvoEndpointConfig.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::HttpHeaderList;
using tolv::internal::HttpRequest;
using tolv::internal::HttpRequestStatus;
using tolv::internal::HttpRestResponseData;
using tolv::internal::kLogError;
using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;
using tolv::internal::OSUtils;
using tolv::internal::TolvLibFactory;

namespace {

const char kTag[] = "TolvController";
const char kPostLogFile[] = "PostLogFile";
const char kRecurring[] = "RecurringLogPosting";
// The largest archive the library's logger writes is the largest copy posted.
constexpr uint64_t kLargestFileKB = OSUtils::kMaxCopyBytes / 1024;
constexpr uint64_t kMostFilesLeft = 50;
// A log-control file of zero or a few milliseconds would make the loop post without pause.
constexpr uint64_t kShortestUploadIntervalMs = 60000;
// The control file is a handful of keys; anything longer is not read past this.
constexpr size_t kLargestControlFile = 64 * 1024;

// May be null, so callers test the result before using it.
std::shared_ptr<const tolv::internal::TolvLibConfig> LibraryConfig() {
  return TolvLibFactory::GetInstance()->GetConfig();
}

// Opens a file of the console user as that user, without following a link; -1 for anything
// else. The owner is checked on the open descriptor, so a file swapped after listing is refused.
int OpenUserFile(const std::string& path, struct stat& info) {
  const auto user = platform::ConsoleUser();
  if (!user) return -1;
  const int fd = platform::UserFiles::Open(path, O_RDONLY, 0, nullptr, &info);
  if (fd < 0) return -1;
  if (info.st_uid != user->uid) {
    close(fd);
    return -1;
  }
  // The open descriptor passes to the caller, which has to close it.
  return fd;
}

// Reads at most limit bytes through the descriptor; false on a read error.
bool ReadDescriptor(int fd, size_t limit, std::string& text) {
  char buffer[4096];
  while (text.size() < limit) {
    // The second bound keeps the total within limit. With a limit of 5000 and an empty text, the
    // first read asks for 4096 bytes and the next for at most 904.
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0) return false;
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// A file longer than limit still gives true, with its first limit bytes in text, so a caller that
// cares has to compare sizes. After false, text may hold the part that was read before the error.
bool ReadUserFile(const std::string& path, size_t limit, std::string& text) {
  struct stat info;
  const int fd = OpenUserFile(path, info);
  if (fd < 0) return false;
  const bool read = ReadDescriptor(fd, limit, text);
  close(fd);
  return read;
}

// True when the key is absent or holds the JSON type the schedule expects.
bool HasTypeOrIsAbsent(const Json::Value& root, const char* key, bool (Json::Value::*is)() const) {
  return !root.isMember(key) || (root[key].*is)();
}

}  // namespace

// Thread body with two independent timers that both end in PostLogFile, differing in period and
// threshold. logPostingMutex is held during the uploads and released only inside wait_until, so
// another thread that takes it waits until the current pass is over.
void RecurringLogPosting(TolvController* controller) {
  TolvController& c = *controller;
  // Read before the deadlines are set, because uploadOnSessionStart and uploadIntervalMs decide
  // the first ones.
  if (runState.load() != kShuttingDown) c.ReadLogPostingSettings();

  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(c.logPostingMutex);
  c.nextPostingDeadline = start + (c.uploadOnSessionStart ? c.logPostingDelays.firstRunSoon
                                                          : c.logPostingDelays.firstRunLate);
  // The interval timer first fires after one full interval; an upload soon after the start comes
  // from the posting timer alone.
  c.nextIntervalDeadline = start + std::chrono::milliseconds(c.uploadIntervalMs);
  while (runState.load() != kShuttingDown) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= c.nextIntervalDeadline) {
      // Both deadlines are counted from the time taken before the upload, so the time an upload
      // needs is part of the period and not added to it.
      c.nextIntervalDeadline = now + std::chrono::milliseconds(c.uploadIntervalMs);
      if (!c.PostLogFile(c.intervalThresholdKB, kLargestFileKB, kMostFilesLeft)) {
        LibraryLog(kTag, kLogInfo, "", "%s: posting at upload interval failed", kRecurring);
      }
    }
    // When both timers are due in one turn, this pass lists the folders again and sees only what
    // the interval pass left behind.
    if (now >= c.nextPostingDeadline) {
      c.nextPostingDeadline = now + std::chrono::milliseconds(c.postingPeriodMs.load());
      if (!c.PostLogFile(c.postingThresholdKB, kLargestFileKB, kMostFilesLeft)) {
        LibraryLog(kTag, kLogInfo, "", "%s: posting failed", kRecurring);
      }
    }
    // Shutdown may have begun during an upload, while this thread held the mutex. Without this
    // test the thread would go to sleep once more before noticing it.
    if (runState.load() == kShuttingDown) break;
    // The destructor moves nextPostingDeadline to now and wakes us; the loop test ends it.
    const auto next = std::min(c.nextIntervalDeadline, c.nextPostingDeadline);
    // An early or spurious wake-up does no harm: neither deadline has passed, so the loop only
    // works out the wait again.
    if (next > now) c.logPostingCondition.wait_until(lock, next);
  }
}

void TolvController::StartLogPosting() {
  // A second call does nothing once the thread has been started.
  if (logPostingThread.valid()) return;
  // The thread works on this controller through the captured pointer, so the controller has to
  // stay alive until the thread has ended.
  logPostingThread = tolv::internal::threading::ThreadWrapper::RunAsync<void>(
      [this] { RecurringLogPosting(this); }, kRecurring);
}

// Loads thresholds and interval from the control file. There are two kinds of failure: without a
// config, app id or log folder, or with a wrongly typed key, the current settings stay; with a
// missing, unreadable or unparsable file, the values of a default LogControl are taken, within the
// same limits.
void TolvController::ReadLogPostingSettings() {
  const auto config = LibraryConfig();
  std::string folder;
  if (!config || config->GetAppId().empty() || OSUtils::GetLibraryLogFolder(folder) != 0) return;
  const std::string path =
      folder + "/TOLVClient_" + config->GetAppId() + ".tolvlogcontrolconfig";

  std::string text;
  // A failed read can leave part of the file in text, and that part must not be parsed.
  if (!ReadUserFile(path, kLargestControlFile, text)) text.clear();
  // The byte 0xFF never occurs in UTF-8, so the text ends before the first one. Without such a
  // byte find gives npos and substr keeps everything.
  text = text.substr(0, text.find('\xff'));

  tolv::internal::LogControl control;
  Json::Value root;
  const bool parsed = !text.empty() && platform::ParseJsonObject(text, &root);
  if (parsed) {
    // The library's reader mends a wrong type by itself; here it leaves the settings alone.
    const bool typed = HasTypeOrIsAbsent(root, "level", &Json::Value::isString) &&
                       HasTypeOrIsAbsent(root, "minFileUploadSize", &Json::Value::isUInt64) &&
                       HasTypeOrIsAbsent(root, "maxFileUploadSize", &Json::Value::isUInt64) &&
                       HasTypeOrIsAbsent(root, "uploadInterval", &Json::Value::isUInt64) &&
                       HasTypeOrIsAbsent(root, "uploadOnSessionStart", &Json::Value::isBool) &&
                       HasTypeOrIsAbsent(root, "uploadOnError", &Json::Value::isBool);
    // One wrong key rejects the whole file. An uploadInterval of "90000" in quotes or of -1 is not
    // an unsigned number, so the levels and sizes beside it are not applied either.
    if (!typed) {
      LibraryLog(kTag, kLogInfo, "", "%s: Invalid Json", kRecurring);
      return;
    }
    control.Deserialize(root);
  }
  // Capped at the size of the largest copy, so a single copy of that size is always enough to
  // reach the threshold.
  intervalThresholdKB = std::min(control.GetMinFileUploadSize(), kLargestFileKB);
  // The maximum size from the file serves as the total that triggers the posting timer's uploads;
  // it does not limit the size of a single copy.
  postingThresholdKB = std::min(control.GetMaxFileUploadSize(), kLargestFileKB);
  // An interval of 5 in the file becomes 60000 here, while 90000 stays as it is.
  uploadIntervalMs = std::max(control.GetUploadInterval(), kShortestUploadIntervalMs);
  uploadOnSessionStart = control.GetUploadOnSessionStart();
}

// Tries the cached token first and asks for a new one only when that fails. A token source set on
// the controller takes the place of the library call. An empty string means no token, and
// PostLogFile then uploads nothing.
std::string TolvController::GetLogUploadToken() {
  const auto cached =
      cachedTokenSource ? cachedTokenSource() : appLib->KavixCachedAccessToken();
  if (cached.first == tolv::make_error_code(tolv::TolvStatusCode::Success)) return cached.second;
  LibraryLog(kTag, kLogError, "", "%s: No Cached Access Token found with Status %lu",
             kPostLogFile, static_cast<unsigned long>(cached.first.value()));
  const auto fresh = freshTokenSource ? freshTokenSource() : appLib->KavixAccessToken(true, false);
  if (fresh.IsSuccess() && fresh.result && !fresh.result->response.empty()) {
    // Unlike the cached value, which is the token itself, this response is a JSON document that
    // holds it.
    return ReadAccessToken(fresh.result->response);
  }
  LibraryLog(kTag, kLogError, "", "%s: No Access Token found with Status %lu", kPostLogFile,
             static_cast<unsigned long>(fresh.status.value()));
  return std::string();
}

// Works in three steps: measure the copies, upload them if together they reach thresholdKB, then
// delete from the front of the list until at most maxFiles remain. False means that shutdown was
// noticed on the way; failed uploads still give true, and their files wait for a later pass.
bool TolvController::PostLogFile(uint64_t thresholdKB, uint64_t maxFileKB, uint64_t maxFiles) {
  const std::vector<std::string> files = ListLogFilesForUpload();
  if (files.empty() || runState.load() == kShuttingDown) return true;

  // Runs parallel to files. Zero takes an entry out of the later steps: its size could not be
  // read, it is empty, or its removal was already requested.
  std::vector<uint64_t> sizes(files.size(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (runState.load() == kShuttingDown) return false;
    int64_t size = 0;
    if (!OSUtils::GetFileSize(files[i], size) || size < 0) {
      LibraryLog(kTag, kLogError, "", "%s: File Size Calculation Failed", kPostLogFile);
      continue;
    }
    // The limit itself still passes: with maxFileKB at 2, a copy of 2048 bytes is kept and one of
    // 2049 is deleted, whether or not the threshold is reached.
    if (static_cast<uint64_t>(size) > maxFileKB * 1024) {
      LibraryLog(kTag, kLogError, "", "%s: Log file too large to attempt upload, discarding it",
                 kPostLogFile);
      OSUtils::RemoveFile(files[i]);
      continue;
    }
    sizes[i] = static_cast<uint64_t>(size);
    total += sizes[i];
  }

  // The sum counts, not the single file. With thresholdKB at 100 the limit is 102400 bytes, so two
  // copies of 60000 bytes are uploaded together.
  if (total >= thresholdKB * 1024) {
    // Fetched once for the whole pass, and only when there is enough to upload. Without a token
    // the loop is skipped, but the trimming below still runs.
    const std::string token = GetLogUploadToken();
    for (size_t i = 0; !token.empty() && i < files.size(); ++i) {
      if (sizes[i] == 0) continue;
      if (runState.load() == kShuttingDown) return false;
      // Only a copy read whole, as listed, goes out (and is then deleted); one that shrank,
      // grew or cannot be read now is kept for a later run.
      std::string content;
      // The extra byte reveals growth: a copy listed with 1000 bytes that has grown is read as
      // 1001 and no longer matches.
      if (!ReadUserFile(files[i], sizes[i] + 1, content) || content.size() != sizes[i]) continue;
      HttpRestResponseData response;
      PostLogRequest(content, token, response);
      // The HTTP code alone decides what happens to the copy; the status returned by
      // PostLogRequest is not looked at.
      const int code = response.httpCode;
      if (code == 200 || code == 201 || code == 204) {
        OSUtils::RemoveFile(files[i]);
        sizes[i] = 0;
      } else if (code == 413) {
        LibraryLog(kTag, kLogError, "",
                   "%s: Upload got request-too-large error, discarding log file", kPostLogFile);
        OSUtils::RemoveFile(files[i]);
        sizes[i] = 0;
      } else {
        // The size stays non-zero, so the copy counts in the trimming below and is tried again in
        // a later pass.
        LibraryLog(kTag, kLogError, "", "%s: Failed to post logs with status %lu", kPostLogFile,
                   static_cast<unsigned long>(static_cast<long>(code)));
      }
    }
  }

  const uint64_t count = static_cast<uint64_t>(
      std::count_if(sizes.begin(), sizes.end(), [](uint64_t size) { return size != 0; }));
  if (count <= maxFiles) return true;
  uint64_t excess = count - maxFiles;
  LibraryLog(kTag, kLogInfo, "", "%s: Too many log files for later retry, discarding %lu files",
             kPostLogFile, static_cast<unsigned long>(excess));
  // Starts at the front of the sorted list, where the lowest timestamp text stands. With 53 copies
  // left and maxFiles at 50, the first three non-empty ones go.
  for (size_t i = 0; excess > 0 && i < files.size(); ++i) {
    if (sizes[i] == 0) continue;
    if (runState.load() == kShuttingDown) return false;
    OSUtils::RemoveFile(files[i]);
    sizes[i] = 0;
    --excess;
  }
  return true;
}

// Gathers the copies of this app id and version from both log folders. A folder that cannot be
// determined is skipped, and without a config the list is empty, which PostLogFile treats as
// nothing to do.
std::vector<std::string> TolvController::ListLogFilesForUpload() {
  std::vector<std::string> files;
  const auto config = LibraryConfig();
  if (!config) return files;
  const std::string app = config->GetAppId() + config->GetAppVersion();
  const std::vector<std::string> patterns = {"TOLVClient_" + app + " *",
                                             "TOLVClientWF_" + app + " *"};
  std::string folder;
  if (OSUtils::GetLibraryLogFolder(folder) == 0) ListLogFilesInFolder(folder, patterns, files);
  if (OSUtils::GetUserLogsFolder(folder) == 0) ListLogFilesInFolder(folder, patterns, files);
  // PostLogFile relies on this order when it picks the copies to discard.
  std::sort(files.begin(), files.end(), CompareLogFilesByTimestamp);
  return files;
}

void TolvController::ListLogFilesInFolder(const std::string& folder,
                                          const std::vector<std::string>& patterns,
                                          std::vector<std::string>& result) {
  std::vector<std::string> listed;
  if (!OSUtils::ListFiles(folder, patterns, listed)) return;
  const auto user = platform::ConsoleUser();
  if (!user) return;
  // Links and other users' files in these folders are never read, sent or deleted.
  for (const std::string& path : listed) {
    struct stat info;
    // lstat describes a link itself and not its target, so a link fails the regular-file test.
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == user->uid) {
      result.push_back(path);
    }
  }
}

// Compares from the first space on, so folder and file prefix do not matter: "/y/B 07" sorts
// before "/x/A 12". If either path has no space, the whole paths are compared.
bool TolvController::CompareLogFilesByTimestamp(const std::string& a, const std::string& b) {
  const size_t pa = a.find(' ');
  const size_t pb = b.find(' ');
  if (pa == std::string::npos || pb == std::string::npos) return a < b;
  return a.compare(pa, std::string::npos, b, pb, std::string::npos) < 0;
}

// Both early returns leave response untouched. Proxy credentials are optional: without a storage
// manager or stored credentials the request is sent without them.
HttpRequestStatus TolvController::PostLogRequest(const std::string& content,
                                                 const std::string& token,
                                                 HttpRestResponseData& response) {
  const auto factory = TolvLibFactory::GetInstance();
  const auto config = factory->GetConfig();
  std::unique_ptr<tolv::internal::ZorvoEndpointConfig> endpoints = factory->CreateEndpointConfig();
  if (!endpoints) return HttpRequestStatus::OtherError;
  const std::string url = endpoints->GetLogUploadHost() + endpoints->GetLogUploadPath();
  const HttpHeaderList headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Api-Key", config ? config->GetClientId() : std::string()},
                                  {"Authorization", "Bearer " + token}};
  std::unique_ptr<HttpRequest> request =
      tolv::internal::HttpRestConnectorForPost(url, headers, {}, content);
  if (!request) return HttpRequestStatus::OtherError;
  if (std::unique_ptr<tolv::internal::IStorageManager> storage =
          factory->CreateStorageManager(1)) {
    std::string user, password;
    if (storage->GetProxyCredentials(user, password) == 0) {
      request->SetProxyCredentials(user, password);
    }
  }
  // Blocks the posting thread, which still holds logPostingMutex; PostLogFile looks for shutdown
  // only between files.
  return HttpRequest::SendHttpRequestSync(*request, response,
                                          logPostingDelays.uploadTimeoutSeconds, 0);
}

std::string TolvController::ReadAccessToken(const std::string& document) {
  if (document.empty()) return std::string();
  try {
    Json::Value root;
    if (!platform::ParseJsonObject(document, &root) || !root.isMember("access_token")) {
      return std::string();
    }
    // asString throws for an array or object, which the handler below turns into an empty token.
    return root["access_token"].asString();
  } catch (const Json::Exception&) {
    return std::string();
  }
}

}  // namespace tolvcontroller
}  // namespace zorvo
