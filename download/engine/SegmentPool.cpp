/*
 * Owns a download's segments by index and recycles their buffers. The slots come either from
 * resize, when the count is known, or from createNextSegmentInPool, which doubles the pool as
 * needed. Freeing a segment moves its buffer to a spare list that provideBuffer draws on. One lock
 * guards slots and spares, but not the use of the Segment pointers handed out: these must not be
 * used once their slot is freed or refilled, or the pool is resized or cleared.
 */
#include "SegmentPool.h"

#include <new>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "SegmentPool";
// Doubling stops here: a single-stream download of this many chunks is refused.
constexpr uint64_t kMaxSegments = uint64_t{1} << 32;
// Buffers kept for reuse at most; downloads keep about three segments a thread in memory.
constexpr size_t kMaxSpareBuffers = 32;
}  // namespace

SegmentPool::SegmentPool() { lock_.initialize(); }

SegmentPool::~SegmentPool() {
  clear();
  lock_.destroy();
}

bool SegmentPool::resize(uint64_t count) {
  EngineLock hold(lock_);
  // Existing segments are dropped first, so each slot starts out null; on failure the pool is left
  // empty.
  segments_.clear();
  try {
    segments_.resize(count);
  } catch (const std::exception&) {
    segments_.clear();
    EngineLog(40, kTag, "failed to allocate memory of size (%d) in the segment Pool",
              static_cast<int>(count));
    return false;
  }
  return true;
}

Segment* SegmentPool::createAndGetSegmentFromPool(uint64_t index) {
  EngineLock hold(lock_);
  if (index >= segments_.size()) {
    EngineLog(40, kTag, "createAndGetSegmentFromPool : index (%d) out of bound (%d)",
              static_cast<int>(index), static_cast<int>(segments_.size()));
    return nullptr;
  }
  // Replaces any segment already in the slot. When memory runs out, nothrow makes the slot and the
  // result null.
  segments_[index].reset(new (std::nothrow) Segment());
  return segments_[index].get();
}

Segment* SegmentPool::createNextSegmentInPool(uint64_t index) {
  EngineLock hold(lock_);
  if (index >= segments_.size()) {
    // One doubling must be enough: with 4 slots, index 4 to 7 grows the pool to 8, while index 8
    // is refused. An empty pool accepts only index 0.
    const uint64_t count = segments_.empty() ? 1 : segments_.size() * 2;
    if (index >= count || count > kMaxSegments) {
      EngineLog(40, kTag, "%s", "too big index for a basic pool");
      return nullptr;
    }
    try {
      segments_.resize(count);
    } catch (const std::exception&) {
      EngineLog(40, kTag, "%s", "too big index for a basic pool");
      return nullptr;
    }
  }
  segments_[index].reset(new (std::nothrow) Segment());
  return segments_[index].get();
}

bool SegmentPool::freeSegmentInPool(uint64_t index) {
  EngineLock hold(lock_);
  if (index >= segments_.size()) {
    EngineLog(40, kTag, "freeSegmentInPool : index (%d) out of bound (%d)",
              static_cast<int>(index), static_cast<int>(segments_.size()));
    return false;
  }
  Segment* segment = segments_[index].get();
  if (segment != nullptr && spareBuffers_.size() < kMaxSpareBuffers) {
    // Read before takeBuffer, which resets the segment's buffer size to 0.
    const uint64_t size = segment->bufferSize();
    SegmentBuffer buffer = segment->takeBuffer();
    if (buffer) spareBuffers_.emplace_back(std::move(buffer), size);
  }
  // A buffer not moved to the spare list, because that is full, is freed here with its segment.
  segments_[index].reset();
  return true;
}

bool SegmentPool::provideBuffer(Segment* segment) {
  if (segment->buffer() != nullptr) return true;
  {
    EngineLock hold(lock_);
    for (auto spare = spareBuffers_.begin(); spare != spareBuffers_.end(); ++spare) {
      // Only an exact size match is reused, and the buffer still holds the bytes of its earlier
      // segment.
      if (spare->second == segment->size()) {
        segment->adoptBuffer(std::move(spare->first), spare->second);
        spareBuffers_.erase(spare);
        return true;
      }
    }
  }
  // Allocated after the lock is released, so a large allocation does not hold up other threads.
  return segment->allocateBuffer();
}

Segment* SegmentPool::segmentAt(uint64_t index) {
  EngineLock hold(lock_);
  return index < segments_.size() ? segments_[index].get() : nullptr;
}

void SegmentPool::clear() {
  EngineLock hold(lock_);
  segments_.clear();
  segments_.shrink_to_fit();
  spareBuffers_.clear();
}

uint64_t SegmentPool::count() {
  EngineLock hold(lock_);
  return segments_.size();
}

}  // namespace dle
