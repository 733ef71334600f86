#pragma once

#include <string>

#include "ZipByteSource.h"

namespace dle {

// An archive held in memory (not owned: the bytes must outlive the source).
class ZipMemorySource : public ZipByteSource {
 public:
  ZipMemorySource(const void* data, size_t size);
  uint64_t size() const override { return size_; }
  bool readAt(uint64_t offset, void* buffer, size_t n) const override;

 private:
  const unsigned char* data_;
  size_t size_;
};

}  // namespace dle
