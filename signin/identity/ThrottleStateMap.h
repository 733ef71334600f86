#pragma once

#include <cstddef>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// The process-wide throttle states by request key. Entries stay until ClearThrottleStates.
class ThrottleStateMap {
 public:
  // True when a request with this key and kind may go out now.
  static bool IsRequestAllowed(const std::string& key, int kind);
  static void ClearThrottleStates();
  static size_t Size();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
