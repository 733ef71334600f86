#pragma once

// The disk images of the stand-in tool.
//
// An image file holds, in this order (all integers big-endian):
//   data region     the folder's entries (below), starting at offset 0
//   property list   XML: "VolumeName", "DataFormat", "EntryCount" and, when given,
//                   "ProductDetails" (the Base64 product description the installer reads)
//   trailer         the last 512 bytes, laid out like a UDIF trailer:
//                     0 "koly"   4 version (u32, 4)   8 trailer size (u32, 512)   12 flags (u32, 0)
//                    24 data-region offset (u64)       32 data-region length (u64)
//                   216 property-list offset (u64)    224 property-list length (u64)
//                   every other byte is zero.
//
// Data region:
//   "VLMDATA1" (8 bytes), entry count (u64), then the entries, each:
//     type (u8: 'd' folder, 'f' file, 'l' symbolic link)
//     mode (u16: permission bits, 0777 at most; set-id and sticky bits are never stored)
//     path length (u32) and path: relative, "/"-separated, no empty, "." or ".." part
//     content length (u64) and content: the file's bytes or the link's target
//   A folder comes before the entries inside it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace diskimage {

constexpr uint64_t kTrailerSize = 512;
constexpr uint64_t kMaxPlistSize = 16 * 1024 * 1024;
constexpr uint32_t kMaxPathLength = 4096;
constexpr uint32_t kMaxNameLength = 255;
constexpr uint64_t kMaxLinkTarget = 4096;

struct Entry {
  char type = 0;               // 'd', 'f' or 'l'
  uint32_t mode = 0;           // permission bits only
  std::string path;            // as stored; check it before use
  uint64_t contentOffset = 0;  // in the image file
  uint64_t contentSize = 0;
};

// Reads an image, checking every offset and length against the file before using it.
class ImageReader {
 public:
  ImageReader() = default;
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Opens the image and checks its trailer, its property list (a dictionary) and the header of
  // its data region.
  bool Open(const std::string& path, std::string* error);
  const platform::PlistValue& plist() const { return plist_; }
  uint64_t entryCount() const { return entryCount_; }

  // The next entry; false on a malformed entry (error set) or after the last one (error empty).
  bool Next(Entry* entry, std::string* error);
  // Bytes of the file within the data region.
  bool Read(uint64_t offset, void* buffer, size_t length) const;

 private:
  bool Within(uint64_t offset, uint64_t length) const;

  int fd_ = -1;
  platform::PlistValue plist_;
  uint64_t dataBegin_ = 0;
  uint64_t dataEnd_ = 0;
  uint64_t cursor_ = 0;
  uint64_t entryCount_ = 0;
  uint64_t entriesRead_ = 0;
};

struct CreateOptions {
  std::string sourceFolder;
  std::string imagePath;
  std::string volumeName;      // empty: the source folder's name
  std::string productDetails;  // empty: no key
  bool overwrite = false;
};

// Writes the image of a folder (through a temporary file renamed over the image path). Folders,
// regular files and symbolic links only; links are stored, never followed.
bool CreateImage(const CreateOptions& options, std::string* error);

// Splits a stored path into its parts; false for an empty or absolute path, an empty, "." or
// ".." part, a NUL byte, or a path or part beyond the length limits.
bool SplitEntryPath(const std::string& path, std::vector<std::string>* parts);

}  // namespace diskimage
