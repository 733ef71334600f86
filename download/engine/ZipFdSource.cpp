#include "ZipFdSource.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dle {

ZipFdSource::ZipFdSource(int fd) : fd_(fd) {
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size > 0) size_ = static_cast<uint64_t>(info.st_size);
}

bool ZipFdSource::readAt(uint64_t offset, void* buffer, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  char* out = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace dle
