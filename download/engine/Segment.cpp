#include "Segment.h"

#include <new>

#include "EngineLog.h"

namespace dle {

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
  buffer_.reset(new (std::nothrow) char[size == 0 ? 1 : size]);
  if (!buffer_) {
    EngineLog(50, "Segment", "failed to allocate memory for segment buffer of size - %d",
              static_cast<int>(size));
    return false;
  }
  bufferSize_ = size;
  return true;
}

std::unique_ptr<char[]> Segment::takeBuffer() {
  bufferSize_ = 0;
  return std::move(buffer_);
}

void Segment::adoptBuffer(std::unique_ptr<char[]> buffer, uint64_t size) {
  if (buffer_ || !buffer) return;
  buffer_ = std::move(buffer);
  bufferSize_ = size;
}

}  // namespace dle
