/*
 * Lets a root thread open the console user's files under that user's file-system ids and then use
 * the open descriptors under its own. The constructors decide whether a switch applies, Become
 * makes it and the destructor undoes it. Open holds such an object just around the open call, and
 * Read builds on Open. CopyTail works on descriptors that are already open and needs no switch.
 */
#include "platform/UserFiles.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/RegularFile.h"

namespace platform {

namespace {

// The C library's setgroups changes every thread of the process; the system call changes only
// the calling one, as setfsuid does.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> ThreadGroups() {
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) groups.clear();
  return groups;
}

// Matches whole ".." components: "a/../b" and "/x/.." count, "/x/..y" does not.
bool HasParentStep(const std::string& path) {
  return path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

}  // namespace

UserFiles::UserFiles() { Become(ConsoleUser()); }

UserFiles::UserFiles(const std::string& path) {
  auto user = ConsoleUser();
  if (!user) return;
  const std::string home = HomeFolderOf(*user);
  // Relative and empty paths count as the user's too. The added slash keeps a sibling out: home
  // "/Users/ann" matches "/Users/ann/x" but not "/Users/anna/x".
  const bool inHome = path.empty() || path[0] != '/' || HasParentStep(path) || path == home ||
                      path.compare(0, home.size() + 1, home + "/") == 0;
  if (inHome) Become(user);
}

void UserFiles::Become(const std::optional<UserInfo>& user) {
  if (!user || user->uid == 0 || ThreadFileUserId() != 0) return;
  previousUid_ = 0;
  previousGid_ = ThreadFileGroupId();
  previousGroups_ = ThreadGroups();
  // Groups first, while the thread still may change them: root's own groups must not open
  // anything for the user.
  if (!SetThreadGroups({})) {
    ok_ = false;
    return;
  }
  if (!SetThreadFileIds(user->uid, user->gid)) {
    // After a refused switch switched_ stays false and the destructor restores nothing, so ids and
    // groups are put back here.
    SetThreadFileIds(previousUid_, previousGid_);
    SetThreadGroups(previousGroups_);
    ok_ = false;
    return;
  }
  switched_ = true;
}

UserFiles::~UserFiles() {
  if (!switched_) return;
  SetThreadFileIds(previousUid_, previousGid_);
  SetThreadGroups(previousGroups_);
}

int UserFiles::Open(const std::string& path, int flags, mode_t mode, std::string* error,
                    struct stat* info) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (path.empty() || path.find('\0') != std::string::npos) {
    *error = "invalid path";
    return -1;
  }
  int fd = -1;
  // This reason stands when the identity switch was refused and open was never tried.
  int reason = EPERM;
  {
    UserFiles asUser(path);
    if (asUser.ok()) {
      fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
      // Saved before the scope ends, because the destructor's system calls may overwrite errno.
      reason = errno;
    }
  }
  if (fd < 0) {
    *error = reason == ELOOP ? "a symbolic link is not accepted" : std::strerror(reason);
    errno = reason;
    return -1;
  }
  struct stat seen;
  const int status = fcntl(fd, F_GETFL);
  // The descriptor is examined, not the path, so the answer holds for the file actually opened.
  // Clearing just O_NONBLOCK keeps flags such as O_APPEND.
  if (fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) || status < 0 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    *error = "not a regular file";
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (info != nullptr) *info = seen;
  return fd;
}

bool UserFiles::Read(const std::string& path, size_t maxSize, std::string* text,
                     std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  struct stat info;
  const int fd = Open(path, O_RDONLY, 0, error, &info);
  if (fd < 0) return false;
  bool ok = true;
  // Refuses an oversized file before reading; the limit is passed on as well, since the file may
  // grow after the fstat.
  if (static_cast<uint64_t>(info.st_size) > maxSize) {
    *error = "larger than " + std::to_string(maxSize) + " bytes";
    ok = false;
  }
  if (ok) ok = ReadDescriptor(fd, maxSize, text, error);
  close(fd);
  return ok;
}

bool UserFiles::CopyTail(int from, int to, uint64_t maxBytes) {
  struct stat info;
  if (fstat(from, &info) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  // With size 100 and maxBytes 30 the copy starts at offset 70; a file of 20 bytes starts at 0.
  off_t offset = static_cast<off_t>(size > maxBytes ? size - maxBytes : 0);
  uint64_t left = maxBytes;
  char buffer[65536];
  // Counting down from maxBytes caps the copy even if the source grows meanwhile; a source that
  // ends sooner stops it at got == 0.
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, left));
    const ssize_t got = pread(from, buffer, want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    // write may take fewer bytes than offered, so the rest of the buffer is offered again.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
    offset += got;
    left -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace platform
