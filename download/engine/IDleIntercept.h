#pragma once

#include <cstdint>

namespace dle {

// The notification kinds the engine sends to its client's intercepts.
enum InterceptKind : int32_t {
  kInterceptETag = 1,
  kInterceptSegmentInMemory = 2,
  kInterceptSegmentWritten = 3,
  kInterceptFilePublished = 4,
  kInterceptDownloadStarted = 6,
  kInterceptStatus = 7,
  kInterceptProgress = 8,
  kInterceptQueues = 9,
  kInterceptConnection = 10,
  kInterceptAdaptive = 11,
};

// Result of an intercept that ends the delivery to later intercepts of the same kind.
constexpr int32_t kInterceptStopDelivery = -5;

// The client's receiver of engine notifications. The engine does not own intercepts; it may call
// them from any of its threads, so notify must be thread-safe and quick, and must neither
// register intercepts nor close the downloader.
class IDleIntercept {
 public:
  virtual int32_t notify(int32_t kind, void* data, uint64_t size) = 0;

 protected:
  ~IDleIntercept() = default;
};

}  // namespace dle
