#pragma once

#include <memory>

#include "ZipByteSource.h"

namespace dle {

// An archive read through a descriptor the caller owns; its size is taken once, at construction.
// With readAhead, small reads are served from a window of that many bytes read in one go: an
// archive of many small entries costs a read per window instead of two per entry. Only for a file
// that no longer changes (a window could hold bytes older than the file's), and for one thread.
class ZipFdSource : public ZipByteSource {
 public:
  explicit ZipFdSource(int fd, size_t readAhead = 0);
  ~ZipFdSource() override;
  uint64_t size() const override { return size_; }
  bool readAt(uint64_t offset, void* buffer, size_t n) const override;

 private:
  bool readFully(uint64_t offset, char* out, size_t n) const;

  int fd_;
  uint64_t size_ = 0;
  size_t readAhead_ = 0;
  std::unique_ptr<char[]> window_;
  mutable uint64_t windowStart_ = 0;
  mutable size_t windowLength_ = 0;
};

}  // namespace dle
