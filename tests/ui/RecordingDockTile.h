#pragma once

// An application icon that records each bar it is asked to show: "plain" or "bar <done width>".

#include <mutex>
#include <string>
#include <vector>

#include "DockTile.h"

class RecordingDockTile : public DockTile {
 public:
  int32_t width() const override { return 256; }
  void display(bool barShown, int32_t doneWidth) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(barShown ? "bar " + std::to_string(doneWidth) : "plain");
  }
  std::vector<std::string> shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};
