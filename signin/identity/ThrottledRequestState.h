#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "signin/identity/ThrottlingConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The counting window of one request key.
class ThrottledRequestState {
 public:
  // A state for the first request of its key: count 1, window starting now.
  ThrottledRequestState(const std::string& key, int type);

  // True when one more request may go out now; counts it.
  bool ValidateNextRequest(const ThrottleSettings& settings);

 private:
  const std::string key_;
  const int type_;
  std::mutex mutex_;
  int count_ = 1;
  int64_t firstRequestTime_;  // steady-clock nanoseconds
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
