#include "AnalyticsUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "FileUtils.h"
#include "OSInfo.h"
#include "ServiceUrl.h"
#include "StringUtils.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"

namespace AnalyticsFramework {

const char* const kFallbackWorkflowID = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";

namespace {

constexpr size_t kWorkflowIdLength = 38;
// More than any id file of ours holds; a larger file is only read this far.
constexpr size_t kWorkflowIdReadLimit = 64;

// Ids of one process are made one at a time, so two threads never race to create the file.
std::mutex& WorkflowIdLock() {
  static std::mutex lock;
  return lock;
}

const char* WorkflowIdFileName(int kind) {
  if (kind == kWorkflowIdKindEvents) return "temp_btx_wid";
  if (kind == kWorkflowIdKindInstaller) return "temp_ins_btx_wid";
  return nullptr;
}

// The id the file holds: its first 38 bytes when it is a regular file (never through a link)
// holding at least that many.
bool ReadWorkflowId(int folderFd, const std::string& name, std::string& id) {
  platform::UniqueFd fd(
      openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char buffer[kWorkflowIdReadLimit];
  size_t total = 0;
  while (total < sizeof(buffer)) {
    ssize_t got = read(fd.get(), buffer + total, sizeof(buffer) - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  if (total < kWorkflowIdLength) return false;
  id.assign(buffer, kWorkflowIdLength);
  return true;
}

// Writes the id under a new temporary name and renames it over the name, so whatever was there
// (a link, a FIFO, a short file) is replaced and never written through.
void StoreWorkflowId(int folderFd, const std::string& name, const std::string& id) {
  std::string guid;
  StringUtils::CreateGUIDString(guid);
  const std::string temporary = "." + name + "." + (guid.empty() ? std::to_string(getpid()) : guid);
  platform::UniqueFd fd(openat(folderFd, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  bool ok = FileUtils::WriteAll(fd.get(), id.data(), id.size()) && fchmod(fd.get(), 0644) == 0;
  if (ok && geteuid() == 0) {
    if (auto console = platform::ConsoleUser()) {
      ok = fchown(fd.get(), console->uid, console->gid) == 0;
    }
  }
  ok = fd.Close() && ok;
  if (!ok || renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    unlinkat(folderFd, temporary.c_str(), 0);
  }
}

}  // namespace

std::string getCurrentTimeStamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  {
    // Reads the zone afresh, as the C library's localtime does; one caller at a time.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> guard(zoneLock);
    tzset();
    localtime_r(&now.tv_sec, &local);
  }
  char main[32];
  char zone[8];
  strftime(main, sizeof(main), "%Y-%m-%dT%H:%M:%S", &local);
  strftime(zone, sizeof(zone), "%z", &local);
  char text[64];
  const std::string offset(zone);
  std::snprintf(text, sizeof(text), "%s.%03ld%s:%s", main, now.tv_nsec / 1000000L,
                offset.substr(0, offset.size() >= 2 ? offset.size() - 2 : 0).c_str(),
                offset.size() >= 2 ? offset.substr(offset.size() - 2).c_str() : "");
  return text;
}

std::string getPlatformString() {
  int32_t architecture = -1;
  if (!quenta::GetCurrentOSArchitecture(architecture)) return "NA";
  if (architecture == quenta::kOSArchX64) return "Mac-x86:64";
  if (architecture == quenta::kOSArchArm64) return "Mac-ARM-x86:64";
  return "NA";
}

bool createEventGUID(std::string& out) {
  std::string guid;
  if (!StringUtils::CreateGUIDString(guid) || guid.empty()) return false;
  out = quenta::ToLowerCopy(guid);
  return true;
}

std::string serviceBaseAddress(const char* settingName, const std::string& builtIn) {
  const platform::Settings& settings = platform::GetSettings();
  auto found = settings.services.find(settingName);
  if (found == settings.services.end()) return builtIn;
  std::string base = found->second;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const size_t hostStart = base.find("://");
  // A base address only: the service's own path follows it.
  if (hostStart == std::string::npos ||
      base.find_first_of("/?#", hostStart + 3) != std::string::npos ||
      !quenta::IsAcceptableServiceUrl(base, settings.allowLoopbackHttp)) {
    return builtIn;
  }
  return base;
}

bool isServiceConfigured(const char* settingName) {
  return !serviceBaseAddress(settingName, "").empty();
}

bool getWorkflowIDFilePath(int kind, std::string& folder, std::string& name) {
  const char* file = WorkflowIdFileName(kind);
  if (file == nullptr) return false;
  std::string maker;
  if (!FileUtils::CreateFolderOfKind(FolderKind::UserZorvoAppSupport, maker, true)) return false;
  if (!FileUtils::CreateFolderOfKind(FolderKind::UserQuentaFolder, folder, true)) return false;
  name = file;
  return true;
}

std::string readOrCreateWorkflowID(const std::string& folder, const std::string& name) {
  // The folder is the console user's: reached, read and written as that user.
  platform::UserFiles asUser(folder);
  if (!asUser.ok()) return kFallbackWorkflowID;
  platform::UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string id;
  if (folderFd.get() >= 0 && ReadWorkflowId(folderFd.get(), name, id)) return id;
  std::string guid;
  id = StringUtils::CreateGUIDString(guid) && !guid.empty() ? "{" + guid + "}"
                                                                    : kFallbackWorkflowID;
  if (folderFd.get() >= 0) StoreWorkflowId(folderFd.get(), name, id);
  return id;
}

std::string getWorkflowID(int kind) {
  std::lock_guard<std::mutex> guard(WorkflowIdLock());
  std::string folder;
  std::string name;
  if (!getWorkflowIDFilePath(kind, folder, name)) {
    if (WorkflowIdFileName(kind) == nullptr) return std::string();
    // No folder to keep it in: the id lasts for this call only.
    std::string guid;
    return StringUtils::CreateGUIDString(guid) && !guid.empty() ? "{" + guid + "}"
                                                                        : kFallbackWorkflowID;
  }
  return readOrCreateWorkflowID(folder, name);
}

bool resetWorkflowID(int kind) {
  std::lock_guard<std::mutex> guard(WorkflowIdLock());
  std::string folder;
  std::string name;
  if (!getWorkflowIDFilePath(kind, folder, name)) return false;
  platform::UserFiles asUser(folder);
  if (!asUser.ok()) return false;
  platform::UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd.get() < 0) return false;
  return unlinkat(folderFd.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace AnalyticsFramework
