#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace quenta {

// A lock between the threads of one process. A named Mutex is recursive: the thread that holds
// it may lock it again and must unlock it as often. An unnamed one is a plain, non-recursive
// mutex.
class Mutex {
 public:
  explicit Mutex(const std::string& name = std::string());
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Callers ignore the results; they are true on success.
  bool Lock();
  bool Unlock();

  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<std::recursive_mutex> recursive_;  // present when named
  bool plain_;
  std::mutex plainMutex_;  // used when plain
};

// Holds a Mutex for the lifetime of the scope.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& mutex);
  ~ScopedLock();

  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quenta
