#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenta {

// A lock shared by every process of the machine: a System V set of two semaphores, the lock
// (initial value when free, each holder lowers it by one) and a counter of the objects that have
// the set open. The set is removed when the last object that opened it goes away; when a
// process ends without destroying its objects, SEM_UNDO gives back its lock and registration.
//
// where: 0 keys the set on "/tmp", 1 on the console user's home folder, each followed by "/" and
// the name when one is given; any other value uses the name itself as the key file. A missing
// key file is created (and kept: the key depends on its inode) only in a folder that is not
// world-writable.
//
// Objects are not shared between threads; each owner uses its own.
class Semaphore {
 public:
  Semaphore(int32_t keyId, int32_t initialValue, int32_t where, const char* name,
            int32_t lockIndex);
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Opens or creates the set and registers this object with it; true when already open.
  bool Open();
  // Never blocks: false when the lock is at 0 or the set cannot be opened. True at once when
  // this object already holds the lock.
  bool TryLock();
  // True when not held; on failure the object stays marked as holding the lock.
  bool Unlock();
  // Without an open set: whether the initial value is above 0. Otherwise whether someone has
  // lowered the lock below its initial value.
  bool IsInUse();

  bool IsHeld() const { return held_; }
  int32_t GetSetId() const { return setId_; }
  const std::string& GetKeyPath() const { return keyPath_; }

 private:
  int32_t keyId_;
  int32_t setId_;
  int32_t initialValue_;
  bool held_;
  std::string keyPath_;
  int32_t lockIndex_;
  int32_t counterIndex_;
};

// The folder whose path keys the semaphores of a where value of 0 ("/tmp") or 1 (the console
// user's home folder). Empty when unknown, and then such a semaphore does not open.
std::string SemaphoreKeyFolder(int32_t where);

// Whether another program holds the semaphore lock with these arguments. A set that cannot be
// opened counts as held. The temporary object unregisters before returning, and removes the
// set when nobody else has it open.
bool IsSemaphoreLockHeld(int32_t keyId, int32_t initialValue, int32_t where, const char* name,
                         int32_t lockIndex);

// Whether the machine-wide lock of QuentaUtils::SystemLevelMutex with this key id is held.
bool IsSystemLevelMutexLocked(int32_t keyId);

// Shared by the System V locks of this library.
namespace sysv {

// How long an opener waits for the creator of a set to initialise it.
constexpr int kInitWaitMs = 2000;

// How a set is initialised: by its creator, with `ops` in one semop (at least one operation, so
// that sem_otime becomes non-zero and other openers can tell); by a late opener that found it
// still uninitialised after kInitWaitMs, by setting semaphore `lateSemNum` to `lateValue`.
struct SetInit {
  const struct sembuf* ops;
  size_t opCount;
  unsigned short lateSemNum;
  int lateValue;
};

// Opens the set of `nsems` semaphores for `key`, creating it atomically (IPC_EXCL, mode 0666)
// when there is none. Returns the set id, or -1 with errno set. *created tells whether this
// call created (and so initialised) the set.
int OpenOrCreateSet(key_t key, int nsems, const SetInit& init, bool* created);

// Whether the set has seen a successful semop since it was created: 1 yes, 0 no, -1 error.
int IsInitialised(int setId);

}  // namespace sysv

}  // namespace quenta
