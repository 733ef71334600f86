#pragma once

#include "ZipByteSource.h"

namespace dle {

// An archive read through a descriptor the caller owns; its size is taken once, at construction.
class ZipFdSource : public ZipByteSource {
 public:
  explicit ZipFdSource(int fd);
  uint64_t size() const override { return size_; }
  bool readAt(uint64_t offset, void* buffer, size_t n) const override;

 private:
  int fd_;
  uint64_t size_ = 0;
};

}  // namespace dle
