#include "SegmentPool.h"

#include <new>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "SegmentPool";
// Doubling stops here: a single-stream download of this many chunks is refused.
constexpr uint64_t kMaxSegments = uint64_t{1} << 32;
}  // namespace

SegmentPool::SegmentPool() { lock_.initialize(); }

SegmentPool::~SegmentPool() {
  clear();
  lock_.destroy();
}

bool SegmentPool::resize(uint64_t count) {
  EngineLock hold(lock_);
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
  segments_[index].reset(new (std::nothrow) Segment());
  return segments_[index].get();
}

Segment* SegmentPool::createNextSegmentInPool(uint64_t index) {
  EngineLock hold(lock_);
  if (index >= segments_.size()) {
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
  segments_[index].reset();
  return true;
}

Segment* SegmentPool::segmentAt(uint64_t index) {
  EngineLock hold(lock_);
  return index < segments_.size() ? segments_[index].get() : nullptr;
}

void SegmentPool::clear() {
  EngineLock hold(lock_);
  segments_.clear();
  segments_.shrink_to_fit();
}

uint64_t SegmentPool::count() {
  EngineLock hold(lock_);
  return segments_.size();
}

}  // namespace dle
