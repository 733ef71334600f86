/*
 * Parses an AppleDouble file into name and value pairs and writes them to another file as extended
 * attributes. read loads the whole file into memory, walks the entry table and, behind the Finder
 * Info, a nested attribute table; offsets and lengths taken from the file are checked before use.
 * It fills attributes_, which apply then sets one by one, so read must succeed first.
 */
#include "AppleDoubleFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "LogCallback.h"

namespace dle {
namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kResourceFork = 2;
constexpr uint32_t kFinderInfo = 9;
constexpr size_t kFinderInfoSize = 32;
constexpr uint32_t kAttributesMagic = 0x41545452;  // "ATTR"
constexpr size_t kAttributesHeader = 36;
constexpr uint64_t kMaxFile = 64ull << 20;  // larger than any attribute set the file systems keep

uint32_t Be16(const unsigned char* p) { return static_cast<uint32_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// Compares by subtraction so that offset + length is never formed and cannot overflow. With size
// 100, offset 90 allows length 10 but not 11.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

// Earlier results are cleared first, but after false attributes_ may hold the parts read before
// the bad one, so callers must check the result.
bool AppleDoubleFile::read(int fd, std::string& why) {
  attributes_.clear();
  struct stat info;
  if (fstat(fd, &info) != 0) return why = std::string("cannot stat: ") + strerror(errno), false;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxFile) return why = "too large", false;
  std::string bytes(size, '\0');
  for (uint64_t at = 0; at < size;) {
    const ssize_t got = pread(fd, &bytes[at], size - at, static_cast<off_t>(at));
    // A read of zero bytes, as when the file shrank after fstat, fails too; otherwise the loop
    // would not end.
    if (got <= 0) return why = "cannot read", false;
    at += static_cast<uint64_t>(got);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (size < 26 || Be32(p) != kMagic || Be32(p + 4) != 0x00020000) return why = "no AppleDouble header", false;
  const uint32_t count = Be16(p + 24);
  if (!Inside(26, uint64_t{count} * 12, size)) return why = "its entry table is cut", false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 26 + i * 12;
    const uint32_t id = Be32(e), offset = Be32(e + 4), length = Be32(e + 8);
    if (!Inside(offset, length, size)) return why = "an entry passes the end of the file", false;
    if (id == kResourceFork && length > 0) {
      attributes_.emplace_back("com.apple.ResourceFork", bytes.substr(offset, length));
    } else if (id == kFinderInfo) {
      if (length < kFinderInfoSize) return why = "a short Finder Info", false;
      const std::string finder = bytes.substr(offset, kFinderInfoSize);
      // An all-zero Finder Info carries nothing and is left out, as is an empty resource fork.
      if (finder != std::string(kFinderInfoSize, '\0')) attributes_.emplace_back("com.apple.FinderInfo", finder);
      // The extended attributes follow the Finder Info (after two bytes of padding in some writers).
      uint64_t header = offset + kFinderInfoSize;
      // The length test, at least 70 bytes, keeps both magic reads inside the entry.
      if (length >= kFinderInfoSize + 2 + kAttributesHeader && Be32(p + header) != kAttributesMagic &&
          Be32(p + header + 2) == kAttributesMagic)
        header += 2;
      const uint64_t end = uint64_t{offset} + length;
      // A Finder Info with no attribute table behind it is valid, so parsing goes on with the next
      // entry.
      if (end - header < kAttributesHeader || Be32(p + header) != kAttributesMagic) continue;
      const uint32_t attributeCount = Be16(p + header + 34);
      uint64_t at = header + kAttributesHeader;
      for (uint32_t a = 0; a < attributeCount; ++a) {
        if (!Inside(at, 11, end)) return why = "an attribute entry is cut", false;
        const uint32_t valueOffset = Be32(p + at), valueLength = Be32(p + at + 4);
        const uint32_t nameLength = p[at + 10];
        // nameLength counts the closing zero byte, which must be present; a length of 1 is an
        // empty name and is refused below.
        if (!Inside(at + 11, nameLength, end) || nameLength == 0 || p[at + 11 + nameLength - 1] != '\0')
          return why = "an attribute name is cut", false;
        std::string name(reinterpret_cast<const char*>(p + at + 11), nameLength - 1);
        if (name.empty() || name.find('\0') != std::string::npos) return why = "a bad attribute name", false;
        // Value offsets count from the start of the file, not from the attribute header, so the
        // bound is the file size and not the end of this entry.
        if (!Inside(valueOffset, valueLength, size)) return why = "an attribute value passes the end", false;
        attributes_.emplace_back(name, bytes.substr(valueOffset, valueLength));
        // Entries start at multiples of four: one at 120 with nameLength 6 ends at 137, so the
        // next is at 140.
        at = (at + 11 + nameLength + 3) & ~uint64_t{3};
      }
    }
  }
  return true;
}

bool AppleDoubleFile::apply(int fd, quenta::Logger* logger, const char* tag, std::string& why) const {
  for (const auto& attribute : attributes_) {
    if (attribute.first == "com.apple.acl.text") continue;  // no access lists here
    const std::string name = "user." + attribute.first;
    // Flag 0 creates or replaces, so when a name occurs twice the later value stays.
    if (fsetxattr(fd, name.c_str(), attribute.second.data(), attribute.second.size(), 0) == 0) continue;
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == E2BIG || error == ENOSPC || error == ERANGE || error == ENOTSUP || error == EOPNOTSUPP) {
      quenta::LibLog(logger, 40, tag, "Skipped the attribute %s (%zu bytes): %s", name.c_str(),
                     attribute.second.size(), strerror(error));
      continue;
    }
    why = "cannot set " + name + ": " + strerror(error);
    return false;
  }
  return true;
}

}  // namespace dle
