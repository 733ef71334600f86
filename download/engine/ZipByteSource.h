#pragma once

#include <cstddef>
#include <cstdint>

namespace dle {

// Random-access bytes of an archive: a file descriptor, or memory for fuzzing and tests.
class ZipByteSource {
 public:
  virtual ~ZipByteSource() = default;
  virtual uint64_t size() const = 0;
  // True only when all n bytes at offset were read.
  virtual bool readAt(uint64_t offset, void* buffer, size_t n) const = 0;
};

}  // namespace dle
