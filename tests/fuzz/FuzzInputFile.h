#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora_fuzz {

// One temporary file per process (in /dev/shm when it can) that holds the current input, for
// readers that take a path. It is rewritten in place for every input and removed at exit.
class FuzzInputFile {
 public:
  // The file at path() now holds exactly these bytes.
  static bool Write(const uint8_t* data, size_t size);
  static const std::string& path();
  // Open for reading and writing; -1 when the file could not be made.
  static int fd();
};

}  // namespace velmora_fuzz
