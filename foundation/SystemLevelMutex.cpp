#include "SystemLevelMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>

#include "Semaphore.h"
#include "SysVSemun.h"

namespace QuentaUtils {

namespace {

using quenta::semun;

// Lock sets are looked up again this often when removed between look-up and use.
constexpr int kAttempts = 5;

key_t LockKey(int32_t keyId) { return ftok("/tmp", keyId); }

bool SetWasRemoved(int error) { return error == EIDRM || error == EINVAL; }

struct timespec MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Time left until deadline (zero once it has passed); false when it has passed.
bool Remaining(const struct timespec& deadline, struct timespec* left) {
  struct timespec now = MonotonicNow();
  left->tv_sec = deadline.tv_sec - now.tv_sec;
  left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
  if (left->tv_nsec < 0) {
    left->tv_nsec += 1000000000L;
    left->tv_sec -= 1;
  }
  if (left->tv_sec < 0 || (left->tv_sec == 0 && left->tv_nsec == 0)) {
    left->tv_sec = 0;
    left->tv_nsec = 0;
    return false;
  }
  return true;
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(int32_t keyId) : keyId_(keyId), setId_(-1), held_(false) {}

SystemLevelMutex::~SystemLevelMutex() { Unlock(); }

bool SystemLevelMutex::TryLock() {
  if (held_) return true;
  key_t key = LockKey(keyId_);
  if (key == -1) return false;

  // The creator makes it free with a semop, so later openers see sem_otime set.
  struct sembuf makeFree = {0, 1, 0};
  const quenta::sysv::SetInit init = {&makeFree, 1, 0, 1};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool created = false;
    int id = quenta::sysv::OpenOrCreateSet(key, 1, init, &created);
    if (id == -1) return false;
    setId_ = id;
    struct sembuf take = {0, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(id, &take, 1) == 0) {
      held_ = true;
      return true;
    }
    if (!SetWasRemoved(errno)) return false;
  }
  return false;
}

bool SystemLevelMutex::Unlock() {
  if (!held_) return true;
  if (setId_ == -1) return false;
  struct sembuf give = {0, 1, SEM_UNDO};
  if (semop(setId_, &give, 1) == -1) return false;
  setId_ = -1;
  held_ = false;
  return true;
}

bool SystemLevelMutex::IsLocked() {
  key_t key = LockKey(keyId_);
  if (key == -1) return false;
  int id = semget(key, 1, 0);
  if (id == -1) return false;
  // A set nobody has initialised yet (its creator is in the middle of it, or died there) has
  // never been taken.
  if (quenta::sysv::IsInitialised(id) != 1) return false;
  return semctl(id, 0, GETVAL) == 0;
}

bool SystemLevelMutex::WaitUntilFree(uint32_t timeoutMs) {
  if (held_) return false;  // it cannot become free while we hold it
  key_t key = LockKey(keyId_);
  if (key == -1) return false;
  int id = semget(key, 1, 0);
  if (id == -1) return errno == ENOENT;

  struct timespec deadline = MonotonicNow();
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }

  struct sembuf take = {0, -1, SEM_UNDO};
  for (;;) {
    struct timespec left = {0, 0};
    Remaining(deadline, &left);  // a passed deadline still gets one non-waiting attempt
    if (semtimedop(id, &take, 1, &left) == 0) break;
    if (errno == EINTR && Remaining(deadline, &left)) continue;
    // A set removed while we waited no longer locks anyone out.
    return SetWasRemoved(errno);
  }
  struct sembuf give = {0, 1, SEM_UNDO};
  return semop(id, &give, 1) == 0;
}

}  // namespace QuentaUtils
