#pragma once

// A window main loop whose "main thread" is the test's own: posted tasks wait until the test
// runs them, one at a time (pumpOne) or until a condition holds (pumpUntil).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "MainThread.h"

namespace velmora_test {

class PumpedLoop : public uithread::MainLoop {
 public:
  bool isMainThread() const override { return std::this_thread::get_id() == main_; }
  bool post(uithread::Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
    return true;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  void pumpOne() {
    uithread::Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Runs posted tasks until done() holds; false when the bound passed first.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (tasks_.empty()) {
        if (posted_.wait_until(lock, deadline) == std::cv_status::timeout) return done();
        continue;
      }
      uithread::Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    return true;
  }
  // Lets pumpUntil look at its condition again.
  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.notify_all();
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<uithread::Task> tasks_;
};

}  // namespace velmora_test
