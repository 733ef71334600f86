#include "Segment.h"

#include <sys/mman.h>

#include <cstdlib>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr size_t kLargePage = size_t{2} << 20;

// Large segments are laid on 2 MiB boundaries and offered to the kernel for large pages:
// faulting a new buffer in 4 KiB at a time cost more processor time than all the copies into
// it, and a download goes through a few dozen of them.
char* NewSegmentBuffer(size_t size) {
  if (size < kLargePage) return static_cast<char*>(std::malloc(size));
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kLargePage, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only whole large pages: a partly used one would hold memory nothing writes.
  madvise(buffer, size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(buffer);
}
}  // namespace

void SegmentBufferFree::operator()(char* buffer) const { std::free(buffer); }

void Segment::setRange(uint64_t start, uint64_t size, uint64_t index) {
  start_ = start;
  index_ = index;
  setSize(size);
}

void Segment::setSize(uint64_t size) {
  size_ = size;
  end_ = size == 0 ? 0 : start_ + size - 1;
}

void Segment::clear() {
  downloaded_ = 0;
  reserved_ = false;
}

void Segment::release() {
  clear();
  buffer_.reset();
  bufferSize_ = 0;
}

bool Segment::allocateBuffer(uint64_t size) {
  if (buffer_) return true;
  if (size == 0) size = size_;
  buffer_.reset(NewSegmentBuffer(size == 0 ? 1 : static_cast<size_t>(size)));
  if (!buffer_) {
    EngineLog(50, "Segment", "failed to allocate memory for segment buffer of size - %d",
              static_cast<int>(size));
    return false;
  }
  bufferSize_ = size;
  return true;
}

SegmentBuffer Segment::takeBuffer() {
  bufferSize_ = 0;
  return std::move(buffer_);
}

void Segment::adoptBuffer(SegmentBuffer buffer, uint64_t size) {
  if (buffer_ || !buffer) return;
  buffer_ = std::move(buffer);
  bufferSize_ = size;
}

}  // namespace dle
