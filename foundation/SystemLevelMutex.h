#pragma once

#include <cstdint>

namespace QuentaUtils {

// A lock shared by every process of the machine: one System V semaphore keyed by
// ftok("/tmp", key id), 1 when free and 0 when held. The set stays in the system once created;
// SEM_UNDO releases the lock of a process that ends while holding it. It has no owner: a second
// object of the same process fails to take a held lock like another process would, which is
// what single-instance checks rely on.
//
// Objects are not shared between threads; each owner uses its own.
class SystemLevelMutex {
 public:
  // The default bound of WaitUntilFree.
  static constexpr uint32_t kDefaultWaitMs = 60000;

  explicit SystemLevelMutex(int32_t keyId);
  virtual ~SystemLevelMutex();

  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // Never blocks. True when this object already holds the lock.
  virtual bool TryLock();
  // True when not held; on failure the object stays marked as holding the lock.
  virtual bool Unlock();
  // Whether the set exists, has been initialised and reads 0.
  virtual bool IsLocked();
  // Waits up to timeoutMs until the lock is free, without keeping it. True at once when no set
  // exists; false when the wait ends by time-out or error, or when this object holds the lock.
  virtual bool WaitUntilFree(uint32_t timeoutMs = kDefaultWaitMs);

  bool IsHeld() const { return held_; }

 private:
  int32_t keyId_;
  int32_t setId_;
  bool held_;
};

}  // namespace QuentaUtils
