/*
 * Finds and checks the directory of a ZIP archive and turns it into one record per entry. locate()
 * reads the end record, and the ZIP64 one if present, to learn the entry count and where the
 * directory lies; readCentralHeaders() depends on those values and fills entries_. The extent of
 * each entry is then either read from its local header or taken as the smallest possible, and
 * checkOverlap() compares neighbours. Failures in read() go through fail(), so a failed read
 * leaves a reason and no entries.
 */
#include "ZipCentralDirectory.h"

#include <algorithm>
#include <cstring>

#include "ZipEntryNames.h"

namespace dle {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kLocatorSize = 20;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kMaxComment = 0xFFFF;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // Widening before the shift matters: a top byte of 0x80 or more, shifted by 24 as an int, would
  // run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Sum without wrapping: false when it would pass 2^64.
bool Add(uint64_t a, uint64_t b, uint64_t& out) {
  if (a > UINT64_MAX - b) return false;
  out = a + b;
  return true;
}

}  // namespace

bool ZipCentralDirectory::fail(const std::string& why) {
  error_ = why;
  entries_.clear();
  localRecordsChecked_ = false;
  return false;
}

bool ZipCentralDirectory::read(const ZipByteSource& source, bool localHeaders) {
  if (!locate(source) || !readCentralHeaders(source)) return false;
  // The flag becomes true only after both the local headers and the overlap test have passed.
  if (localHeaders) return localRecordsChecked_ = readLocalHeaders(source) && checkOverlap();
  for (ZipEntryRecord& e : entries_) {
    // The local extra field is not known yet: the smallest record the entry can have.
    if (!Add(e.localHeaderOffset, kLocalSize + e.storedNameLength, e.dataOffset) ||
        !Add(e.dataOffset, e.compressedSize, e.recordEnd))
      return fail("an entry's data passes the end of the archive");
  }
  return checkOverlap();
}

bool ZipCentralDirectory::locate(const ZipByteSource& source) {
  entries_.clear();
  error_.clear();
  zip64_ = false;
  localRecordsChecked_ = false;
  return readEnd(source);
}

// The caller sets nextRecordOffset first, as the limit the record may not pass. Sizes come from
// the central header; the name and extra lengths are read here because the local ones may differ.
// A false result sets no error text.
bool ZipCentralDirectory::checkLocalRecord(const ZipByteSource& source, ZipEntryRecord& e) {
  unsigned char h[kLocalSize];
  if (!source.readAt(e.localHeaderOffset, h, sizeof h) || Le32(h) != kLocalSignature) return false;
  uint64_t end = 0;
  e.localExtraLength = Le16(h + 28);
  if (!Add(e.localHeaderOffset, kLocalSize + Le16(h + 26) + e.localExtraLength, e.dataOffset) ||
      !Add(e.dataOffset, e.compressedSize, end))
    return false;
  if ((e.flags & 0x8) != 0) {
    // A data descriptor follows, with or without its signature; ZIP64 ones hold 8-byte sizes.
    unsigned char signature[4];
    const bool signed_ = end + 4 <= e.nextRecordOffset && source.readAt(end, signature, 4) &&
                         Le32(signature) == kDescriptorSignature;
    const bool wide = e.compressedSize >= 0xFFFFFFFF || e.uncompressedSize >= 0xFFFFFFFF;
    // The descriptor is a 4-byte CRC and two sizes: 4 + 4 + 4 = 12 bytes, or 4 + 8 + 8 = 20 when
    // wide, plus 4 for a signature.
    end += (signed_ ? 4 : 0) + (wide ? 20 : 12);
  }
  e.recordEnd = end;
  return end <= e.nextRecordOffset;
}

bool ZipCentralDirectory::readEnd(const ZipByteSource& source) {
  const uint64_t size = source.size();
  if (size < kEndSize) return fail("too small for an end record");
  // The end record is the last one whose comment reaches exactly the end of the archive.
  const uint64_t span = std::min<uint64_t>(size, kEndSize + kMaxComment);
  std::vector<unsigned char> tail(span);
  if (!source.readAt(size - span, tail.data(), span)) return fail("cannot read the end record");
  uint64_t endPos = UINT64_MAX;
  // Counts down from span - 22 to 0. In a 100-byte archive without a comment the record is at 78,
  // since 78 + 22 + 0 = 100; a 10-byte comment puts it at 68. Signature bytes whose comment length
  // does not fit are passed over.
  for (uint64_t i = span - kEndSize + 1; i-- > 0;) {
    const unsigned char* p = tail.data() + i;
    if (Le32(p) == kEndSignature && i + kEndSize + Le16(p + 20) == span) {
      endPos = size - span + i;
      break;
    }
  }
  if (endPos == UINT64_MAX) return fail("no end record");
  const unsigned char* end = tail.data() + (endPos - (size - span));
  const uint16_t disk = Le16(end + 4), centralDisk = Le16(end + 6);
  if ((disk != 0 && disk != 0xFFFF) || (centralDisk != 0 && centralDisk != 0xFFFF) ||
      Le16(end + 8) != Le16(end + 10))
    return fail("a multi-disk archive");
  count_ = Le16(end + 10);
  centralSize_ = Le32(end + 12);
  centralOffset_ = Le32(end + 16);
  centralEnd_ = endPos;

  if (endPos >= kLocatorSize) {
    unsigned char locator[kLocatorSize];
    if (!source.readAt(endPos - kLocatorSize, locator, sizeof locator))
      return fail("cannot read the ZIP64 locator");
    if (Le32(locator) == kZip64LocatorSignature) {
      zip64_ = true;
      const uint64_t recordPos = Le64(locator + 8);
      if (Le32(locator + 4) != 0 || Le32(locator + 16) > 1) return fail("a multi-disk archive");
      unsigned char record[kZip64EndSize];
      if (recordPos > endPos || !source.readAt(recordPos, record, sizeof record) ||
          Le32(record) != kZip64EndSignature)
        return fail("no ZIP64 end record where its locator says");
      uint64_t recordEnd = 0;
      // The size at record + 4 leaves out the 12 bytes of signature and size field. A record at
      // 1000 with size 44 ends at 1056, where the locator must start, and the end record follows
      // at 1076. A larger size is accepted.
      if (!Add(recordPos, 12, recordEnd) || !Add(recordEnd, Le64(record + 4), recordEnd) ||
          recordEnd != endPos - kLocatorSize || Le64(record + 4) < kZip64EndSize - 12)
        return fail("the ZIP64 end record does not end at its locator");
      if (Le32(record + 16) != 0 || Le32(record + 20) != 0 || Le64(record + 24) != Le64(record + 32))
        return fail("a multi-disk archive");
      // These replace the 32-bit values even where those were not all ones, and the directory must
      // now end at this record.
      count_ = Le64(record + 32);
      centralSize_ = Le64(record + 40);
      centralOffset_ = Le64(record + 48);
      centralEnd_ = recordPos;
    }
  }
  // All ones in the disk numbers leave them to the ZIP64 record, which has said one disk above.
  if (!zip64_ && (disk != 0 || centralDisk != 0)) return fail("a multi-disk archive");
  uint64_t directoryEnd = 0;
  // The exact match also refuses an archive that had bytes put in front without its offsets being
  // adjusted.
  if (!Add(centralOffset_, centralSize_, directoryEnd) || directoryEnd != centralEnd_)
    return fail("the central directory does not end where the end record starts");
  // Bounds the reserve() in readCentralHeaders by the directory's size: 92 bytes hold at most 2
  // headers of 46.
  if (count_ > centralSize_ / kCentralSize) return fail("more entries than the directory can hold");
  return true;
}

bool ZipCentralDirectory::readCentralHeaders(const ZipByteSource& source) {
  std::vector<unsigned char> directory(centralSize_);
  if (centralSize_ > 0 && !source.readAt(centralOffset_, directory.data(), directory.size()))
    return fail("cannot read the central directory");
  entries_.reserve(count_);
  uint64_t pos = 0;
  for (uint64_t index = 0; index < count_; ++index) {
    // pos never passes centralSize_, as each length is checked before it is added, so the
    // subtraction cannot wrap.
    if (centralSize_ - pos < kCentralSize) return fail("a central header is cut");
    const unsigned char* h = directory.data() + pos;
    if (Le32(h) != kCentralSignature) return fail("a central header has no signature");
    const uint64_t nameLength = Le16(h + 28), extraLength = Le16(h + 30), commentLength = Le16(h + 32);
    const uint64_t length = kCentralSize + nameLength + extraLength + commentLength;
    if (centralSize_ - pos < length) return fail("a central header is cut");
    ZipEntryRecord e;
    e.versionMadeBy = Le16(h + 4);
    e.versionNeeded = Le16(h + 6);
    e.flags = Le16(h + 8);
    e.method = Le16(h + 10);
    e.dosDate = Le32(h + 12);
    e.crc = Le32(h + 16);
    e.compressedSize = Le32(h + 20);
    e.uncompressedSize = Le32(h + 24);
    e.internalAttributes = Le16(h + 36);
    e.externalAttributes = Le32(h + 38);
    // 0x81A40000 gives 0x81A4, which is octal 100644: a regular file with mode 0644.
    e.unixMode = e.externalAttributes >> 16;
    e.localHeaderOffset = Le32(h + 42);
    e.name = ZipEntryNames::ToUtf8(std::string(reinterpret_cast<const char*>(h + kCentralSize), nameLength),
                                   (e.flags & 0x800) != 0);
    // The length in the archive is kept because the conversion to UTF-8 can change that of name.
    e.storedNameLength = nameLength;
    e.comment.assign(reinterpret_cast<const char*>(h + kCentralSize + nameLength + extraLength),
                     commentLength);
    const uint32_t diskStart = Le16(h + 34);
    // The ZIP64 extra field holds, in this order, each field that is all ones above.
    const unsigned char* extra = h + kCentralSize + nameLength;
    for (uint64_t at = 0; at + 4 <= extraLength;) {
      const uint16_t id = Le16(extra + at);
      const uint64_t fieldLength = Le16(extra + at + 2);
      if (at + 4 + fieldLength > extraLength) return fail("an extra field is cut");
      if (id == 0x0001) {
        const unsigned char* f = extra + at + 4;
        uint64_t left = fieldLength;
        auto take = [&](uint64_t& field) {
          if (left < 8) return false;
          field = Le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        // Only fields that are all ones take 8 bytes. If just the offset is, its value is the
        // first 8 bytes of the field, so the order of the three tests must stay.
        if ((e.uncompressedSize == 0xFFFFFFFF && !take(e.uncompressedSize)) ||
            (e.compressedSize == 0xFFFFFFFF && !take(e.compressedSize)) ||
            (e.localHeaderOffset == 0xFFFFFFFF && !take(e.localHeaderOffset)))
          return fail("a ZIP64 extra field is too short");
      }
      at += 4 + fieldLength;
    }
    if (diskStart != 0 && diskStart != 0xFFFF) return fail("a multi-disk archive");
    e.centralHeaderOffset = centralOffset_ + pos;
    e.index = index;
    entries_.push_back(std::move(e));
    pos += length;
  }
  // Bytes left over mean that the directory holds more than the count announced.
  if (pos != centralSize_) return fail("the entry count does not match the central directory");
  return true;
}

bool ZipCentralDirectory::readLocalHeaders(const ZipByteSource& source) {
  for (ZipEntryRecord& e : entries_) {
    if (e.localHeaderOffset >= centralOffset_) return fail("an entry starts inside the central directory");
    // This is a loose limit for now; checkOverlap() narrows it to the next entry's start once the
    // order is known.
    e.nextRecordOffset = centralOffset_;
    if (!checkLocalRecord(source, e)) return fail("an entry's local record is missing or too long");
  }
  return true;
}

bool ZipCentralDirectory::checkOverlap() {
  std::vector<ZipEntryRecord*> byOffset;
  // Pointers are sorted so that entries_ keeps the directory's order.
  for (ZipEntryRecord& e : entries_) byOffset.push_back(&e);
  std::sort(byOffset.begin(), byOffset.end(), [](const ZipEntryRecord* a, const ZipEntryRecord* b) {
    return a->localHeaderOffset < b->localHeaderOffset;
  });
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const uint64_t next = i + 1 < byOffset.size() ? byOffset[i + 1]->localHeaderOffset : centralOffset_;
    // Gaps are allowed, and a record may end exactly where the next starts: one ending at 135
    // passes with next at 135 and fails with 120. Two entries at one offset fail too, since a
    // record is at least 30 bytes long.
    if (byOffset[i]->recordEnd > next) return fail("two records overlap");
    byOffset[i]->nextRecordOffset = next;
  }
  return true;
}

}  // namespace dle
