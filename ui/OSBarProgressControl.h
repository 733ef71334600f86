#pragma once

// The install's progress on the application icon (the window's icon: Linux has no dock tile).
// Callable from any thread: the icon changes on the main thread and the caller waits for it.

#include <cstdint>
#include <mutex>

#include "MyProgressIndicator.h"

class OSBarProgressControl {
 public:
  void init(uint64_t maximum);
  void setProgress(uint64_t value);
  // The plain icon again; the bar is gone.
  void release();

 private:
  void redisplay();

  // Drawn on the main thread; without a main loop (headless runs) on the reporters' threads,
  // hence the lock.
  std::mutex barMutex_;
  MyProgressIndicator bar_;
};
