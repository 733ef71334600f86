#include "LogTargetBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "FileOperations.h"
#include "LogFolders.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
#include "platform/Users.h"
#include "platform/UniqueFd.h"

namespace quenta {

namespace {

using Fd = platform::UniqueFd;

bool IsMarkerFile(const std::string& path) {
  bool isDirectory = false;
  return FileUtils::PathExistsIsDir(path, isDirectory) && !isDirectory;
}

// Makes (or opens) one folder below an open parent without following a link at its name, and
// gives it mode 0755 and the console user as owner: the user's process and a root child both
// write there, and nobody else may.
int MakeLogFolderAt(int parent, const char* name, const std::optional<platform::UserInfo>& owner) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return -1;
  }
  if ((info.st_mode & 07777) != 0755) (void)fchmod(fd, 0755);
  if (owner && (info.st_uid != owner->uid || info.st_gid != owner->gid)) {
    (void)fchown(fd, owner->uid, owner->gid);
  }
  return fd;
}

bool MakeProductLogFolders(const std::string& logs,
                           const std::optional<platform::UserInfo>& owner) {
  Fd logsFd(open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logsFd.valid()) return false;
  Fd velmora(MakeLogFolderAt(logsFd.get(), "Velmora", owner));
  if (!velmora.valid()) return false;
  Fd zvl(MakeLogFolderAt(velmora.get(), "ZVL", owner));
  return zvl.valid();
}

// Velmora/ZVL below the logs folder. Made as the console user where this thread can be, so the
// folders are the user's from the start; a root caller that cannot (a folder of root's already
// on the way) makes them itself and gives them to the user. Every step works on descriptors
// opened without following links, so a link planted in the user's tree leads nowhere.
bool EnsureProductLogFolders(const std::string& logs) {
  bool isDirectory = false;
  if (FileUtils::PathExistsIsDir(logs + "/Velmora/ZVL", isDirectory) && isDirectory) return true;
  auto owner = platform::ConsoleUser();
  {
    LoginUserSwitcher switcher;
    if (switcher.Ok() && MakeProductLogFolders(logs, owner)) return true;
  }
  return MakeProductLogFolders(logs, owner);
}

bool IsSingleComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

LogTargetBase::LogTargetBase() { SetLogLevel(30); }

LogTargetBase::~LogTargetBase() = default;

bool LogTargetBase::SetName(const char* text) {
  if (text == nullptr) return false;
  name_ = text;
  return true;
}

void LogTargetBase::AddRef() {
  std::lock_guard<std::mutex> guard(countLock_);
  ++refCount_;
}

void LogTargetBase::Release() {
  std::lock_guard<std::mutex> guard(countLock_);
  --refCount_;
}

int LogTargetBase::GetRefCount() {
  std::lock_guard<std::mutex> guard(countLock_);
  return refCount_;
}

void LogTargetBase::SetLogLevel(int level) {
  level_ = level;

  // The markers lie in the logs folder itself, not in the folder of the log file.
  std::string logs;
  if (!GetConsoleUserLogsFolder(logs) && !GetUserLogsFolder(logs)) return;

  std::string trace = logs;
  if (!FileUtils::AppendPathComponent(trace, FileUtils::ReplaceFileExtension(fileName_, ".trace")))
    return;
  if (IsMarkerFile(trace)) {
    level_ = 10;
    return;
  }
  const std::string debug = FileUtils::ReplaceFileExtension(trace, ".debug");
  if (IsMarkerFile(debug)) {
    if (level > 20) level_ = 20;
    return;
  }
  std::string upqTrace = logs;
  if (!FileUtils::AppendPathComponent(upqTrace, "upq.trace")) return;
  if (IsMarkerFile(upqTrace)) {
    level_ = 10;
    return;
  }
  std::string upqDebug = logs;
  if (!FileUtils::AppendPathComponent(upqDebug, "upq.debug")) return;
  if (IsMarkerFile(upqDebug) && level > 20) level_ = 20;
}

bool LogTargetBase::SetLogFile(const char* fileName, const char* folder) {
  const bool named = fileName != nullptr && fileName[0] != '\0';
  const std::string name = named ? std::string(fileName) : fileName_;

  std::string place;
  if (folder != nullptr && folder[0] != '\0') {
    place = folder;
  } else {
    // Without a user logs folder there is no sensible place: failing beats a relative path.
    std::string logs;
    if (!GetUserLogsFolder(logs)) {
      usable_ = false;
      return false;
    }
    place = logs + "/Velmora/ZVL";
    EnsureProductLogFolders(logs);  // a failure shows when the file is opened below
  }

  if (named && !IsSingleComponent(name)) {
    usable_ = false;
    return false;
  }

  std::string full = place;
  std::string last;
  if (!FileUtils::AppendPathComponent(full, name) || !FileUtils::GetFileName(full, last) ||
      last.empty()) {
    usable_ = false;
    return false;
  }
  path_ = full;
  fileName_ = last;

  if (opened_) {
    usable_ = OpenFile(stream_);
  } else {
    std::ofstream probe;
    usable_ = OpenFile(probe);
    if (probe.is_open()) probe.close();
  }
  return usable_;
}

}  // namespace quenta
