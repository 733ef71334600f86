#pragma once

// One thread for the sign-in's follow-ups that may wait on the network or sleep (a code
// exchange, the network alert's restarts), so the main thread never does. Tasks run one at a
// time in the order they were posted; stop drops what has not started, lets the running task
// end and joins the thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class SignInWorker {
 public:
  using Task = std::function<void()>;

  SignInWorker() = default;
  ~SignInWorker();
  SignInWorker(const SignInWorker&) = delete;
  SignInWorker& operator=(const SignInWorker&) = delete;

  // Queues the task (the thread starts with the first one); false once stopped.
  bool post(Task task);
  void stop();
  // True once no task is queued or running, within the limit.
  bool waitUntilIdle(std::chrono::milliseconds limit);
  bool isWorkerThread() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool running_ = false;  // a task is running
  bool stopped_ = false;
  std::thread thread_;
};
