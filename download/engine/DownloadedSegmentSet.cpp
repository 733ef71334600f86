/*
 * Keeps the indexes as the keys of a map under one lock, so inserting the same index twice changes
 * nothing.
 */
#include "DownloadedSegmentSet.h"

namespace dle {

void DownloadedSegmentSet::insert(int32_t index) {
  quenta::ScopedLock hold(lock_);
  segments_[index] = true;
}

bool DownloadedSegmentSet::contains(int32_t index) {
  quenta::ScopedLock hold(lock_);
  return segments_.count(index) != 0;
}

void DownloadedSegmentSet::clear() {
  quenta::ScopedLock hold(lock_);
  segments_.clear();
}

}  // namespace dle
