/*
 * Serves reads from the caller's bytes and refuses any range beyond them by subtracting, so that
 * no sum can overflow.
 */
#include "ZipMemorySource.h"

#include <cstring>

namespace dle {

ZipMemorySource::ZipMemorySource(const void* data, size_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(size) {}

bool ZipMemorySource::readAt(uint64_t offset, void* buffer, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  if (n > 0) std::memcpy(buffer, data_ + offset, n);
  return true;
}

}  // namespace dle
