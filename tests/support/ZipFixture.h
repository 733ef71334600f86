#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora_test {

// One entry of a fixture archive. Every field lands in the archive as it stands, so a test can
// make any of them wrong on purpose after a helper filled them in.
struct ZipFixtureEntry {
  std::string name;
  std::string payload;  // the bytes stored in the archive after the local header
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t versionMadeBy = (3 << 8) | 30;  // Unix
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t externalAttributes = 0;
  std::string localExtra;
  std::string centralExtra;
  // ZIP64 extra fields: the local one holds both sizes (all ones in the local header), the central
  // one the fields of zip64Fields (all ones in the central header), as entries of 4 GiB and more,
  // or far into an archive, have them.
  static constexpr uint8_t kZip64Size = 1, kZip64CompressedSize = 2, kZip64Offset = 4;
  bool zip64 = false;
  uint8_t zip64Fields = kZip64Size | kZip64CompressedSize | kZip64Offset;
  int sameRecordAs = -1;  // >= 0: no local record of its own, it points at that entry's one
};

// Stored, deflated and LZMA2 entries, folders and links with their Unix modes.
ZipFixtureEntry StoredEntry(const std::string& name, const std::string& data, uint32_t mode = 0100644);
ZipFixtureEntry DeflateEntry(const std::string& name, const std::string& data, uint32_t mode = 0100644);
ZipFixtureEntry FolderEntry(const std::string& name, uint32_t mode = 040755);
ZipFixtureEntry LinkEntry(const std::string& name, const std::string& target);
// A stored entry holding the property byte and a raw LZMA2 stream; the local extra field is the
// decimal text of the decoded size.
ZipFixtureEntry Lzma2Entry(const std::string& name, const std::string& data,
                           uint32_t dictionarySize = 8u << 20, uint32_t mode = 0100644);
// The property byte and raw stream alone.
std::string Lzma2Payload(const std::string& data, uint32_t dictionarySize);

// The parts of an AppleDouble file ("._name").
struct AppleDoubleParts {
  std::string finderInfo;  // 32 bytes, or empty for none
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string resourceFork;
};
std::string AppleDouble(const AppleDoubleParts& parts);

// A whole archive. Damage it through the entries' fields or the options.
struct ZipFixture {
  std::vector<ZipFixtureEntry> entries;
  std::string prefix;             // bytes before the first record, offsets not moved
  bool zip64End = false;          // ZIP64 end record and locator even when not needed
  uint32_t locatorDisks = 1;      // the total number of disks the ZIP64 locator states
  uint16_t endDisk = 0;           // both disk numbers of the classic end record
  uint32_t zip64EndDisk = 0;      // both disk numbers of the ZIP64 end record
  int64_t countAdjust = 0;        // added to the entry count the end records state
  size_t dropCentralHeaders = 0;  // the last central headers left out (count unchanged)

  std::string build() const;
  bool write(const std::string& path) const;
};

uint32_t Crc32(const std::string& data);

}  // namespace velmora_test
