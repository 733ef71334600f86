#pragma once

// The main loop of an interactive run: the GLib main context of the thread that made it. Tasks
// are GLib idle sources; once the loop has ended they are dropped instead of run.

#include <atomic>
#include <memory>
#include <thread>

#include "MainThread.h"

class GtkMainLoop : public uithread::MainLoop {
 public:
  // The calling thread becomes the main thread.
  GtkMainLoop();
  ~GtkMainLoop() override;
  GtkMainLoop(const GtkMainLoop&) = delete;
  GtkMainLoop& operator=(const GtkMainLoop&) = delete;

  bool isMainThread() const override;
  bool post(uithread::Task task) override;
  // The toolkit's loop has returned: later and still queued tasks are dropped and every waiter
  // is released.
  void ended();
  bool hasEnded() const { return ended_->load(); }

 private:
  std::thread::id mainThread_;
  // Shared with the queued tasks, which may outlive the loop object.
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};
