#include "ZipFdSource.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace dle {

ZipFdSource::ZipFdSource(int fd, size_t readAhead) : fd_(fd) {
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size > 0) size_ = static_cast<uint64_t>(info.st_size);
  // No window larger than the archive: a small one is read whole once.
  readAhead_ = static_cast<size_t>(std::min<uint64_t>(readAhead, size_));
  if (readAhead_ > 0) window_.reset(new char[readAhead_]);
}

ZipFdSource::~ZipFdSource() = default;

bool ZipFdSource::readFully(uint64_t offset, char* out, size_t n) const {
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

bool ZipFdSource::readAt(uint64_t offset, void* buffer, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  char* out = static_cast<char*>(buffer);
  // Large reads (a big entry's data) go straight to the caller: copying them twice costs more
  // than the window saves.
  if (readAhead_ == 0 || n >= readAhead_ / 4) return readFully(offset, out, n);
  if (offset < windowStart_ || offset + n > windowStart_ + windowLength_) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(readAhead_, size_ - offset));
    windowLength_ = 0;
    if (!readFully(offset, window_.get(), length)) return false;
    windowStart_ = offset;
    windowLength_ = length;
  }
  if (n > 0) std::memcpy(out, window_.get() + (offset - windowStart_), n);
  return true;
}

}  // namespace dle
