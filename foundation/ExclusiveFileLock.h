#pragma once

#include <string>

namespace quenta {

// A lock between root processes of the machine: flock(LOCK_EX) on "<folder>/<file name>", where
// the folder is root's and closed to everyone else (0700) and the file root's, mode 0600, with
// one link. Unlike the System V locks, which every user's installer must reach and so any user
// can free or remove, nobody but root can take, free or delete this one.
//
// Missing folders are made (parents 0755, the folder itself 0700). A folder or file that fails
// the checks is refused, never repaired or reused: another owner, group or other access, a link,
// anything but a regular file. The file stays after Unlock; removing it would let two holders
// lock different files. The kernel frees the lock when the holder ends, however it ends.
//
// The lock belongs to the open file, so a second object of the same process is refused like
// another process would be. Objects are not shared between threads; each owner uses its own.
class ExclusiveFileLock {
 public:
  enum class Failure {
    kNone,     // the last TryLock took the lock (or it was already held)
    kBusy,     // another holder has it
    kRefused,  // the folder or the file failed the checks, or could not be made or opened
  };

  ExclusiveFileLock(const std::string& folder, const std::string& fileName);
  ~ExclusiveFileLock();

  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Never blocks. True when this object already holds the lock; on false LastFailure says why.
  bool TryLock();
  // Frees the lock (closes the file). True when it is not held afterwards.
  bool Unlock();

  bool IsHeld() const { return fd_ != -1; }
  Failure LastFailure() const { return lastFailure_; }
  const std::string& GetPath() const { return path_; }

 private:
  // The folder, made when missing and checked on its descriptor; -1 when refused.
  int OpenFolder();
  // The lock file in the folder, made when missing and checked on its descriptor; -1 when
  // refused.
  int OpenFile(int folderFd);

  std::string folder_;
  std::string fileName_;
  std::string path_;
  int fd_;
  Failure lastFailure_;
};

}  // namespace quenta
