/*
 * Keeps one process-wide temporary file and replaces its bytes on each Write. The first call to
 * any of the three methods creates it through Instance(), and the same descriptor then serves
 * writers and readers until static destruction closes and unlinks it. Nothing here locks, so calls
 * must not overlap.
 */
#include "FuzzInputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_fuzz {
namespace {

struct Holder {
  std::string path;
  int fd = -1;
  // Memory first: the file is rewritten for every input, twenty times slower on a disk.
  Holder() {
    const char* temporary = getenv("TMPDIR");
    for (const char* folder : {"/dev/shm", temporary, "/tmp"}) {
      if (folder == nullptr || *folder == '\0') continue;
      std::string pattern = std::string(folder) + "/velmora-fuzz-XXXXXX";
      // mkstemp replaces the X's inside the string, so pattern becomes the real name only after
      // this call.
      fd = mkstemp(&pattern[0]);
      if (fd >= 0) {
        path = pattern;
        return;
      }
    }
  }
  ~Holder() {
    if (fd < 0) return;
    close(fd);
    unlink(path.c_str());
  }
};

Holder& Instance() {
  static Holder holder;
  return holder;
}

}  // namespace

bool FuzzInputFile::Write(const uint8_t* data, size_t size) {
  const int fd = Instance().fd;
  // Emptying first keeps the tail of a longer input out: 4 bytes after 10 leave a 4-byte file.
  // Empty input stops here and succeeds.
  if (fd < 0 || ftruncate(fd, 0) != 0) return false;
  for (size_t at = 0; at < size;) {
    // A short write is resumed: 3 of 8 bytes put makes the next call write 5 at offset 3.
    const ssize_t put = pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    if (put <= 0) return false;
    at += static_cast<size_t>(put);
  }
  return true;
}

const std::string& FuzzInputFile::path() { return Instance().path; }

int FuzzInputFile::fd() { return Instance().fd; }

}  // namespace velmora_fuzz
