#include "ExclusiveFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "LogCallback.h"
#include "platform/Folders.h"

namespace quenta {

namespace {

constexpr char kTag[] = "ExclusiveFileLock";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

void CloseFd(int fd) {
  if (fd != -1) close(fd);
}

// A folder of root that nobody else can enter or change.
bool FolderIsPrivate(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// A file of root, readable and writable by root alone, with no other name that could be used to
// reach or swap it.
bool FileIsPrivate(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == kFileMode &&
         st.st_nlink == 1;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& folder, const std::string& fileName)
    : folder_(folder), fileName_(fileName), fd_(-1), lastFailure_(Failure::kNone) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  path_ = folder_ + "/" + fileName_;
}

ExclusiveFileLock::~ExclusiveFileLock() { Unlock(); }

bool ExclusiveFileLock::TryLock() {
  if (fd_ != -1) {
    lastFailure_ = Failure::kNone;
    return true;
  }
  lastFailure_ = Failure::kRefused;
  const int folderFd = OpenFolder();
  if (folderFd == -1) return false;
  const int fd = OpenFile(folderFd);
  CloseFd(folderFd);
  if (fd == -1) return false;

  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      lastFailure_ = Failure::kBusy;
    } else {
      LibLog(nullptr, 50, kTag, "Locking %s failed, errno = %i", path_.c_str(), errno);
    }
    CloseFd(fd);
    return false;
  }
  fd_ = fd;
  lastFailure_ = Failure::kNone;
  return true;
}

bool ExclusiveFileLock::Unlock() {
  if (fd_ == -1) return true;
  // Closing the only descriptor of the open file frees the lock; an error of close leaves it
  // closed all the same.
  close(fd_);
  fd_ = -1;
  return true;
}

int ExclusiveFileLock::OpenFolder() {
  const size_t slash = folder_.rfind('/');
  if (folder_.empty() || folder_[0] != '/' || slash + 1 >= folder_.size() || fileName_.empty() ||
      fileName_.find('/') != std::string::npos) {
    LibLog(nullptr, 50, kTag, "Refusing the lock path %s", path_.c_str());
    return -1;
  }
  const std::string parent = slash == 0 ? "/" : folder_.substr(0, slash);
  const std::string name = folder_.substr(slash + 1);
  if (!platform::MakeFolders(parent)) {
    LibLog(nullptr, 50, kTag, "Cannot make the folder %s, errno = %i", parent.c_str(), errno);
    return -1;
  }
  const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd == -1) {
    LibLog(nullptr, 50, kTag, "Cannot open the folder %s, errno = %i", parent.c_str(), errno);
    return -1;
  }
  const bool created = mkdirat(parentFd, name.c_str(), kFolderMode) == 0;
  if (!created && errno != EEXIST) {
    LibLog(nullptr, 50, kTag, "Cannot make the folder %s, errno = %i", folder_.c_str(), errno);
    CloseFd(parentFd);
    return -1;
  }
  // O_NOFOLLOW: a link at the folder's name is refused (ELOOP), never followed.
  const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  CloseFd(parentFd);
  if (fd == -1) {
    LibLog(nullptr, 50, kTag, "Refusing the lock folder %s (not a folder of its own), errno = %i",
           folder_.c_str(), openError);
    return -1;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  // mkdir leaves out what the umask takes away; a folder just made gets its exact mode.
  if (ok && created && st.st_uid == 0 && (st.st_mode & 07777) != kFolderMode)
    ok = fchmod(fd, kFolderMode) == 0 && fstat(fd, &st) == 0;
  if (!ok || !FolderIsPrivate(st)) {
    LibLog(nullptr, 50, kTag, "Refusing the lock folder %s: it must be root's and closed to others",
           folder_.c_str());
    CloseFd(fd);
    return -1;
  }
  return fd;
}

int ExclusiveFileLock::OpenFile(int folderFd) {
  // Made with O_EXCL so that a file made here, and only such a file, gets its exact mode
  // whatever the umask took; one already there must have it. O_NONBLOCK: a FIFO planted at the
  // name never blocks the open (it is refused below).
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  bool created = true;
  int fd = openat(folderFd, fileName_.c_str(), flags | O_CREAT | O_EXCL, kFileMode);
  if (fd == -1 && errno == EEXIST) {
    created = false;
    fd = openat(folderFd, fileName_.c_str(), flags);
  }
  if (fd == -1) {
    LibLog(nullptr, 50, kTag, "Cannot open the lock file %s, errno = %i", path_.c_str(), errno);
    return -1;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && created && st.st_uid == 0 && (st.st_mode & 07777) != kFileMode)
    ok = fchmod(fd, kFileMode) == 0 && fstat(fd, &st) == 0;
  if (!ok || !FileIsPrivate(st)) {
    LibLog(nullptr, 50, kTag,
           "Refusing the lock file %s: it must be a regular file of root, mode 0600, one link",
           path_.c_str());
    CloseFd(fd);
    return -1;
  }
  return fd;
}

}  // namespace quenta
