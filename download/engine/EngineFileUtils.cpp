/*
 * Opens, creates, sizes, moves and deletes files and folders by path, reporting failed system
 * calls as errno values where the caller passes a place for them. Creating, sizing and copying
 * reuse an existing file through one gate, openOwnRegularFile, which checks the opened descriptor
 * and not the path, so the file checked is the file used. Failure paths save errno before they
 * clean up, because close may change it. renameFile tries an atomic rename first, then a hard link
 * or a copy, and setFileLength ends in deleteFile when the length cannot be given.
 */
#include "EngineFileUtils.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "DownloadErrorCodes.h"
#include "EngineLog.h"
#include "ExclusiveFile.h"
#include "FileErrors.h"
#include "FileOperations.h"
#include "LogFolders.h"
#include "platform/UniqueFd.h"
#include "platform/Users.h"

namespace dle {
namespace {

const char kTag[] = "EngineFileUtils";

// Returns -1 so that a caller can close its descriptor and mark it as gone in one assignment,
// while errno still tells why the earlier call failed.
int CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// A bare name gives ".", "/a" gives "/" and "/a/b" gives "/a", so the result can be opened as a
// folder in each case.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies an own regular file into a new file beside destination, synced, then moves it there
// without replacing anything.
bool CopyAcross(const std::string& destination, const std::string& source, int& errorNumber) {
  const int in = openOwnRegularFile(source, O_RDONLY, errorNumber);
  if (in < 0) return false;
  struct stat info;
  if (fstat(in, &info) != 0) {
    errorNumber = errno;
    ::close(in);
    return false;
  }
  // The folder stays open as a descriptor, so creating, renaming and unlinking the temporary file
  // act in the same folder even if its path changes meanwhile.
  const std::string folder = ParentOf(destination);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    errorNumber = errno;
    ::close(in);
    return false;
  }
  static std::atomic<unsigned> counter{0};
  // For a name without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name
  // is kept.
  const std::string base = destination.substr(destination.find_last_of('/') + 1);
  std::string name;
  // The process id and the shared counter make each tried name differ: ".a.bin.move-812-0", then
  // ".a.bin.move-812-1". The mode passed is the source's without write for others, so 0666 becomes
  // 0664.
  const int out = FileUtils::CreateExclusiveFileAt(
      folderFd,
      [&] { return "." + base + ".move-" + std::to_string(getpid()) + "-" +
                   std::to_string(counter++); },
      16, info.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH), name);
  if (out < 0) {
    errorNumber = errno;
    ::close(folderFd);
    ::close(in);
    return false;
  }
  bool copied = true;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got > 0 && !FileUtils::WriteAll(out, chunk, static_cast<size_t>(got)))) {
      // EIO stands in for an errno of 0, so a failed copy never comes back with error number 0.
      errorNumber = errno != 0 ? errno : EIO;
      copied = false;
      break;
    }
    if (got == 0) break;
  }
  // Synced before the rename, so that the final name does not appear for bytes the disk does not
  // have yet.
  if (copied && fsync(out) != 0) {
    errorNumber = errno;
    copied = false;
  }
  ::close(out);
  ::close(in);
  const std::string target = destination.substr(destination.find_last_of('/') + 1);
  if (copied && renameat2(folderFd, name.c_str(), folderFd, target.c_str(), RENAME_NOREPLACE) != 0) {
    errorNumber = errno;
    copied = false;
  }
  // After a failed read, write, sync or rename only the temporary file goes; the source is still
  // whole.
  if (!copied) unlinkat(folderFd, name.c_str(), 0);
  ::close(folderFd);
  // The destination is complete by now, so a source that cannot be removed is logged and the move
  // still succeeds, with both names present.
  if (copied && unlink(source.c_str()) != 0 && errno != ENOENT) {
    EngineLog(40, kTag, "Moved %s but could not remove it: %s", source.c_str(), strerror(errno));
  }
  return copied;
}

}  // namespace

// O_TRUNC must not be among the flags: it would cut the file before the checks ran.
// createEmptyFile therefore calls ftruncate on the returned descriptor.
int openOwnRegularFile(const std::string& path, int flags, int& errorNumber) {
  // Non-blocking so that a FIFO planted at the path cannot hold the opener.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errorNumber = errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    errorNumber = errno;
    return CloseKeepingErrno(fd);
  }
  const char* refusal = nullptr;
  // A second hard link is refused because writing here would also change the file under its other
  // name.
  if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else if (info.st_nlink != 1) {
    refusal = "a file with other hard links";
  } else if (info.st_uid != platform::ThreadFileUserId()) {
    refusal = "a file owned by another user";
  }
  if (refusal != nullptr) {
    EngineLog(50, kTag, "Refusing to open %s: %s", path.c_str(), refusal);
    ::close(fd);
    errorNumber = EPERM;
    return -1;
  }
  // Only O_NONBLOCK is taken off again; the other status flags stay as the open set them.
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    errorNumber = errno;
    return CloseKeepingErrno(fd);
  }
  return fd;
}

bool createEmptyFile(const std::string& path, int64_t& errorNumber, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  int failure = errno;
  // Only EEXIST leads to reuse. After any other failure fd stays -1, the steps below are skipped
  // and the first error is the one reported.
  if (fd < 0 && failure == EEXIST) {
    fd = openOwnRegularFile(path, O_WRONLY, failure);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
      failure = errno;
      fd = CloseKeepingErrno(fd);
    }
  }
  // Exactly the mode, whatever the umask took away or an earlier file had.
  if (fd >= 0 && fchmod(fd, mode) != 0) {
    failure = errno;
    fd = CloseKeepingErrno(fd);
  }
  if (fd < 0) {
    EngineLog(50, kTag, "Error creating local file. Error code: %d - message: %s", failure,
              strerror(failure));
    errorNumber = failure;
    return false;
  }
  ::close(fd);
  return true;
}

bool setFileLength(const std::string& path, int64_t& code, uint64_t length) {
  int failure = 0;
  const int fd = openOwnRegularFile(path, O_WRONLY, failure);
  if (fd < 0) {
    EngineLog(50, kTag, "Unable to open %s to set its length: %s", path.c_str(),
              strerror(failure));
    code = failure;
    return false;
  }
  // The present size picks the call: for a file of 300 bytes, a length of 100 cuts it, 500
  // reserves space with fallocate and 300 changes nothing.
  struct stat info;
  int result = fstat(fd, &info);
  if (result == 0) {
    // off_t is signed, so a length above INT64_MAX would turn negative in the casts below.
    if (length > static_cast<uint64_t>(INT64_MAX)) {
      errno = EFBIG;
      result = -1;
    } else if (length < static_cast<uint64_t>(info.st_size)) {
      result = ftruncate(fd, static_cast<off_t>(length));
    } else if (length > static_cast<uint64_t>(info.st_size)) {
      result = fallocate(fd, 0, 0, static_cast<off_t>(length));
      // Without fallocate the file is only extended: its length is right, but no space is reserved
      // and a full disk shows at a later write.
      if (result != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        result = ftruncate(fd, static_cast<off_t>(length));
      }
    }
  }
  if (result == 0) {
    ::close(fd);
    return true;
  }
  failure = errno;
  ::close(fd);
  EngineLog(50, kTag, "Unable to give %s the length %llu: %s", path.c_str(),
            static_cast<unsigned long long>(length), strerror(failure));
  code = (failure == ENOSPC || failure == EDQUOT) ? failure : diskErrorCode(path, length);
  // deleteFile gets a variable of its own, so its result cannot replace the reason already stored
  // in code.
  int64_t ignored = 0;
  deleteFile(path, ignored);
  return false;
}

bool deleteFile(const std::string& path, int64_t& code) {
  if (path.empty()) {
    EngineLog(40, kTag, "deleteFile : invalid filePath to delete");
    code = ERROR_BAD_PATH_NAME;
    return false;
  }
  EngineLog(10, kTag, "deleteFile : going to delete filePath - %s", path.c_str());
  struct stat info;
  // lstat looks at the name itself, so a link whose target is gone still counts as present and is
  // removed.
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    EngineLog(10, kTag, "File does not exist!");
    return true;
  }
  if (unlink(path.c_str()) != 0) {
    // Something else removed the file between the two calls, which is the wanted result all the
    // same.
    if (errno == ENOENT) return true;
    code = errno;
    EngineLog(50, kTag, "Failed to delete the file %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Checks the entry through a descriptor, then compares device and inode again just before
// unlinking by name. A failed step gives false, except that a missing entry is already the wanted
// state.
bool removeOwnLeftover(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  platform::UniqueFd folder(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || name.empty()) return false;
  // O_PATH: whatever is there is looked at, never opened, so a FIFO or device does nothing.
  platform::UniqueFd found(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.valid()) return errno == ENOENT;
  struct stat info;
  if (fstat(found.get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != platform::ThreadFileUserId()) {
    EngineLog(50, kTag, "Leaving %s in place: not a file of an earlier run", path.c_str());
    return false;
  }
  // Still the same file, and unlinkat never follows the name: what replaced it meanwhile could
  // only be there by someone free to remove it as well.
  struct stat now;
  if (fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != info.st_dev || now.st_ino != info.st_ino ||
      ::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return false;
  EngineLog(30, kTag, "Removed %s, left by an earlier run", path.c_str());
  return true;
}

bool renameFile(const std::string& destination, const std::string& source, int64_t& code) {
  if (destination.empty() || source.empty()) {
    EngineLog(40, kTag, "invalid params for renameFile");
    code = EINVAL;
    return false;
  }
  int failure = 0;
  // RENAME_NOREPLACE makes the test for an existing destination and the move one step, which a
  // separate test before a plain rename could not.
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  failure = errno;
  if (failure == EINVAL || failure == ENOSYS) {
    // A file system without the no-replace flag: a new hard link fails on an existing name too.
    if (link(source.c_str(), destination.c_str()) == 0) {
      unlink(source.c_str());
      return true;
    }
    failure = errno;
  }
  // Only EXDEV leads to the copy, which puts its own reason into failure when it fails.
  if (failure == EXDEV && CopyAcross(destination, source, failure)) return true;
  code = failure;
  EngineLog(50, kTag, "Failed to rename the file from %s to %s. Error is %d and error domain is %s",
            source.c_str(), destination.c_str(), failure, "POSIX");
  return false;
}

bool fileExists(const std::string& path) {
  struct stat info;
  if (!path.empty() && lstat(path.c_str(), &info) == 0) return true;
  EngineLog(10, kTag, "File does not exist at %s", path.c_str());
  return false;
}

bool directoryExists(const std::string& path) {
  struct stat info;
  if (!path.empty() && lstat(path.c_str(), &info) == 0) return true;
  EngineLog(10, kTag, "Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool makeDirectory(const std::string& path, int64_t& code) {
  if (path.empty()) {
    code = ENOENT;
    return false;
  }
  // Grows the path one slash at a time: "/a/b" makes "/a", then "/a/b", where find gives npos and
  // the loop ends.
  size_t position = 0;
  while (position != std::string::npos) {
    position = path.find('/', position + 1);
    const std::string prefix = path.substr(0, position);
    if (prefix.empty() || mkdir(prefix.c_str(), 0755) == 0) continue;
    const int failure = errno;
    struct stat info;
    // stat follows links, so a parent that is a link to a folder is accepted; any other existing
    // entry gives ENOTDIR.
    if (failure == EEXIST && stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    code = failure == EEXIST ? ENOTDIR : failure;
    return false;
  }
  return true;
}

bool removeDirectory(const std::string& path, int64_t& code) {
  // Cleared first so that an old errno is not taken for this call's. If none is set on failure,
  // EPERM keeps code from being 0.
  errno = 0;
  if (!path.empty() && FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, true)) {
    return true;
  }
  code = path.empty() ? ENOENT : (errno != 0 ? errno : EPERM);
  EngineLog(50, kTag, "Failed to remove the directory %s. Error code %lld, domain %s: %s",
            path.c_str(), static_cast<long long>(code), "POSIX",
            strerror(static_cast<int>(code)));
  return false;
}

bool writeTextFile(const std::string& path, const std::string& text) {
  if (path.empty()) return false;
  return FileUtils::CreateFileWithContentAtPath(path, text, nullptr, false);
}

bool getConsoleUserHomeDirectory(std::string& path) {
  return quenta::GetConsoleUserHomeForLogs(path);
}

}  // namespace dle
