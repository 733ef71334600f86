#include "ConnectionWorkers.h"

#include <thread>

namespace fileserver {

namespace {
thread_local uint64_t currentConnection = 0;
}

void ConnectionWorkers::enqueue(std::function<void()> work) {
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++active_;
    number = ++started_;
  }
  std::thread([this, number, work] {
    currentConnection = number;
    work();
    // The last touch of this object: shutdown cannot return before the lock is released.
    std::lock_guard<std::mutex> guard(lock_);
    --active_;
    ended_.notify_all();
  }).detach();
}

void ConnectionWorkers::shutdown() {
  std::unique_lock<std::mutex> guard(lock_);
  ended_.wait(guard, [this] { return active_ == 0; });
}

uint64_t ConnectionWorkers::CurrentConnection() { return currentConnection; }

}  // namespace fileserver
