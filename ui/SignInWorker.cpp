/*
 * Runs posted tasks in order on one lazily started thread. The mutex guards the queue, both flags
 * and the thread object, while one condition variable wakes the worker for work or a stop and
 * wakes waitUntilIdle after each task.
 */
#include "SignInWorker.h"

#include <utility>

SignInWorker::~SignInWorker() { stop(); }

bool SignInWorker::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return true;
}

void SignInWorker::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    tasks_.clear();
    // Taking the thread out under the lock lets only one stop call join it. The join comes after
    // the lock is released, because run needs the mutex to finish.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  // A task that stops its own worker cannot join itself; the thread then ends on its own.
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

bool SignInWorker::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return tasks_.empty() && !running_; });
}

bool SignInWorker::isWorkerThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void SignInWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
    if (stopped_) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    // The task runs unlocked so that it can itself post or stop without deadlock.
    lock.unlock();
    task();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}
