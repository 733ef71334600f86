#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZipByteSource.h"

namespace dle {

// One entry as the central directory and its local header describe it.
struct ZipEntryRecord {
  std::string name;  // in UTF-8 (ZipEntryNames::ToUtf8), NUL bytes included
  uint64_t storedNameLength = 0;  // the name's length in the archive's headers
  std::string comment;
  uint64_t versionMadeBy = 0;
  uint64_t versionNeeded = 0;
  uint64_t flags = 0;
  uint64_t method = 0;
  uint64_t dosDate = 0;
  uint64_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t internalAttributes = 0;
  uint64_t externalAttributes = 0;
  uint64_t unixMode = 0;  // external attributes >> 16
  uint64_t localHeaderOffset = 0;
  uint64_t dataOffset = 0;  // first byte after the local header and its extra field
  uint64_t localExtraLength = 0;  // the local extra field ends at dataOffset
  uint64_t recordEnd = 0;   // first byte after the data (and its descriptor)
  // Where the next local record starts, or the central directory for the last one: every byte
  // the entry may need lies below it.
  uint64_t nextRecordOffset = 0;
  // The entry's saved position for UnzipHandler::goToFilePos (its central header and its number).
  uint64_t centralHeaderOffset = 0;
  uint64_t index = 0;
};

// Reads and checks the end record (and its ZIP64 locator and record) and every central header,
// and each entry's local header: the directory must end exactly where the end record (or the
// ZIP64 end record) starts, the count must match, and no record may overlap another or the
// central directory. Nothing else about the archive is trusted.
class ZipCentralDirectory {
 public:
  // localHeaders false reads the end records and the central directory only (an archive still
  // arriving): overlap is then judged from the central headers, and each entry's local header
  // is checked later with checkLocalRecord.
  bool read(const ZipByteSource& source, bool localHeaders = true);
  // The end records alone: the central directory's place and size.
  bool locate(const ZipByteSource& source);
  // Reads the entry's local header and checks that its data ends before the next record.
  static bool checkLocalRecord(const ZipByteSource& source, ZipEntryRecord& entry);

  const std::vector<ZipEntryRecord>& entries() const { return entries_; }
  // True after a read with localHeaders: every entry's local record was checked and its data
  // place filled in, so checkLocalRecord has nothing more to tell.
  bool localRecordsChecked() const { return localRecordsChecked_; }
  uint64_t centralDirectoryOffset() const { return centralOffset_; }
  uint64_t centralDirectorySize() const { return centralSize_; }
  bool zip64() const { return zip64_; }
  // Why read failed.
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why);
  bool readEnd(const ZipByteSource& source);
  bool readCentralHeaders(const ZipByteSource& source);
  bool readLocalHeaders(const ZipByteSource& source);
  bool checkOverlap();

  std::vector<ZipEntryRecord> entries_;
  uint64_t centralOffset_ = 0;
  uint64_t centralSize_ = 0;
  uint64_t centralEnd_ = 0;
  uint64_t count_ = 0;
  bool zip64_ = false;
  bool localRecordsChecked_ = false;
  std::string error_;
};

}  // namespace dle
