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

// Kinds 2 and 3: a segment complete in memory, or written.
struct SegmentNotice {
  uint64_t size;
  uint64_t index;
  const char* bytes;
};
static_assert(sizeof(SegmentNotice) == 24, "the notice's size is part of the interface");

// Kind 9: the queues and the active downloader threads.
struct QueuesNotice {
  int32_t serializationJobsQueued;
  int32_t activeDownloaderThreads;
  int32_t downloadJobsQueued;
};
static_assert(sizeof(QueuesNotice) == 12, "the notice's size is part of the interface");

// Kind 10: one connection.
struct ConnectionNotice {
  int32_t index;
  int32_t threadState;
  uint64_t bytes;
};
static_assert(sizeof(ConnectionNotice) == 16, "the notice's size is part of the interface");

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
