#pragma once

#include <cstdint>

namespace dle {

// One entry waiting for its segments: the ZIP library's saved position and the last segment
// its record may reach.
struct LocalFileInfo {
  uint64_t position = 0;
  uint64_t entryNumber = 0;
  int32_t endSegment = 0;
  bool queued = false;  // set once by the dispatching, never cleared
};

}  // namespace dle
