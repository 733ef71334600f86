#pragma once

// The window toolkit's main loop: every toolkit and web view call runs on it. Other threads
// hand it a task and, when they need its result, wait for it; a task posted from the main thread
// runs at once. Once the loop has ended, tasks return without running, so a thread that waits
// for the main thread during shut-down is never stuck.

#include <functional>

namespace uithread {

using Task = std::function<void()>;

// What a toolkit provides: where its main thread is and how to queue a task on it.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual bool isMainThread() const = 0;
  // Queues the task; false when the loop has ended (the task is then dropped).
  virtual bool post(Task task) = 0;
};

// Installed by the toolkit before the first window call; null uninstalls. Without a loop every
// task runs on the caller's thread (headless runs and tests).
void SetMainLoop(MainLoop* loop);

// Runs the task on the main thread: at once when called there (or without a loop), else queued;
// with wait, returns once it ran. False when it did not run (the loop has ended).
bool RunOnMainThread(const Task& task, bool wait);

// Called by the toolkit when its loop has ended: queued and later tasks are dropped, and every
// waiter returns.
void MainLoopEnded();

}  // namespace uithread
