#pragma once

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// Watches the entries of one folder (inotify: created, written, closed after writing, moved in
// or out, deleted) and blocks in poll() until some change or another thread interrupts.
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // False when the folder cannot be watched (missing, not a folder, no inotify).
  bool Open(const std::string& folder);
  // Waits for the next batch of events and appends the names they concern, one per event and
  // in order; a lost batch (queue overflow) adds an empty name. False once interrupted or when
  // the watch fails.
  bool Wait(std::vector<std::string>* names);
  // Ends the current and every later Wait; safe from any thread.
  void Interrupt();

 private:
  UniqueFd inotify_;
  UniqueFd wake_;
};

}  // namespace platform
