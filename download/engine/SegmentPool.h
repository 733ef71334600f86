#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "EngineMutex.h"
#include "Segment.h"

namespace dle {

// The segments of one download by index. Each operation holds the pool's lock; a segment handed
// out stays valid until it is freed or replaced at its index.
class SegmentPool {
 public:
  SegmentPool();
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Frees every segment; count empty slots afterwards.
  bool resize(uint64_t count);
  // A new empty segment at index (replacing what was there); null past the count.
  Segment* createAndGetSegmentFromPool(uint64_t index);
  // As above, but the pool doubles its count when the index is past it.
  Segment* createNextSegmentInPool(uint64_t index);
  // The segment's buffer is kept for a later segment of the same size.
  bool freeSegmentInPool(uint64_t index);
  // Gives the segment a buffer of its size, a kept one when there is one. False when memory
  // runs out.
  bool provideBuffer(Segment* segment);
  // The segment at index, or null.
  Segment* segmentAt(uint64_t index);
  void clear();
  uint64_t count();

 private:
  EngineMutex lock_;
  std::vector<std::unique_ptr<Segment>> segments_;
  // Buffers of freed segments. Touching new memory for every segment cost more than the
  // copy into it, and page faults of several threads wait on each other.
  std::vector<std::pair<SegmentBuffer, uint64_t>> spareBuffers_;
};

}  // namespace dle
