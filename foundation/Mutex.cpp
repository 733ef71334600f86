/*
 * Picks the underlying standard mutex once, by whether the name is empty, so Lock and Unlock take
 * the same branch for the object's whole life.
 */
#include "Mutex.h"

namespace quenta {

Mutex::Mutex(const std::string& name) : name_(name), plain_(name.empty()) {
  if (!plain_) recursive_ = std::make_unique<std::recursive_mutex>();
}

Mutex::~Mutex() = default;

bool Mutex::Lock() {
  if (plain_) {
    plainMutex_.lock();
  } else {
    recursive_->lock();
  }
  return true;
}

bool Mutex::Unlock() {
  if (plain_) {
    plainMutex_.unlock();
  } else {
    recursive_->unlock();
  }
  return true;
}

ScopedLock::ScopedLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }

ScopedLock::~ScopedLock() { mutex_.Unlock(); }

}  // namespace quenta
