#pragma once

#include <cstdint>
#include <map>

#include "Mutex.h"

namespace dle {

// The indexes of the segments on disk; any thread may use it.
class DownloadedSegmentSet {
 public:
  void insert(int32_t index);
  bool contains(int32_t index);
  void clear();

 private:
  quenta::Mutex lock_;
  std::map<int32_t, bool> segments_;
};

}  // namespace dle
