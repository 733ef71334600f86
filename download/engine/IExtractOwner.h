#pragma once

#include <cstdint>
#include <string>

namespace quenta {
class Logger;
}

namespace dle {

// What overlapped extraction needs from the download that owns it.
class IExtractOwner {
 public:
  virtual ~IExtractOwner() = default;
  virtual std::string extractionFolder() const = 0;
  virtual uint64_t archiveSize() const = 0;
  // The download's own segment size: the segment indexes announced are counted in it.
  virtual uint32_t segmentSize() const = 0;
  // 0 plain entries, 1 LZMA2 entries.
  virtual int32_t entryMode() const = 0;
  // Null: no lines.
  virtual quenta::Logger* logger() const = 0;
};

}  // namespace dle
