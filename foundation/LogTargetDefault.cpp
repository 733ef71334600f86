#include "LogTargetDefault.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "BundleUtils.h"
#include "FolderKinds.h"
#include "Locale.h"
#include "LogFolders.h"
#include "LogLevel.h"
#include "OSInfo.h"
#include "PathUtils.h"
#include "SysVSemun.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"

namespace quenta {

namespace {

constexpr int kLockProjectId = 11;
constexpr unsigned short kCountSem = 0;  // how many targets have the set open
constexpr unsigned short kLockSem = 1;   // 1 free, 0 held

constexpr int64_t kRotationCheckSeconds = 900;
constexpr int64_t kSecondsPerDay = 86400;
constexpr off_t kLimitAtTrace = 52428800;
constexpr off_t kLimitAtDebug = 20971520;
constexpr off_t kLimitDefault = 10485760;

// vsnprintf gets one byte less than the buffer: at most 4,094 bytes of text remain.
constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kMessageLimit = 4095;

// How long an opener waits for another process to finish creating the lock set.
constexpr int64_t kSetInitWaitMs = 2000;
// After a wait ran out, later waits do not block for this long.
constexpr int64_t kDegradedMs = 60000;

constexpr const char* kTokenReplacement = "Found access/device token. Log skipped.";
constexpr const char* kKeepMarker = "upq.trace";
constexpr const char* kKeepWord = "keeplogs";

// The entries of the target's own header, in the order they are written.
const char* const kHeaderOrder[] = {"ZVL Version: ", "Bit: ", "OS Locale: ", "OS Name: ",
                                    "OS Version: "};

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

void CloseFd(int& fd) {
  if (fd != -1) close(fd);
  fd = -1;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Lines keep the C locale's "%x %X" even after a toolkit switched the process to the user's.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

bool LocalTime(time_t when, struct tm* out) { return localtime_r(&when, out) != nullptr; }

// The C locale's "%x %X" (12/13/26 10:30:15): the two-digit year is the log's format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
std::string LineTime(time_t when) {
  struct tm parts;
  char text[256];
  if (!LocalTime(when, &parts)) return std::string();
  locale_t c = CLocale();
  size_t length = c != static_cast<locale_t>(nullptr)
                      ? strftime_l(text, sizeof text, "%x %X", &parts, c)
                      : strftime(text, sizeof text, "%x %X", &parts);
  return std::string(text, length);
}
#pragma GCC diagnostic pop

std::string NameStamp(time_t when) {
  struct tm parts;
  char text[64];
  if (!LocalTime(when, &parts)) return std::string();
  return std::string(text, strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &parts));
}

std::string DayStamp(time_t when) {
  struct tm parts;
  char text[32];
  if (!LocalTime(when, &parts)) return std::string();
  return std::string(text, strftime(text, sizeof text, "%Y-%m-%d", &parts));
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// "YRT.log" gives base "YRT" and extension "log"; a name without a point has no extension.
struct NameParts {
  std::string base;
  std::string extension;
  bool hasExtension = false;
};

NameParts SplitName(const std::string& name) {
  NameParts parts;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    parts.base = name;
  } else {
    parts.base = name.substr(0, dot);
    parts.extension = name.substr(dot + 1);
    parts.hasExtension = true;
  }
  return parts;
}

// Exactly "<base> YYYY-MM-DD HH-MM-SS.<ext>": the only names the clean-up may delete.
bool IsRotatedName(const std::string& name, const NameParts& parts) {
  static const char kPattern[] = "dddd-dd-dd dd-dd-dd";
  const size_t stampLength = sizeof kPattern - 1;
  const std::string suffix = parts.hasExtension ? "." + parts.extension : std::string();
  if (name.size() != parts.base.size() + 1 + stampLength + suffix.size()) return false;
  if (name.compare(0, parts.base.size(), parts.base) != 0 || name[parts.base.size()] != ' ')
    return false;
  const size_t start = parts.base.size() + 1;
  for (size_t i = 0; i < stampLength; ++i) {
    const char c = name[start + i];
    if (kPattern[i] == 'd' ? !IsDigit(c) : c != kPattern[i]) return false;
  }
  return name.compare(start + stampLength, suffix.size(), suffix) == 0;
}

// Opens a folder without following a link anywhere on the way (below "/var", which may itself be
// a link, as the path checks allow), so the folder used is the one that was checked.
int OpenFolderNoFollow(const std::string& folder) {
  if (folder.empty()) return -1;
  size_t pos = 0;
  int fd;
  if (folder[0] != '/') {
    fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (folder == "/var" || folder.compare(0, 5, "/var/") == 0) {
    fd = open("/var", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pos = 4;
  } else {
    fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  while (fd != -1 && pos < folder.size()) {
    size_t slash = folder.find('/', pos);
    if (slash == std::string::npos) slash = folder.size();
    const std::string component = folder.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty() || component == ".") continue;
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// A file this process made becomes 0644 and the console user's, whoever made it.
void GiveToLogOwner(int fd, const struct stat& info,
                    const std::optional<platform::UserInfo>& owner) {
  if ((info.st_mode & 07777) != 0644 && fchmod(fd, 0644) != 0) {
    std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
  }
  if (owner && geteuid() == 0 && (info.st_uid != owner->uid || info.st_gid != owner->gid) &&
      fchown(fd, owner->uid, owner->gid) != 0) {
    std::fprintf(stderr, "\n Error Set File owner. errno = %s", std::strerror(errno));
  }
}

struct OpenedLog {
  int dirFd = -1;
  int fd = -1;
};

// Opens the log for appending: a link at the path is replaced by a new file, never written
// through; the descriptor must be a regular file with one link, owned by us or the console user.
bool OpenLogFileAt(const std::string& path, const std::optional<platform::UserInfo>& owner,
                   OpenedLog* out) {
  std::string folder = path;
  std::string name;
  if (!FileUtils::ParentDirectory(folder) || !FileUtils::GetFileName(path, name) ||
      name.empty() || name == "." || name == "..") {
    return false;
  }
  const int32_t safety = FileUtils::CheckPathSafety(path, true, true);
  if (safety != 0 && safety != 1) return false;  // linked folder on the way, or a hard link

  // In the console user's home the folder is reached and the file opened as that user.
  platform::UserFiles asUser(path);
  if (!asUser.ok()) return false;
  int dirFd = OpenFolderNoFollow(folder);
  if (dirFd == -1) return false;

  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 4 && fd == -1; ++attempt) {
    fd = openat(dirFd, name.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd != -1) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    // O_NONBLOCK: a FIFO planted at the path must not hang us; it fails the type check below.
    fd = openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1) break;
    if (errno == ENOENT) continue;  // removed since: create it
    struct stat link;
    if (errno == ELOOP && fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode) && unlinkat(dirFd, name.c_str(), 0) == 0) {
      continue;
    }
    break;
  }
  if (fd == -1) {
    close(dirFd);
    return false;
  }

  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  if (ok && created) {
    GiveToLogOwner(fd, info, owner);
  } else if (ok) {
    ok = info.st_uid == geteuid() || info.st_uid == platform::ThreadFileUserId() ||
         (owner && info.st_uid == owner->uid);
    // Files of older versions were world-writable.
    if (ok && (info.st_mode & 022) != 0) (void)fchmod(fd, info.st_mode & 0755);
  }
  int flags = ok ? fcntl(fd, F_GETFL) : -1;
  ok = ok && flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!ok) {
    close(fd);
    close(dirFd);
    return false;
  }
  out->dirFd = dirFd;
  out->fd = fd;
  return true;
}

// A set we may share: owned by us or the console user, made by one of us or root, and 0600. A
// set anyone else made under our key could be held by them at will.
bool TrustedSet(const struct ipc_perm& perm, const std::optional<platform::UserInfo>& owner) {
  const uid_t me = geteuid();
  const bool ownerOk = perm.uid == me || (owner && perm.uid == owner->uid);
  const bool creatorOk = perm.cuid == me || perm.cuid == 0 || (owner && perm.cuid == owner->uid);
  return ownerOk && creatorOk && (perm.mode & 0777) == 0600;
}

bool SetWasRemoved(int error) { return error == EIDRM || error == EINVAL; }

// The user's process and a root child must share the set: root hands it to the console user
// before it is initialised, so nobody can use it in between.
bool GiveSetToLogOwner(int id, const std::optional<platform::UserInfo>& owner) {
  if (!owner || geteuid() != 0 || owner->uid == 0) return true;
  struct semid_ds info = {};
  union semun arg;
  arg.buf = &info;
  if (semctl(id, 0, IPC_STAT, arg) == -1) return false;
  info.sem_perm.uid = owner->uid;
  info.sem_perm.gid = owner->gid;
  info.sem_perm.mode = 0600;
  return semctl(id, 0, IPC_SET, arg) == 0;
}

// The credential masks. Each works on the message and its lower-case copy alike, which keep the
// same length, so positions found in the copy hold in the message.
void ReplaceBoth(std::string& message, std::string& lower, size_t start, size_t end) {
  message.replace(start, end - start, "****");
  lower.replace(start, end - start, "****");
}

// Every <tag>...</tag>; a closing tag before its opening one is not a pair.
void MaskElements(std::string& message, std::string& lower, const std::string& tag) {
  const std::string opening = "<" + tag + ">";
  const std::string closing = "</" + tag + ">";
  size_t from = 0;
  while (true) {
    const size_t start = lower.find(opening, from);
    if (start == std::string::npos) return;
    const size_t contentStart = start + opening.size();
    size_t end = lower.find(closing, contentStart);
    if (end == std::string::npos) return;
    if (end > contentStart) {
      ReplaceBoth(message, lower, contentStart, end);
      end = contentStart + 4;
    }
    from = end + closing.size();
  }
}

// From an opening quote: the position of its closing quote (backslash escapes skipped).
size_t ClosingQuote(const std::string& text, size_t openQuote) {
  const char quote = text[openQuote];
  for (size_t i = openQuote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return std::string::npos;
}

size_t SkipSpaces(const std::string& text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// "tag" : "value" (JSON) when jsonKey, else tag="value" or tag='value' (attributes).
void MaskQuotedValues(std::string& message, std::string& lower, const std::string& tag,
                      bool jsonKey) {
  const std::string key = jsonKey ? "\"" + tag + "\"" : tag;
  const char separator = jsonKey ? ':' : '=';
  size_t from = 0;
  while (true) {
    const size_t start = lower.find(key, from);
    if (start == std::string::npos) return;
    from = start + key.size();
    if (!jsonKey && start > 0 && (IsNameChar(lower[start - 1]) || lower[start - 1] == '"'))
      continue;
    size_t pos = SkipSpaces(lower, from);
    if (pos >= lower.size() || lower[pos] != separator) continue;
    pos = SkipSpaces(lower, pos + 1);
    if (pos >= lower.size() || !(lower[pos] == '"' || (!jsonKey && lower[pos] == '\''))) continue;
    const size_t close = ClosingQuote(lower, pos);
    if (close == std::string::npos) return;
    if (close > pos + 1) {
      ReplaceBoth(message, lower, pos + 1, close);
      from = pos + 1 + 4 + 1;
    } else {
      from = close + 1;
    }
  }
}

// The same JSON inside a JSON string (a logged request body): \"tag\" : \"value\".
void MaskEscapedJsonValues(std::string& message, std::string& lower, const std::string& tag) {
  const std::string quote = "\\\"";
  const std::string key = quote + tag + quote;
  size_t from = 0;
  while (true) {
    const size_t start = lower.find(key, from);
    if (start == std::string::npos) return;
    from = start + key.size();
    size_t pos = SkipSpaces(lower, from);
    if (pos >= lower.size() || lower[pos] != ':') continue;
    pos = SkipSpaces(lower, pos + 1);
    if (lower.compare(pos, quote.size(), quote) != 0) continue;
    const size_t valueStart = pos + quote.size();
    const size_t close = lower.find(quote, valueStart);
    if (close == std::string::npos) return;
    if (close > valueStart) {
      ReplaceBoth(message, lower, valueStart, close);
      from = valueStart + 4 + quote.size();
    } else {
      from = close + quote.size();
    }
  }
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* name) {
  SetName(name);

  OSVersionInfo version;
  const bool haveVersion = GetCurrentOSVersion(version);
  threadIdColumn_ = !(haveVersion && version.major <= 10 && version.minor <= 5);

  // Access tokens and authorization values are masked whatever their form (a JWT is also
  // caught by the token rule, an opaque token only here).
  credentialTags_ = {"proxyusername", "proxy-user",    "proxyuser", "user",
                     "username",      "proxy-password", "proxypassword", "password",
                     "proxypass",     "accesstoken",    "authorization"};

  header_.firstLine = std::string(78, '*');
  header_.lastLine = header_.firstLine;
  std::string utilities;
  std::string appVersion;
  if (FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities) &&
      FileUtils::GetBundleShortVersion(utilities + "ZVL/Velmora.app", appVersion)) {
    header_.entries["ZVL Version: "] = appVersion;
  }
  int32_t bitness = 0;
  if (GetCurrentOSBitness(bitness)) header_.entries["Bit: "] = std::to_string(bitness);
  std::string locale;
  if (!GetOSLocale(locale) || locale.empty()) locale = "en_US";
  header_.entries["OS Locale: "] = locale;
  std::string osName;
  GetCurrentOSName(version, osName);
  header_.entries["OS Name: "] = osName;
  std::string osVersion;
  GetOSVersionStringFromOSVersion(version, osVersion);
  header_.entries["OS Version: "] = osVersion;
}

LogTargetDefault::~LogTargetDefault() {
  std::lock_guard<std::mutex> guard(mutex_);
  CloseLockSet();
  CloseFd(fd_);
  CloseFd(dirFd_);
}

void LogTargetDefault::SetLockTimeoutMs(int ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  lockTimeoutMs_ = ms < 0 ? 0 : ms;
}

time_t LogTargetDefault::Now() const {
  return clockOverride_ != 0 ? clockOverride_ : time(nullptr);
}

void LogTargetDefault::ReportOnce(bool& reported, const char* what) {
  if (reported) return;
  reported = true;
  std::fprintf(stderr, "Log file %s: %s\n", path_.c_str(), what);
}

bool LogTargetDefault::OpenFile(std::ofstream& stream) {
  const bool own = &stream == &stream_;
  std::lock_guard<std::mutex> guard(mutex_);
  return OpenFileLocked(own);
}

bool LogTargetDefault::OpenFileLocked(bool own) {
  OpenedLog opened;
  if (!OpenLogFileAt(path_, platform::ConsoleUser(), &opened)) return false;
  if (!own) {
    close(opened.fd);
    close(opened.dirFd);
    return true;
  }
  CloseFd(fd_);
  CloseFd(dirFd_);
  fd_ = opened.fd;
  dirFd_ = opened.dirFd;
  // Moved to another file: its lock is another set.
  if (lockId_ != -1 && lockPath_ != path_) {
    CloseLockSet();
    OpenLockSet();
  }
  return true;
}

bool LogTargetDefault::Open() {
  if (!usable_) return false;
  std::string defaultPath;
  if (path_.empty()) {
    // Resolved before taking our lock: the folder query switches users under a lock of its own.
    std::string logs;
    if (!GetUserLogsFolder(logs)) return false;
    defaultPath = logs;
    if (!FileUtils::AppendPathComponent(defaultPath, fileName_)) return false;
  }

  std::lock_guard<std::mutex> guard(mutex_);
  if (!defaultPath.empty()) path_ = defaultPath;
  if (!OpenFileLocked(true)) return false;
  if (lockId_ == -1 && !OpenLockSet()) {
    ReportOnce(reportedNoSet_,
               "its cross-process lock cannot be made; lines are written under a file lock");
  }
  lastRotationCheck_ = Now();
  lastLineTime_ = lastRotationCheck_;
  Held held = AcquireLocked();
  if (held.semaphore || held.fileLock) RotateLocked();
  ReleaseLocked(held);
  opened_ = true;
  return true;
}

bool LogTargetDefault::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  CloseFd(fd_);
  CloseFd(dirFd_);
  CloseLockSet();
  opened_ = false;
  return true;
}

bool LogTargetDefault::OpenLockSet() {
  if (lockId_ != -1) return true;
  const key_t key = ftok(path_.c_str(), kLockProjectId);
  if (key == -1) return false;
  const auto owner = platform::ConsoleUser();
  const int64_t deadline = MonotonicMs() + kSetInitWaitMs;
  while (true) {
    int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id != -1) {
      // The creator sets the lock free and registers in one step: a set seen initialised always
      // has its creator counted.
      struct sembuf init[2] = {{kLockSem, 1, 0}, {kCountSem, 1, 0}};
      if (GiveSetToLogOwner(id, owner) && semop(id, init, 2) == 0) {
        lockId_ = id;
        lockPath_ = path_;
        return true;
      }
      const int error = errno;
      semctl(id, 0, IPC_RMID);
      errno = error;
      return false;
    }
    if (errno != EEXIST) return false;

    bool retry = false;
    id = semget(key, 2, 0);
    if (id == -1) {
      // Gone since (make it), or a root creator has not handed it to the console user yet.
      retry = errno == ENOENT || errno == EACCES;
    } else {
      struct semid_ds info = {};
      union semun arg;
      arg.buf = &info;
      if (semctl(id, 0, IPC_STAT, arg) == -1) {
        retry = SetWasRemoved(errno) || errno == EACCES;
      } else if (!TrustedSet(info.sem_perm, owner)) {
        errno = EPERM;
        return false;
      } else if (info.sem_otime == 0 && MonotonicMs() < deadline) {
        retry = true;  // its creator is still setting it up
      } else {
        bool usable = true;
        if (info.sem_otime == 0) {
          // Its creator died between making and initialising it.
          union semun value;
          value.val = 1;
          usable = semctl(id, kLockSem, SETVAL, value) == 0;
        }
        struct sembuf registration = {kCountSem, 1, IPC_NOWAIT};
        if (usable && semop(id, &registration, 1) == 0) {
          lockId_ = id;
          lockPath_ = path_;
          return true;
        }
        retry = SetWasRemoved(errno);
      }
    }
    if (!retry || MonotonicMs() >= deadline) return false;
    SleepMs(2);
  }
}

void LogTargetDefault::CloseLockSet() {
  if (lockId_ == -1) return;
  struct sembuf unregister = {kCountSem, -1, IPC_NOWAIT};
  if (semop(lockId_, &unregister, 1) == 0 && semctl(lockId_, kCountSem, GETVAL) == 0) {
    semctl(lockId_, 0, IPC_RMID);
  }
  lockId_ = -1;
}

bool LogTargetDefault::TakeSemaphore() {
  if (lockId_ == -1) {
    ReportOnce(reportedNoSet_,
               "its cross-process lock cannot be made; lines are written under a file lock");
    return false;
  }
  const int64_t start = MonotonicMs();
  const int64_t deadline = start + (start < semaphoreDegradedUntil_ ? 0 : lockTimeoutMs_);
  bool reopened = false;
  while (true) {
    struct sembuf take = {kLockSem, -1, SEM_UNDO};
    const int64_t left = deadline - MonotonicMs();
    int result;
    if (left <= 0) {
      take.sem_flg = static_cast<short>(take.sem_flg | IPC_NOWAIT);
      result = semop(lockId_, &take, 1);
    } else {
      struct timespec wait = {static_cast<time_t>(left / 1000),
                              static_cast<long>((left % 1000) * 1000000)};
      result = semtimedop(lockId_, &take, 1, &wait);
    }
    if (result == 0) {
      semaphoreDegradedUntil_ = 0;
      return true;
    }
    if (errno == EINTR) continue;
    if (SetWasRemoved(errno) && !reopened) {
      // The last other user closed it as we came: open it anew once.
      reopened = true;
      lockId_ = -1;
      if (OpenLockSet()) continue;
    }
    if (errno == EAGAIN) {
      semaphoreDegradedUntil_ = MonotonicMs() + kDegradedMs;
      char what[160];
      std::snprintf(what, sizeof what,
                    "its cross-process lock was not free within %d ms; lines are written under "
                    "a file lock",
                    lockTimeoutMs_);
      ReportOnce(reportedSemaphoreTimeout_, what);
    } else {
      ReportOnce(reportedNoSet_,
                 "its cross-process lock cannot be taken; lines are written under a file lock");
    }
    return false;
  }
}

bool LogTargetDefault::TakeFileLock() {
  if (fd_ == -1) return false;
  const int64_t start = MonotonicMs();
  const int64_t deadline = start + (start < fileLockDegradedUntil_ ? 0 : lockTimeoutMs_);
  while (true) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      fileLockDegradedUntil_ = 0;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (MonotonicMs() >= deadline) break;
    SleepMs(1);
  }
  fileLockDegradedUntil_ = MonotonicMs() + kDegradedMs;
  char what[160];
  std::snprintf(what, sizeof what,
                "its file lock was not free within %d ms; lines are written without it",
                lockTimeoutMs_);
  ReportOnce(reportedFileLockTimeout_, what);
  return false;
}

LogTargetDefault::Held LogTargetDefault::AcquireLocked() {
  Held held;
  held.semaphore = TakeSemaphore();
  // Also with the semaphore: a writer that fell back to the file lock is kept out as well.
  held.fileLock = TakeFileLock();
  return held;
}

void LogTargetDefault::ReleaseLocked(const Held& held) {
  if (held.fileLock && fd_ != -1) flock(fd_, LOCK_UN);
  if (held.semaphore && lockId_ != -1) {
    struct sembuf give = {kLockSem, 1, SEM_UNDO};
    while (semop(lockId_, &give, 1) == -1 && errno == EINTR) {
    }
  }
}

bool LogTargetDefault::Log(int level, const char* context1, const char* context2,
                           const char* context3, const char* context4, const char* text1,
                           const char* text2, const char* format, va_list args, int64_t timeMs,
                           bool lock) {
  if (format == nullptr || level < level_) return true;
  char buffer[kMessageBufferSize];
  buffer[0] = '\0';
  if (vsnprintf(buffer, kMessageLimit, format, args) < 0) buffer[0] = '\0';
  return LogText(level, context1, context2, context3, context4, text1, text2, buffer, timeMs, lock);
}

bool LogTargetDefault::LogText(int level, const char* context1, const char* context2,
                               const char* context3, const char* context4, const char* text1,
                               const char* text2, const std::string& message, int64_t timeMs,
                               bool lock) {
  if (level < level_) return true;
  if (!lock) {
    // The caller (a line being written) holds every lock already.
    WriteLineLocked(level, context1, context2, context3, context4, text1, text2, message, timeMs);
    return true;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ == -1) return true;
  const Held held = AcquireLocked();
  if ((held.semaphore || held.fileLock) &&
      lastLineTime_ - lastRotationCheck_ >= kRotationCheckSeconds && RotateLocked()) {
    lastRotationCheck_ = lastLineTime_;
  }
  WriteLineLocked(level, context1, context2, context3, context4, text1, text2, message, timeMs);
  ReleaseLocked(held);
  return true;
}

void LogTargetDefault::WriteLineLocked(int level, const char* context1, const char* context2,
                                       const char* context3, const char* context4,
                                       const char* text1, const char* text2,
                                       const std::string& message, int64_t timeMs) {
  if (headerPending_) WriteHeader(30, context1, context2, context3, context4, nullptr, false);
  WriteLine(FormatLine(timeMs, level, context1, context2, context3, context4, text1, text2,
                       message.size() > kMessageLimit - 1 ? message.substr(0, kMessageLimit - 1)
                                                          : message));
}

bool LogTargetDefault::WriteHeader(int level, const char* context1, const char* context2,
                                   const char* context3, const char* context4,
                                   const LogHeader* header, bool lock) {
  std::vector<std::string> lines;
  {
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (lock) guard.lock();
    headerPending_ = false;
    if (header != nullptr && header->merge) {
      if (!header->firstLine.empty()) header_.firstLine = header->firstLine;
      if (!header->lastLine.empty()) header_.lastLine = header->lastLine;
      for (const auto& entry : header->entries) header_.entries[entry.first] = entry.second;
    }
    const LogHeader& source = header != nullptr && !header->merge ? *header : header_;
    if (!source.firstLine.empty()) lines.push_back(source.firstLine);
    // The known entries in their fixed order, then any others by label.
    for (const char* label : kHeaderOrder) {
      auto found = source.entries.find(label);
      if (found != source.entries.end()) lines.push_back(found->first + found->second);
    }
    for (const auto& entry : source.entries) {
      if (std::find_if(std::begin(kHeaderOrder), std::end(kHeaderOrder), [&](const char* label) {
            return entry.first == label;
          }) == std::end(kHeaderOrder)) {
        lines.push_back(entry.first + entry.second);
      }
    }
    if (!source.lastLine.empty()) lines.push_back(source.lastLine);
  }
  for (const auto& line : lines) {
    LogText(level, context1, context2, context3, context4, nullptr, nullptr, line, 0, lock);
  }
  return true;
}

void LogTargetDefault::WriteLine(const std::string& text) {
  if (fd_ == -1) return;
  // One write per line: with O_APPEND a line lands whole even beside a writer without our locks.
  const std::string line = text + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

std::string LogTargetDefault::MaskCredentials(const std::string& message) const {
  std::string masked = message;
  std::string lower = LowerAscii(message);
  for (const auto& tag : credentialTags_) {
    MaskElements(masked, lower, tag);
    MaskQuotedValues(masked, lower, tag, true);
    MaskEscapedJsonValues(masked, lower, tag);
    MaskQuotedValues(masked, lower, tag, false);
  }
  return masked;
}

std::string LogTargetDefault::FormatLine(int64_t timeMs, int level, const char* context1,
                                         const char* context2, const char* context3,
                                         const char* context4, const char* text1,
                                         const char* text2, const std::string& message) {
  int64_t seconds;
  int millis;
  if (timeMs != 0) {
    seconds = timeMs / 1000;
    millis = static_cast<int>(timeMs % 1000);
  } else {
    struct timeval now;
    gettimeofday(&now, nullptr);
    seconds = now.tv_sec;
    millis = static_cast<int>(now.tv_usec / 1000);
  }
  lastLineTime_ = seconds;

  char millisText[16];
  std::snprintf(millisText, sizeof millisText, ":%.3d", millis);

  std::string text;
  int printedLevel = level;
  const size_t token = message.find("eyJ");
  if (token != std::string::npos && message.find(".eyJ", token) != std::string::npos) {
    text = kTokenReplacement;
    printedLevel = LOG_WARN;
  } else {
    text = MaskCredentials(message);
  }

  std::string threadId;
  if (threadIdColumn_) threadId = std::to_string(static_cast<int32_t>(syscall(SYS_gettid)));

  const std::string fields[] = {LineTime(static_cast<time_t>(seconds)) + millisText,
                                std::string("[") + LogLevelName(printedLevel) + "]",
                                OrEmpty(context1),
                                OrEmpty(context2),
                                OrEmpty(context3),
                                OrEmpty(context4),
                                OrEmpty(text1),
                                OrEmpty(text2),
                                threadId,
                                std::to_string(static_cast<unsigned>(geteuid())),
                                text};
  std::string line;
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    if (i != 0) line += separator_;
    line += fields[i];
  }
  return line;
}

bool LogTargetDefault::Rotate() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ == -1) return false;
  const Held held = AcquireLocked();
  const bool result = RotateLocked();
  ReleaseLocked(held);
  return result;
}

bool LogTargetDefault::RotateLocked() {
  struct stat live;
  if (fd_ == -1 || fstat(fd_, &live) != 0) return false;
  // Deleted under us: lines would go nowhere, so start a new file at the path.
  if (live.st_nlink == 0) return OpenFileLocked(true);

  const off_t limit = level_ == LOG_TRACE   ? kLimitAtTrace
                      : level_ == LOG_DEBUG ? kLimitAtDebug
                                            : kLimitDefault;
  if (live.st_size < limit) return true;

  headerPending_ = true;
  // A failed copy leaves the file as it is; writing goes on into it.
  if (CopyToRotatedName(live, limit) && ftruncate(fd_, 0) != 0) {
    std::fprintf(stderr, "Log file %s: cannot be emptied after rotation: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
  if (!KeepMarkerSaysKeep()) CleanupOldLogs(2);
  return true;
}

bool LogTargetDefault::CopyToRotatedName(const struct stat& live, off_t limit) {
  if (dirFd_ == -1) return false;
  const NameParts parts = SplitName(fileName_);
  const std::string stamp = NameStamp(Now());
  if (stamp.empty()) return false;
  const std::string name =
      parts.base + " " + stamp + (parts.hasExtension ? "." + parts.extension : std::string());

  // In the console user's home both ends are opened as that user.
  platform::UserFiles asUser(path_);
  int source = asUser.ok() ? openat(dirFd_, fileName_.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                           : -1;
  struct stat info;
  if (source == -1 || fstat(source, &info) != 0 || info.st_dev != live.st_dev ||
      info.st_ino != live.st_ino) {
    CloseFd(source);
    return false;
  }
  // O_EXCL: whatever already stands at that name (a link above all) is never written through.
  int target = openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
  if (target == -1 || fstat(target, &info) != 0) {
    CloseFd(source);
    CloseFd(target);
    return false;
  }
  GiveToLogOwner(target, info, platform::ConsoleUser());

  // At most the rotation size: a log the user made huge or sparse is not copied whole.
  bool ok = platform::UserFiles::CopyTail(source, target, static_cast<uint64_t>(limit));
  CloseFd(source);
  ok = close(target) == 0 && ok;
  if (!ok) unlinkat(dirFd_, name.c_str(), 0);
  return ok;
}

bool LogTargetDefault::KeepMarkerSaysKeep() {
  if (dirFd_ == -1) return false;
  // Read-only, so a marker the user made read-only still counts; never through a link, and a
  // FIFO planted there must not hang us.
  int fd = openat(dirFd_, kKeepMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  struct stat info;
  char bytes[9];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while ((got = read(fd, bytes, sizeof bytes)) == -1 && errno == EINTR) {
    }
  }
  close(fd);
  if (got <= 0) return false;
  std::string text(bytes, static_cast<size_t>(got));
  text.resize(std::strlen(text.c_str()));  // read as a C string
  return text == kKeepWord;
}

void LogTargetDefault::CleanupOldLogs(int days) {
  if (path_.empty() || days < 0) return;
  std::string folder = path_;
  if (!FileUtils::ParentDirectory(folder)) return;
  const NameParts parts = SplitName(fileName_);

  std::vector<std::string> keepPrefixes;
  const time_t now = Now();
  for (int day = 0; day < days; ++day) {
    const std::string date = DayStamp(now - static_cast<time_t>(day) * kSecondsPerDay);
    if (!date.empty()) keepPrefixes.push_back(parts.base + " " + date);
  }

  platform::UserFiles asUser(folder);
  const int folderFd = asUser.ok() ? OpenFolderNoFollow(folder) : -1;
  if (folderFd == -1) return;
  DIR* listing = fdopendir(folderFd);
  if (listing == nullptr) {
    close(folderFd);
    return;
  }
  const int at = dirfd(listing);

  // Only the top level, only regular files, only exact rotated names: anything else that merely
  // begins like the log (a folder, a link, another file) is not ours to delete.
  auto isRegularFile = [at](const std::string& name) {
    struct stat info;
    return fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
  };
  std::vector<std::string> staying;
  while (struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == fileName_) {
      staying.push_back(name);
      continue;
    }
    if (!IsRotatedName(name, parts) || !isRegularFile(name)) continue;
    const bool recent = std::any_of(keepPrefixes.begin(), keepPrefixes.end(),
                                    [&](const std::string& prefix) {
                                      return name.compare(0, prefix.size(), prefix) == 0;
                                    });
    if (recent) {
      staying.push_back(name);
    } else {
      unlinkat(at, name.c_str(), 0);
    }
  }

  // Byte order puts the live file (a point sorts after a space) after its copies, the copies by
  // date: all but the last days + 1 go.
  std::sort(staying.begin(), staying.end());
  const size_t keep = static_cast<size_t>(days) + 1;
  for (size_t i = 0; i + keep < staying.size(); ++i) {
    if (staying[i] != fileName_) unlinkat(at, staying[i].c_str(), 0);
  }
  closedir(listing);
}

}  // namespace quenta
