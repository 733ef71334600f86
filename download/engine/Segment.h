#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace dle {

struct SegmentBufferFree {
  void operator()(char* buffer) const;
};
// A segment's bytes; segments of 2 MiB or more start on a 2 MiB boundary.
using SegmentBuffer = std::unique_ptr<char[], SegmentBufferFree>;

// One byte range of the downloaded file and its bytes in memory while it is fetched and written.
// size 0 stands for the single open-ended range of a single-stream download.
class Segment {
 public:
  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Sets start, size and index; end becomes start + size - 1 (0 for size 0).
  void setRange(uint64_t start, uint64_t size, uint64_t index);
  // Forgets the bytes already downloaded.
  void clear();
  // Also frees the buffer.
  void release();
  // A buffer of size bytes (0: the segment's own size) unless one exists. False when memory
  // runs out.
  bool allocateBuffer(uint64_t size = 0);
  // Hands the buffer over (null when there is none); the segment has none afterwards.
  SegmentBuffer takeBuffer();
  // Uses buffer, of size bytes, unless the segment has one already.
  void adoptBuffer(SegmentBuffer buffer, uint64_t size);

  uint64_t size() const { return size_; }
  void setSize(uint64_t size);
  uint64_t index() const { return index_; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  char* buffer() { return buffer_.get(); }
  uint64_t bufferSize() const { return bufferSize_; }
  uint64_t downloaded() const { return downloaded_; }
  void setDownloaded(uint64_t bytes) { downloaded_ = bytes; }

  // Parts of the buffer handed to the serializer and not yet written: the bytes there must not
  // change until they are.
  void addPendingWrite() { pendingWrites_.fetch_add(1); }
  void removePendingWrite() { pendingWrites_.fetch_sub(1); }
  uint32_t pendingWrites() const { return pendingWrites_.load(); }

 private:
  uint64_t size_ = 0;
  uint64_t index_ = 0;
  SegmentBuffer buffer_;
  uint64_t bufferSize_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t downloaded_ = 0;
  bool reserved_ = false;
  std::atomic<uint32_t> pendingWrites_{0};
};

}  // namespace dle
