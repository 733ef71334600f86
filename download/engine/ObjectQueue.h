#pragma once

#include <deque>

#include "Mutex.h"

namespace dle {

// A first-in first-out queue with its own lock; for pointers, null is the end marker.
template <typename T>
class ObjectQueue {
 public:
  void push(const T& item) {
    quenta::ScopedLock hold(lock_);
    items_.push_back(item);
  }
  // False when empty.
  bool pop(T& item) {
    quenta::ScopedLock hold(lock_);
    if (items_.empty()) return false;
    item = items_.front();
    items_.pop_front();
    return true;
  }
  bool empty() {
    quenta::ScopedLock hold(lock_);
    return items_.empty();
  }

 private:
  quenta::Mutex lock_;
  std::deque<T> items_;
};

}  // namespace dle
