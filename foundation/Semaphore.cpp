#include "Semaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "FolderKinds.h"
#include "SysVSemun.h"
#include "SystemLevelMutex.h"

namespace quenta {

namespace {

// Largest value a System V semaphore may hold (SEMVMX).
constexpr int32_t kMaxSemaphoreValue = 32767;

// A set removed by its last user between our look-up and our registration is looked up again.
constexpr int kOpenAttempts = 5;

constexpr long kInitPollMs = 5;

bool SetWasRemoved(int error) { return error == EIDRM || error == EINVAL; }

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ftok needs an existing file. A missing one is created only where no other user can swap it,
// and it is kept: the key comes from its inode, so a file made anew by each process would give
// each of them another key.
void EnsureKeyFile(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0 || errno != ENOENT) return;

  std::string::size_type slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return;

  int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd == -1) return;
  if (fstat(dirFd, &st) == 0 && (st.st_mode & S_IWOTH) == 0) {
    int fd = openat(dirFd, base.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                    0644);
    if (fd != -1) close(fd);  // EEXIST: another process made it first, which is as good
  }
  close(dirFd);
}

}  // namespace

namespace sysv {

int IsInitialised(int setId) {
  struct semid_ds info = {};
  union semun arg;
  arg.buf = &info;
  if (semctl(setId, 0, IPC_STAT, arg) == -1) return -1;
  return info.sem_otime != 0 ? 1 : 0;
}

int OpenOrCreateSet(key_t key, int nsems, const SetInit& init, bool* created) {
  *created = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | 0666);
    if (id != -1) {
      // Ours alone until the first semop marks it initialised.
      if (semop(id, const_cast<struct sembuf*>(init.ops), init.opCount) == 0) {
        *created = true;
        return id;
      }
      int error = errno;
      semctl(id, 0, IPC_RMID);
      errno = error;
      return -1;
    }
    if (errno != EEXIST) return -1;

    id = semget(key, nsems, 0);
    if (id == -1) {
      if (errno == ENOENT) continue;  // removed since our attempt to create it
      return -1;
    }

    // The creator initialises right after creating; wait for it, but not forever: a creator
    // that died in between would otherwise leave the set unusable.
    int64_t deadline = MonotonicMs() + kInitWaitMs;
    int state;
    while ((state = IsInitialised(id)) == 0 && MonotonicMs() < deadline) SleepMs(kInitPollMs);
    if (state == -1) {
      if (SetWasRemoved(errno)) continue;
      return -1;
    }
    if (state == 0) {
      union semun arg;
      arg.val = init.lateValue;
      if (semctl(id, init.lateSemNum, SETVAL, arg) == -1) {
        if (SetWasRemoved(errno)) continue;
        return -1;
      }
    }
    return id;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace sysv

std::string SemaphoreKeyFolder(int32_t where) {
  switch (where) {
    case 0:
      return "/tmp";
    case 1: {
      std::string home;
      if (FileUtils::GetFolderPath(FolderKind::UserHome, home)) return home;
      return std::string();
    }
    default:
      return std::string();
  }
}

Semaphore::Semaphore(int32_t keyId, int32_t initialValue, int32_t where, const char* name,
                     int32_t lockIndex)
    : keyId_(keyId),
      setId_(-1),
      initialValue_(initialValue),
      held_(false),
      lockIndex_(lockIndex),
      counterIndex_(1 - lockIndex) {
  bool hasName = name != nullptr && name[0] != '\0';
  if (where == 0 || where == 1) {
    keyPath_ = SemaphoreKeyFolder(where);
    if (!keyPath_.empty() && hasName) keyPath_ += std::string("/") + name;
  } else if (hasName) {
    keyPath_ = name;
  }
  EnsureKeyFile(keyPath_);
  Open();
}

Semaphore::~Semaphore() {
  Unlock();
  if (setId_ != -1) {
    struct sembuf unregister = {static_cast<unsigned short>(counterIndex_), -1,
                                IPC_NOWAIT | SEM_UNDO};
    if (semop(setId_, &unregister, 1) == 0 && semctl(setId_, counterIndex_, GETVAL) == 0) {
      semctl(setId_, 0, IPC_RMID);
    }
    setId_ = -1;
  }
}

bool Semaphore::Open() {
  if (setId_ != -1) return true;
  if (keyPath_.empty() || (lockIndex_ != 0 && lockIndex_ != 1) || initialValue_ < 0 ||
      initialValue_ > kMaxSemaphoreValue) {
    return false;
  }
  key_t key = ftok(keyPath_.c_str(), keyId_);
  if (key == -1) return false;

  const auto lock = static_cast<unsigned short>(lockIndex_);
  const auto counter = static_cast<unsigned short>(counterIndex_);
  struct sembuf reg = {counter, 1, SEM_UNDO};

  // The creator sets the lock (kept after it ends: no SEM_UNDO) and registers in one step, so
  // the set is never seen initialised with nobody registered.
  struct sembuf createOps[2];
  size_t createCount = 0;
  if (initialValue_ > 0) {
    createOps[createCount++] = {lock, static_cast<short>(initialValue_), 0};
  }
  createOps[createCount++] = reg;
  const sysv::SetInit init = {createOps, createCount, lock, initialValue_};

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool created = false;
    int id = sysv::OpenOrCreateSet(key, 2, init, &created);
    if (id == -1) return false;
    if (created || semop(id, &reg, 1) == 0) {
      setId_ = id;
      return true;
    }
    if (!SetWasRemoved(errno)) return false;
  }
  return false;
}

bool Semaphore::TryLock() {
  if (held_) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Open()) return false;
    struct sembuf take = {static_cast<unsigned short>(lockIndex_), -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(setId_, &take, 1) == 0) {
      held_ = true;
      return true;
    }
    if (!SetWasRemoved(errno)) return false;
    setId_ = -1;  // removed under us: open it anew once
  }
  return false;
}

bool Semaphore::Unlock() {
  if (!held_) return true;
  if (setId_ == -1) return false;
  struct sembuf give = {static_cast<unsigned short>(lockIndex_), 1, SEM_UNDO};
  if (semop(setId_, &give, 1) == -1) return false;
  held_ = false;
  return true;
}

bool Semaphore::IsInUse() {
  if (setId_ == -1) return initialValue_ > 0;
  int value = semctl(setId_, lockIndex_, GETVAL);
  if (value == -1) return false;
  return value < initialValue_;
}

bool IsSemaphoreLockHeld(int32_t keyId, int32_t initialValue, int32_t where, const char* name,
                         int32_t lockIndex) {
  Semaphore semaphore(keyId, initialValue, where, name, lockIndex);
  if (semaphore.GetSetId() == -1) return true;
  return semaphore.IsInUse();
}

bool IsSystemLevelMutexLocked(int32_t keyId) {
  QuentaUtils::SystemLevelMutex mutex(keyId);
  return mutex.IsLocked();
}

}  // namespace quenta
