/*
 * Reads and writes a small resume file with a fixed layout: an 18-byte tag, 21-byte counter slots
 * and a header block after the last slot. A slot's position follows from its index alone, so one
 * counter can be rewritten in place without touching the rest. A file is opened or created first,
 * and reads and writes fail while none is open. path_ outlives close(), which lets deleteMetaFile
 * and reset work on a closed file.
 */
#include "ZAMDFileManager.h"

#include <errno.h>
#include <stdio.h>

#include <cctype>
#include <cstring>
#include <limits>

#include "DownloadErrorCodes.h"
#include "EngineFileUtils.h"
#include "EngineLog.h"

namespace dle {
namespace {

const char kLogTag[] = "ZAMDFileManager";
const char kOpen[] = "<headers>";
const char kClose[] = "</headers>";
const char kStart[] = "@START@";
const char kEnd[] = "@END@";
const char kSeparator[] = "{|}";

// Text holding one of these would be split or cut wrongly when read back. A zero byte counts too,
// because readHeaders ends the block at the first one.
bool HoldsMarker(const std::string& text) {
  for (const char* marker : {kStart, kEnd, kSeparator, kClose}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return text.find('\0') != std::string::npos;
}

// Offsets past the largest file are refused rather than wrapped.
bool SlotOffset(uint64_t index, uint64_t& offset) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The limit leaves room for the whole slot, and testing by division keeps the product from
  // overflowing. Index 0 gives offset 18, index 1 gives 39 and index 2 gives 60.
  if (index > (kMax - ZAMDFileManager::kTagLength - ZAMDFileManager::kCounterLength) /
                  ZAMDFileManager::kCounterLength) {
    return false;
  }
  offset = ZAMDFileManager::kTagLength + ZAMDFileManager::kCounterLength * index;
  return true;
}

}  // namespace

ZAMDFileManager::~ZAMDFileManager() { close(); }

void ZAMDFileManager::copyWriterError() { lastError_ = file_.getLastError(); }

bool ZAMDFileManager::open(const std::string& path) {
  // An open file is kept whatever path is passed; switching files needs close() first.
  if (open_) return true;
  if (!file_.open(path)) {
    copyWriterError();
    EngineLog(50, kLogTag, "Failed to initialize the zamd file");
    return false;
  }
  open_ = true;
  path_ = path;
  return true;
}

void ZAMDFileManager::close() {
  if (!open_) return;
  file_.close();
  open_ = false;
}

bool ZAMDFileManager::create(const std::string& path) {
  // Without this, the open() below would return early and keep the old file.
  close();
  int64_t code = 0;
  if (!deleteFile(path, code) || !createEmptyFile(path, code, kFileMode)) {
    lastError_ = DownloadError();
    lastError_.kind = ErrorKind::kFileSystem;
    lastError_.extendedCode = code;
    lastError_.message = "Failed to create the meta file.";
    return false;
  }
  return open(path);
}

bool ZAMDFileManager::isValidMetaFile() {
  if (!open_) {
    EngineLog(40, kLogTag, "ZAMDFileManager: unintialized. Invalid params");
    return false;
  }
  char tag[kTagLength] = {};
  size_t got = 0;
  if (!file_.readAt(0, tag, kTagLength, &got)) {
    copyWriterError();
    return false;
  }
  size_t end = 0;
  // The cast matters: isspace is undefined for a negative char.
  while (end < got && tag[end] != '\0' && !std::isspace(static_cast<unsigned char>(tag[end]))) {
    ++end;
  }
  return std::string(tag, end) == kTag;
}

bool ZAMDFileManager::writeZAMDMetaInfoString() {
  if (!open_) {
    EngineLog(40, kLogTag, "writeZAMDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  // The line is 19 bytes long, so its line feed lands on byte 18, the first of slot 0. Write it
  // before counter 0, which then overwrites that byte; until then the slot reads as 0.
  const std::string line = std::string(kTag) + "\n";
  if (!file_.writeAt(0, line.data(), static_cast<uint32_t>(line.size()))) {
    copyWriterError();
    return false;
  }
  return true;
}

std::string ZAMDFileManager::formatCounter(uint64_t value) {
  // One byte more than the slot, for the zero that snprintf adds. 1500 becomes 16 spaces, the four
  // digits and a line feed; the largest 64-bit value has exactly 20 digits and still fits.
  char text[kCounterLength + 1];
  snprintf(text, sizeof(text), "%20llu\n", static_cast<unsigned long long>(value));
  return std::string(text, kCounterLength);
}

bool ZAMDFileManager::writeSegmentCounter(uint64_t segmentIndex, uint64_t value) {
  if (!open_) {
    EngineLog(30, kLogTag, "ZAMDFileManager: unintialized. Invalid params");
    return false;
  }
  uint64_t offset = 0;
  if (!SlotOffset(segmentIndex, offset)) return false;
  const std::string slot = formatCounter(value);
  return file_.writeAt(offset, slot.data(), static_cast<uint32_t>(slot.size()));
}

bool ZAMDFileManager::readSegmentCounter(uint64_t segmentIndex, uint64_t& value) {
  if (!open_) {
    EngineLog(40, kLogTag, "zamd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  // Stays 0 with a true result when the slot holds no number; false is kept for a slot that cannot
  // be addressed or read.
  value = 0;
  uint64_t offset = 0;
  if (!SlotOffset(segmentIndex, offset)) return false;
  char slot[kCounterLength] = {};
  if (!file_.readAt(offset, slot, kCounterLength)) {
    copyWriterError();
    return false;
  }
  // A slot never written is zero bytes: the segment has nothing on disk yet.
  size_t at = 0;
  while (at < kCounterLength && slot[at] == ' ') ++at;
  uint64_t number = 0;
  size_t digits = 0;
  for (; at < kCounterLength && slot[at] >= '0' && slot[at] <= '9'; ++at, ++digits) {
    const uint64_t digit = static_cast<uint64_t>(slot[at] - '0');
    // A number past 64 bits, such as twenty nines, is given up and the counter reads as 0. The
    // test comes before the multiplication, which would wrap.
    if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) return true;
    number = number * 10 + digit;
  }
  if (digits > 0) value = number;
  return true;
}

bool ZAMDFileManager::buildHeaders(const std::map<std::string, std::string>& headers,
                                   std::string& block) {
  block = kOpen;
  for (const auto& entry : headers) {
    if (HoldsMarker(entry.first) || HoldsMarker(entry.second)) return false;
    block += kStart + entry.first + kSeparator + entry.second + kEnd;
  }
  block += kClose;
  return true;
}

bool ZAMDFileManager::writeHeaders(const std::map<std::string, std::string>& headers,
                                   uint64_t wholeSegments) {
  if (!open_) {
    EngineLog(40, kLogTag, "writeZAMDMetaInfoString: unintialized.");
    return false;
  }
  std::string block;
  uint64_t offset = 0;
  if (!buildHeaders(headers, block)) {
    lastError_ = DownloadError();
    lastError_.kind = ErrorKind::kFileSystem;
    lastError_.extendedCode = EINVAL;
    lastError_.message = "A header value holds a marker of the meta file.";
    EngineLog(40, kLogTag, "%s", lastError_.message.c_str());
    return false;
  }
  // With wholeSegments 3 the slots are 0 to 3 and the block starts where slot 4 would, at 18 + 4 *
  // 21 = 102. The first test keeps the + 1 from wrapping round to slot 0.
  if (wholeSegments == std::numeric_limits<uint64_t>::max() ||
      !SlotOffset(wholeSegments + 1, offset) ||
      block.size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  if (!file_.writeAt(offset, block.data(), static_cast<uint32_t>(block.size()))) {
    copyWriterError();
    return false;
  }
  return true;
}

bool ZAMDFileManager::readHeaders(std::map<std::string, std::string>& headers) {
  if (!open_) {
    EngineLog(40, kLogTag, "zamd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  std::string all;
  uint64_t length = 0;
  if (!file_.readToEnd(all, length, 0)) {
    copyWriterError();
    return false;
  }
  std::string text;
  // The tag and the counters hold no '<', so the first one opens the block.
  const size_t first = all.find('<');
  if (first != std::string::npos) {
    const size_t zero = all.find('\0', first);
    text = all.substr(first, zero == std::string::npos ? std::string::npos : zero - first);
  }
  return parseHeaders(text, headers);
}

bool ZAMDFileManager::parseHeaders(const std::string& text,
                                   std::map<std::string, std::string>& headers) {
  const size_t open = text.find(kOpen);
  const size_t close = text.find(kClose);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    EngineLog(40, kLogTag, "header xml is malformed.");
    return false;
  }
  const std::string body = text.substr(open + strlen(kOpen), close - open - strlen(kOpen));
  size_t at = 0;
  for (;;) {
    const size_t start = body.find(kStart, at);
    const size_t end = body.find(kEnd, at);
    // An incomplete item ends the scan; the items read before it are kept and the result is still
    // true.
    if (start == std::string::npos || end == std::string::npos || end < start) break;
    const std::string item = body.substr(start + strlen(kStart), end - start - strlen(kStart));
    const size_t separator = item.find(kSeparator);
    // An item without a separator is skipped, and a repeated key keeps its last value. Other
    // entries already in the caller's map stay.
    if (separator != std::string::npos) {
      headers[item.substr(0, separator)] = item.substr(separator + strlen(kSeparator));
    }
    at = end + strlen(kEnd);
  }
  return true;
}

bool ZAMDFileManager::deleteMetaFile() {
  close();
  // path_ is set by a successful open(), so an empty one means there is no file to delete.
  if (path_.empty()) return true;
  int64_t code = 0;
  if (deleteFile(path_, code)) return true;
  lastError_ = DownloadError();
  lastError_.kind = ErrorKind::kFileSystem;
  lastError_.extendedCode = code;
  lastError_.message = "Failed to delete the file meta file.";
  return false;
}

bool ZAMDFileManager::reset() {
  close();
  if (!deleteMetaFile()) return false;
  int64_t code = 0;
  if (!createEmptyFile(path_, code, kFileMode)) {
    lastError_ = DownloadError();
    lastError_.kind = ErrorKind::kFileSystem;
    lastError_.extendedCode = code;
    return false;
  }
  return open(path_);
}

}  // namespace dle
