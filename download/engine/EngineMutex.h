#pragma once

#include <pthread.h>

namespace dle {

// The engine's plain lock: a non-recursive POSIX mutex with default attributes. It is a member
// of the object it guards; the owner calls initialize in its constructor and destroy in its
// destructor. A failing call logs an ERROR line to the engine log and ends the process: an engine
// object whose lock is broken cannot keep its state consistent.
class EngineMutex {
 public:
  EngineMutex() = default;
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  void initialize();
  void lock();
  void unlock();
  void destroy();

 private:
  pthread_mutex_t mutex_;
};

// Holds the lock for a scope.
class EngineLock {
 public:
  explicit EngineLock(EngineMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~EngineLock() { mutex_.unlock(); }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  EngineMutex& mutex_;
};

}  // namespace dle
