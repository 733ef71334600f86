/*
 * Writes log records to files. A Logger call passes the logger's name, session and tag to the
 * process-wide LoggingCore, which finds the targets under that name; each writes one line,
 * rotating its file first when due. AddTarget must come before logging, as it opens the file
 * through Initialize and hands the target to the core. Dispatch holds the core's mutex while the
 * write takes the file mutex, so code holding the file mutex must not call into the core.
 */
#include "signin/base/Logger.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/JsonReader.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"
#include "signin/base/LogControl.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The owner our log files must have: the console user, or this process's user without one.
void LogOwner(uid_t& uid, gid_t& gid, bool& known) {
  const auto user = platform::ConsoleUser();
  known = user.has_value();
  uid = known ? user->uid : geteuid();
  gid = known ? user->gid : getegid();
}

bool AcceptableOwner(uid_t owner) {
  uid_t uid;
  gid_t gid;
  bool known;
  LogOwner(uid, gid, known);
  return owner == 0 || owner == uid;
}

// Only root may give a file away, and only a known console user gets it; otherwise the file stays
// with whoever created it. Failure goes to stderr because this runs while the log itself is being
// opened or archived.
void GiveToOwner(int fd) {
  uid_t uid;
  gid_t gid;
  bool known;
  LogOwner(uid, gid, known);
  if (known && geteuid() == 0 && fchown(fd, uid, gid) != 0) {
    fprintf(stderr, "\n Error Set File owner. errno = %s\n", strerror(errno));
  }
}

bool WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the log into a new archive; the archive is never an existing file or a link. The log
// sits in the console user's folder: both are opened as that user, a link, FIFO or device put in
// the log's place is not read, and the archive holds at most the log's last kMaxCopyBytes.
bool CopyToArchive(const std::string& from, const std::string& to) {
  std::string error;
  const int in = platform::UserFiles::Open(from, O_RDONLY, 0, &error);
  if (in < 0) return false;
  FileDescriptorHolder inHolder(in);
  const int out = platform::UserFiles::Open(to, O_WRONLY | O_CREAT | O_EXCL, 0644, &error);
  if (out < 0) return false;
  FileDescriptorHolder outHolder(out);
  fchmod(out, 0644);
  GiveToOwner(out);
  return platform::UserFiles::CopyTail(in, out, OSUtils::kMaxCopyBytes);
}

}  // namespace

// --- Suppression and formatting ---------------------------------------------------------------

std::string SuppressSecrets(const std::string& message) {
  // A JWT's header and payload both begin with "eyJ", the second after a dot. The search for
  // ".eyJ" starts at the first hit, so a lone ".eyJ" does not count: its "eyJ" is found at 1 and
  // the dot sits at 0.
  const size_t firstJwt = message.find("eyJ");
  if (firstJwt != std::string::npos && message.find(".eyJ", firstJwt) != std::string::npos)
    return "Found access/device token. Log skipped.";
  if (message.find("password=") != std::string::npos) return "Log skipped.";
  static const char* const kSecrets[] = {"refresh_token", "client_secret", "device_token=",
                                         "bearer_token=", "bearer ",       "proxypassword"};
  const std::string lower = Lower(message);
  for (const char* secret : kSecrets) {
    if (lower.find(secret) != std::string::npos) return "Log skipped.";
  }
  return message;
}

// Bytes are read as unsigned char so that UTF-8 bytes from 0x80 up pass unchanged; as negative
// chars they would fall under the < 0x20 test. An escape character, 0x1b, comes out as the four
// characters \x1b.
std::string EscapeLogValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// 1700000000123 splits into second 1700000000 and 123 milliseconds, which are printed with three
// digits, so 7 becomes 007. The whole second handed back through seconds feeds the rotation clock
// of the targets.
std::string FormatLogTimestamp(uint64_t millis, int64_t* seconds) {
  time_t whole;
  int part;
  if (millis != 0) {
    whole = static_cast<time_t>(millis / 1000);
    part = static_cast<int>(millis % 1000);
  } else {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    whole = now.tv_sec;
    part = static_cast<int>(now.tv_usec / 1000);
  }
  if (seconds != nullptr) *seconds = static_cast<int64_t>(whole);
  struct tm local {};
  localtime_r(&whole, &local);
  char date[64] = {0};
  char zone[16] = {0};
  strftime(date, sizeof date, "%Y-%m-%dT%X", &local);
  strftime(zone, sizeof zone, "%z", &local);
  char text[100];
  snprintf(text, sizeof text, "%s:%03d%s", date, part, zone);
  return text;
}

// One lock for every file target: across a library reset an old and a new target of the same
// file live side by side, and one's rotation (copy, then truncate) must not interleave with the
// other's rotation or writes, which would duplicate or lose lines.
namespace {
// Across a library reset the old logger and the new one each have a target of the same file
// under the same name; a record goes to each file once.
bool FirstForItsFile(const LogTargetBase* target, std::vector<const std::string*>& written) {
  const std::string& path = target->GetFilePath();
  // A target without a path cannot be compared, so it is always written. The list holds pointers
  // into the targets and must not outlive the dispatch that made it.
  if (path.empty()) return true;
  for (const std::string* seen : written)
    if (*seen == path) return false;
  written.push_back(&path);
  return true;
}

std::mutex& LogFileMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
}  // namespace

// "logs/app.log" becomes "logs/app <stamp>.log". When the extension cannot be split off this
// fails, and then RotateLogFile neither copies nor empties the log.
bool MakeRotatedLogFileName(const std::string& path, std::string& archive) {
  std::string base = path;
  std::string extension;
  if (!OSUtils::GetExtension(path, extension) || !OSUtils::RemoveExtension(base)) return false;
  std::string stamp;
  if (!OSUtils::TimestampForFileName(stamp)) return false;
  archive = base + " " + stamp + "." + extension;
  return true;
}

// --- LoggingCore --------------------------------------------------------------------------------

std::shared_ptr<LoggingCore> LoggingCore::GetInstance() {
  // The mutex is never deleted, so it can still be locked during static destruction. Every Logger
  // holds a reference of its own, so the core lives until the static one and the last Logger's are
  // gone.
  static std::mutex* mutex = new std::mutex;
  static std::shared_ptr<LoggingCore> core;
  std::lock_guard<std::mutex> lock(*mutex);
  if (!core) core.reset(new LoggingCore());
  return core;
}

LoggingCore::~LoggingCore() {
  TolvLibFactory::MarkShutdown();
  RemoveAllTargets();
}

// Ownership passes to the core only on success; a null target or one whose Initialize fails stays
// with the caller. The list is chosen by the target's present name, so SetName must not be called
// while it is registered, or RemoveTarget would look in the wrong list.
bool LoggingCore::AddTarget(LogTargetBase* target) {
  if (target == nullptr || !target->Initialize()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = targets_[target->GetName()];
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->AddRegistration();
  list.push_back(target);
  return true;
}

bool LoggingCore::RemoveTarget(LogTargetBase* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RemoveTargetLocked(target);
}

// The caller holds mutex_. A found target is closed when its last registration goes, then erased
// and deleted, so the pointer is dead even when Close fails and false comes back. An unknown name
// returns true, a target missing from an existing list false.
bool LoggingCore::RemoveTargetLocked(LogTargetBase* target) {
  if (target == nullptr) return false;
  auto found = targets_.find(target->GetName());
  if (found == targets_.end()) return true;
  auto& list = found->second;
  auto position = std::find(list.begin(), list.end(), target);
  if (position == list.end()) return false;
  bool result = true;
  if (target->DropRegistration() == 0) result = target->Close();
  list.erase(position);
  delete target;
  return result;
}

void LoggingCore::RemoveAllTargets() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : targets_) {
    // RemoveTargetLocked erases from the live list, so the loop walks a copy. Map entries stay,
    // with empty lists, which keeps the outer loop valid.
    const std::vector<LogTargetBase*> copy = entry.second;
    for (LogTargetBase* target : copy) RemoveTargetLocked(target);
  }
}

// The mutex is held through the writes so that no target is deleted under them. A target's Write
// must therefore not log through the core, as it would lock mutex_ a second time. A name without
// targets drops the record.
void LoggingCore::Dispatch(const std::string& name, int level, const std::string& sessionId,
                           const std::string& module, const std::string& component,
                           const std::string& tag, const char* errorId, const char* context,
                           const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = targets_.find(name);
  if (found == targets_.end()) return;
  std::vector<const std::string*> written;
  for (LogTargetBase* target : found->second) {
    if (!FirstForItsFile(target, written)) continue;
    va_list copy;
    // Formatting uses up a va_list, so each target gets a fresh copy and the caller's list stays
    // unread.
    va_copy(copy, args);
    target->Write(level, sessionId, module, component, tag, errorId, context, format, &copy, 0);
    va_end(copy);
  }
}

void LoggingCore::DispatchRaw(const std::string& name, const std::string& sessionId,
                              const char* codecId, const char* deviceId, const char* osUserId,
                              const char* extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = targets_.find(name);
  if (found == targets_.end()) return;
  std::vector<const std::string*> written;
  for (LogTargetBase* target : found->second)
    if (FirstForItsFile(target, written))
      target->WriteDeviceLine(sessionId, codecId, deviceId, osUserId, extra);
}

// --- Logger -------------------------------------------------------------------------------------

Logger::Logger(const std::string& name) : core_(LoggingCore::GetInstance()), name_(name) {}

Logger::~Logger() {
  for (LogTargetBase* target : ownTargets_) core_->RemoveTarget(target);
  core_.reset();
}

bool Logger::AddTarget(LogTargetBase* target) {
  if (!core_->AddTarget(target)) return false;
  ownTargets_.push_back(target);
  return true;
}

// A macro because va_start must stand in the function that has the "...". It expands to several
// statements and returns on a null format, so it can only be a function's whole body.
#define TOLV_FORWARD(level, errorId)              \
  if (format == nullptr) return;                  \
  va_list args;                                   \
  va_start(args, format);                         \
  LogV(level, errorId ? errorId : "", "", format, args); \
  va_end(args)

void Logger::Trace(const char* format, ...) { TOLV_FORWARD(kLogTrace, ""); }
void Logger::Debug(const char* format, ...) { TOLV_FORWARD(kLogDebug, ""); }
void Logger::Info(const char* format, ...) { TOLV_FORWARD(kLogInfo, ""); }
void Logger::Warn(const char* errorId, const char* format, ...) { TOLV_FORWARD(kLogWarn, errorId); }
void Logger::Error(const char* errorId, const char* format, ...) {
  TOLV_FORWARD(kLogError, errorId);
}
void Logger::Fatal(const char* errorId, const char* format, ...) {
  TOLV_FORWARD(kLogFatal, errorId);
}
#undef TOLV_FORWARD

void Logger::Log(int level, const char* errorId, const char* context, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  LogV(level, errorId ? errorId : "", context ? context : "", format, args);
  va_end(args);
}

void Logger::LogV(int level, const char* errorId, const char* context, const char* format,
                  va_list args) {
  if (format == nullptr || !core_) return;
  core_->Dispatch(name_, level, sessionId_, module_, component_, tag_, errorId ? errorId : "",
                  context ? context : "", format, args);
}

void Logger::WriteRaw(const char* codecId, const char* deviceId, const char* osUserId,
                      const char* extra) {
  if (core_) core_->DispatchRaw(name_, sessionId_, codecId, deviceId, osUserId, extra);
}

bool Logger::SetSessionId(const char* value) {
  if (value == nullptr) return false;
  sessionId_ = value;
  return true;
}
bool Logger::SetModule(const char* value) {
  if (value == nullptr) return false;
  module_ = value;
  return true;
}
bool Logger::SetComponent(const char* value) {
  if (value == nullptr) return false;
  component_ = value;
  return true;
}
bool Logger::SetTag(const char* value) {
  if (value == nullptr) return false;
  tag_ = value;
  return true;
}

// --- LogTargetBase ------------------------------------------------------------------------------

LogTargetBase::LogTargetBase(const std::string& name) : name_(name) {}

LogTargetBase::~LogTargetBase() {
  if (fd_ >= 0) CloseFileDescriptor(fd_);
}

void LogTargetBase::AddRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  ++registrations_;
}

int LogTargetBase::DropRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  return --registrations_;
}

// The first source found decides: the control file, then a trace or debug marker named after the
// log (TOLVClientDefault.trace for TOLVClientDefault.log), then upq.trace or upq.debug. A control
// file that is missing, unreadable or not JSON falls through to the markers; with no marker the
// given threshold stands.
void LogTargetBase::ApplyLogControl(int threshold, const std::string& controlName) {
  threshold_ = threshold;
  std::string folder;
  if (OSUtils::GetLibraryLogFolder(folder) != 0) return;
  std::string controlPath;
  if (!controlName.empty() && LogControlFilePath(controlName, controlPath)) {
    std::string text;
    Json::Value root;
    if (OSUtils::ReadFile(controlPath, text)) {
      if (platform::ParseJson(text, &root)) {
        LogControl control;
        control.Deserialize(root);
        // The file gives milliseconds and can only shorten the interval: 86400000 is 86400 s, so
        // 1800 stays; 600000 gives 600; 5000 gives 5, which the next step raises to 60.
        rotationInterval_ = std::min<int64_t>(
            rotationInterval_, static_cast<int64_t>(control.GetUploadInterval() / 1000));
        // A very short interval would archive the log before every record.
        rotationInterval_ = std::max(rotationInterval_, kMinRotationIntervalSeconds);
        threshold_ = control.GetLevel();
        return;
      }
    }
  }
  std::string marker = folder;
  if (!OSUtils::AppendPathComponent(marker, fileName_)) return;
  std::string trace = marker;
  if (!OSUtils::ReplaceExtension(trace, "trace")) return;
  if (OSUtils::FileExists(trace)) {
    threshold_ = kLogTrace;
    return;
  }
  std::string debug = marker;
  if (OSUtils::ReplaceExtension(debug, "debug") && OSUtils::FileExists(debug)) {
    // The marker only lowers the threshold: 30 becomes 20, while 10 stays 10, since 20 would hide
    // trace records.
    if (threshold >= 21) threshold_ = kLogDebug;
    return;
  }
  std::string upq = folder;
  if (!OSUtils::AppendPathComponent(upq, "upq.trace")) return;
  if (OSUtils::FileExists(upq)) {
    threshold_ = kLogTrace;
    return;
  }
  if (!OSUtils::ReplaceExtension(upq, "debug")) return;
  if (OSUtils::FileExists(upq) && threshold >= 21) threshold_ = kLogDebug;
}

// An empty file name keeps the present one and an empty folder means the library log folder. Where
// enabled_ is cleared, Initialize refuses the target until a later call succeeds.
bool LogTargetBase::SetLogFile(const std::string& fileName, const std::string& folder) {
  const bool defaultName = fileName.empty();
  const std::string name = defaultName ? fileName_ : fileName;
  std::string path;
  if (!folder.empty()) {
    path = folder;
  } else {
    if (OSUtils::GetLibraryLogFolder(path) != 0 || !OSUtils::DirectoryExists(path)) {
      if (path.empty() || !OSUtils::CreateDirectory(path)) enabled_ = false;
      return false;
    }
  }
  if (!defaultName && !OSUtils::IsBareFileName(name)) {
    enabled_ = false;
    return false;
  }
  if (!OSUtils::AppendPathComponent(path, name)) {
    enabled_ = false;
    return false;
  }
  if (fd_ >= 0) CloseFileDescriptor(fd_);
  filePath_ = path;
  OSUtils::GetFileName(path, fileName_);
  if (open_) {
    enabled_ = OpenFile(fd_);
  } else {
    // Before Initialize the file is only tried out: it is opened, created if need be, and closed
    // again, so enabled_ already tells whether it can be used.
    int temporary = -1;
    enabled_ = OpenFile(temporary);
    if (temporary >= 0) CloseFileDescriptor(temporary);
  }
  return enabled_;
}

// The caller holds LogFileMutex. An empty log counts as rotated, and a log whose path contains
// TOLVClient_default.log is never rotated.
bool LogTargetBase::RotateLogFile() {
  int64_t size = 0;
  if (!OSUtils::GetFileSize(filePath_, size)) return false;
  if (size == 0) return true;
  if (filePath_.find(std::string("TOLVClient_") + "default" + ".log") != std::string::npos)
    return false;
  if (fd_ >= 0) CloseFileDescriptor(fd_);
  std::string archive;
  // The log is emptied only after the copy succeeded, so a failed copy loses no lines. Truncating
  // in place, not renaming, lets another target's open descriptor go on writing: O_APPEND puts its
  // next line at the new end.
  if (MakeRotatedLogFileName(filePath_, archive) && CopyToArchive(filePath_, archive)) {
    const int fd = platform::UserFiles::Open(filePath_, O_WRONLY | O_TRUNC, 0, nullptr);
    if (fd >= 0) close(fd);
  }
  // The result tells whether the log is open again, not whether it was archived; after a failed
  // copy RotateIfDue therefore waits a full interval before the next try.
  return OpenFile(fd_);
}

std::string LogTargetBase::JoinLogFields(const std::vector<std::string>& fields) const {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += separator_;
    line += fields[i];
  }
  return line;
}

std::string LogTargetBase::FormatLogLine(uint64_t recordTimeMillis, const std::string& sessionId,
                                         const std::string& component, const std::string& tag,
                                         const std::string& errorId,
                                         const std::string& message) {
  // This also moves lastLine_ to the record's second, which RotateIfDue reads when the next record
  // comes.
  const std::string timestamp = FormatLogTimestamp(recordTimeMillis, &lastLine_);
  const std::string description = SuppressSecrets(message);
  std::vector<std::string> fields;
  fields.push_back("SessionID=" + EscapeLogValue(sessionId));
  fields.push_back("Timestamp=" + timestamp);
  fields.push_back("ThreadID=" + std::to_string(static_cast<uint64_t>(syscall(SYS_gettid))));
  fields.push_back("Component=" + EscapeLogValue(component + "_" + tag));
  if (!errorId.empty()) fields.push_back("ErrorID=" + EscapeLogValue(errorId));
  if (!description.empty())
    fields.push_back("Description=\"" + EscapeLogValue(description) + "\"");
  return JoinLogFields(fields);
}

// Device lines are dated now and move lastLine_ as well. Empty ids still appear, as in "CodecID=",
// while an empty extra leaves its field out.
std::string LogTargetBase::FormatDeviceLogLine(const std::string& sessionId,
                                               const std::string& codecId,
                                               const std::string& deviceId,
                                               const std::string& osUserId,
                                               const std::string& extra) {
  std::vector<std::string> fields;
  fields.push_back("SessionID=" + EscapeLogValue(sessionId));
  fields.push_back("Timestamp=" + FormatLogTimestamp(0, &lastLine_));
  fields.push_back("ThreadID=" + std::to_string(static_cast<uint64_t>(syscall(SYS_gettid))));
  fields.push_back("CodecID=" + EscapeLogValue(codecId));
  fields.push_back("DeviceID=" + EscapeLogValue(deviceId));
  fields.push_back("OSUserID=" + EscapeLogValue(osUserId));
  if (!extra.empty()) fields.push_back("deviceKey=" + EscapeLogValue(extra));
  return JoinLogFields(fields);
}

void LogTargetBase::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  const std::string withEnd = line + "\n";
  WriteAllTo(fd_, withEnd.data(), withEnd.size());
}

// --- LogTargetDefault ---------------------------------------------------------------------------

LogTargetDefault::LogTargetDefault(const std::string& name) : LogTargetBase(name) {
  // fileName_ still has its default here, so only that name's markers and the upq ones count;
  // after SetLogFile, ApplyLogControl must run again to see the new name's.
  ApplyLogControl(kLogInfo, "");
  SetName(name);
}

LogTargetDefault::~LogTargetDefault() = default;

// The old descriptor is closed first, so after a failure there is no open log; fd gets the new one
// only once the owner check has passed.
bool LogTargetDefault::OpenFile(int& fd) {
  if (fd >= 0) CloseFileDescriptor(fd);
  if (filePath_.empty()) return false;
  struct stat before;
  const bool existed = lstat(filePath_.c_str(), &before) == 0;
  // As the console user, never through a link, never blocking on a FIFO put in the log's place.
  std::string error;
  struct stat info;
  const int opened =
      platform::UserFiles::Open(filePath_, O_WRONLY | O_APPEND | O_CREAT, 0644, &error, &info);
  if (opened < 0) {
    if (errno == ELOOP)
      fprintf(stderr, "Refusing the library log: %s is a link\n", filePath_.c_str());
    else if (errno == EINVAL)
      fprintf(stderr, "Refusing the library log: %s is not a regular file\n", filePath_.c_str());
    return false;
  }
  if (!AcceptableOwner(info.st_uid)) {
    fprintf(stderr, "Refusing the library log: %s is not a file of the console user\n",
            filePath_.c_str());
    close(opened);
    return false;
  }
  // A file we just made (it is empty and ours) gets exactly 0644 and the console user; an
  // existing one only loses group and world write.
  if (!existed) {
    if (fchmod(opened, 0644) != 0)
      fprintf(stderr, "\n Error Set File permissions. errno = %s\n", strerror(errno));
    GiveToOwner(opened);
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask also drops the file type bits: 0100666 becomes 0644 and 0620 becomes 0600.
    fchmod(opened, info.st_mode & 07755 & ~(S_IWGRP | S_IWOTH));
  }
  fd = opened;
  return true;
}

bool LogTargetDefault::Initialize() {
  if (!enabled_) return false;
  if (filePath_.empty()) {
    std::string folder;
    if (OSUtils::GetLibraryLogFolder(folder) != 0 ||
        !OSUtils::AppendPathComponent(folder, fileName_))
      return false;
    filePath_ = folder;
  }
  if (!OpenFile(fd_)) return false;
  struct timeval now {};
  gettimeofday(&now, nullptr);
  // Both clocks start equal, so the first timed rotation is a full interval away. The rotation
  // below archives what an earlier run left.
  lastRotation_ = lastLine_ = now.tv_sec;
  {
    std::lock_guard<std::mutex> lock(LogFileMutex());
    RotateLogFile();
  }
  // Judged by the descriptor, since RotateLogFile also returns false for the default log it leaves
  // alone.
  open_ = fd_ >= 0;
  return open_;
}

bool LogTargetDefault::Close() {
  if (fd_ >= 0) CloseFileDescriptor(fd_);
  open_ = false;
  return true;
}

// lastLine_ is the previous record's second. With a rotation at 1000 and the interval 1800, a
// record at 2900 after one at 1500 still goes to the old file (500 < 1800); the next one finds
// 1900 and rotates first. A failed rotation leaves lastRotation_, so the following record tries
// again.
void LogTargetDefault::RotateIfDue() {
  if (lastLine_ - lastRotation_ >= rotationInterval_ && RotateLogFile()) lastRotation_ = lastLine_;
}

bool LogTargetDefault::Write(int level, const std::string& sessionId, const std::string&,
                             const std::string& component, const std::string& tag,
                             const char* errorId, const char*, const char* format, va_list* args,
                             uint64_t recordTimeMillis) {
  if (level < threshold_) return true;
  std::lock_guard<std::mutex> lock(LogFileMutex());
  // Rotation comes before formatting and writing, so this line goes into the emptied file and not
  // into the archive.
  RotateIfDue();
  std::string message;
  if (format != nullptr) {
    if (args != nullptr) {
      char buffer[kLogMessageBufferSize];
      // The caller's format checks happened where the arguments were taken (Logger's
      // printf-attributed entries); here they arrive as a pointer to their list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      vsnprintf(buffer, kLogMessageBufferSize - 1, format, *args);
#pragma GCC diagnostic pop
      message = buffer;
    } else {
      // Without arguments the format is plain text, so a % in it stays as it is.
      message = format;
    }
  }
  WriteLine(FormatLogLine(recordTimeMillis, sessionId, component, tag, errorId ? errorId : "",
                          message));
  return true;
}

// No threshold applies here, so device lines are written even at kLogNone. Null ids become empty,
// as a std::string must not be built from null.
bool LogTargetDefault::WriteDeviceLine(const std::string& sessionId, const char* codecId,
                                       const char* deviceId, const char* osUserId,
                                       const char* extra) {
  std::lock_guard<std::mutex> lock(LogFileMutex());
  RotateIfDue();
  WriteLine(FormatDeviceLogLine(sessionId, codecId ? codecId : "", deviceId ? deviceId : "",
                                osUserId ? osUserId : "", extra ? extra : ""));
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
