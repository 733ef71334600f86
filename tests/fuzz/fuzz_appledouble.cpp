// An AppleDouble file ("._name") as the extraction reads it from a descriptor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AppleDoubleFile.h"
#include "FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!velmora_fuzz::FuzzInputFile::Write(data, size)) return 0;
  dle::AppleDoubleFile file;
  std::string why;
  file.read(velmora_fuzz::FuzzInputFile::fd(), why);
  return 0;
}
