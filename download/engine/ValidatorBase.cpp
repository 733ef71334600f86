/*
 * Keeps a map from segment index to hex digest and carries it between data files, XML documents
 * and the bytes being checked. createSignatureFile fills the map from a data file and passes on to
 * getValidationInfoXML, which writes it out. initialize fills it from a document instead;
 * isSegmentValid then compares one buffer with its stored digest, and isAssetValid runs a whole
 * file through isSegmentValid. Until the map is filled, both checks fail. The digests themselves
 * come from the derived class through digestHex and computeDigest. Indexes count from 0 in the map
 * and from 1 in the document.
 */
#include "ValidatorBase.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <memory>

#include "LogCallback.h"
#include "XMLParser.h"
#include "platform/RegularFile.h"
#include "platform/UniqueFd.h"

namespace dle {

namespace {

const char kTag[] = "Validator";
constexpr int kError = 50;

// A number of the document read the way atoi reads it (leading blanks, a sign, then digits up to
// the first other character; no digits reads as 0), but never wrapped: the sign is kept apart
// and the value saturates, so "-5" or twenty digits cannot turn into a plausible size.
struct DocumentNumber {
  bool negative = false;
  uint64_t value = 0;
};

DocumentNumber ReadDocumentNumber(const std::string& text) {
  DocumentNumber number;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
  // Below this bound another digit still fits, since ten times the value plus 9 stays under
  // UINT64_MAX. From the bound on, further digits are dropped: twenty nines stop at nineteen,
  // still far above the limits initialize sets for a segment size or number.
  constexpr uint64_t kSaturated = UINT64_MAX / 10 - 10;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (number.value < kSaturated)
      number.value = number.value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // "-0" counts as plain zero, so the callers' tests for zero deal with it and not their tests for
  // a negative number.
  number.negative = minus && number.value != 0;
  return number;
}

// Fills the buffer from the descriptor's current offset; fewer bytes only at the end of the file.
bool ReadChunk(int fd, unsigned char* buffer, size_t size, size_t* got) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = read(fd, buffer + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  *got = filled;
  return true;
}

using Descriptor = platform::UniqueFd;

}  // namespace

// The name is copied into a std::string, so it must not be null. It goes into the document's
// algorithm element; initialize does not read that element back.
ValidatorBase::ValidatorBase(int32_t algorithmKind, const char* algorithmName)
    : algorithmKind_(algorithmKind), algorithmName_(algorithmName) {}

ValidatorBase::~ValidatorBase() = default;

void ValidatorBase::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quenta::LibLogV(logger_, level, kTag, format, args);
  va_end(args);
}

bool ValidatorBase::createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                        uint32_t segmentSize) {
  // The data file is the caller's choice; a FIFO or device there is refused, not read.
  platform::RegularFileOptions options;
  options.followLinks = true;
  std::string error;
  Descriptor data(platform::OpenRegularFile(dataPath, options, &error));
  if (data.get() < 0) {
    log(kError, "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  if (segmentSize == 0) return false;
  if (segmentSize > kMaxSegmentSize) {
    log(kError, "Invalid segment size (%u) specified", segmentSize);
    return false;
  }
  segmentSize_ = segmentSize;
  // The document describes this file alone, whatever the validator held before.
  segmentDigests_.clear();
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[segmentSize]);
  bool ok = true;
  // With segments of 2097152 bytes, a file of 5000000 bytes gives two full chunks and one of
  // 805696, then an empty read ends the loop. A file that is an exact multiple ends with a full
  // last segment.
  for (uint64_t index = 0;; ++index) {
    size_t got = 0;
    if (!ReadChunk(data.get(), buffer.get(), segmentSize, &got)) {
      log(kError, "Data file could not be read at path %s", dataPath.c_str());
      return false;
    }
    if (got == 0) break;
    // The document numbers segments from 1, and initialize refuses numbers above UINT32_MAX, so
    // the highest index allowed here is UINT32_MAX - 1.
    if (index > UINT32_MAX - 1) {
      log(kError, "Data file at path %s has too many segments", dataPath.c_str());
      return false;
    }
    // Overwritten on each pass, so after the loop it holds the size of the final chunk.
    lastSegmentSize_ = static_cast<uint32_t>(got);
    std::string digest;
    if (digestHex(buffer.get(), static_cast<uint32_t>(got), digest)) {
      segmentDigests_[static_cast<uint32_t>(index)] = digest;
    } else {
      // The remaining segments are still digested, but the result is false and no document is
      // written.
      ok = false;
    }
  }
  return ok && getValidationInfoXML(outputPath);
}

// Reads the segment size first because the last segment's size is checked against it. Fields are
// stored as soon as they pass, so a failure further down leaves the earlier ones changed.
bool ValidatorBase::initialize(const std::string& path) {
  XMLParser parser;
  if (!parser.initWithXMLPath(path)) {
    log(kError, "Signature file could not be initialized");
    return false;
  }

  std::string text;
  if (!parser.stringValueForXQuery("//validationInfo/segmentSize", text)) {
    log(kError, "Segment size not specified");
    return false;
  }
  DocumentNumber number = ReadDocumentNumber(text);
  if (number.negative || number.value == 0 || number.value > kMaxSegmentSize) {
    // A zero size makes isAssetValid refuse every file until a valid size is set.
    segmentSize_ = 0;
    log(kError, "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  segmentSize_ = static_cast<uint32_t>(number.value);

  text.clear();
  if (!parser.stringValueForXQuery("//validationInfo/lastSegmentSize", text)) {
    log(kError, "Last segment size not specified");
    return false;
  }
  number = ReadDocumentNumber(text);
  if (number.negative || number.value == 0) {
    lastSegmentSize_ = 0;
    log(kError, "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  if (number.value > segmentSize_) {
    lastSegmentSize_ = 0;
    log(kError, "Last segment size is more than segment size");
    return false;
  }
  lastSegmentSize_ = static_cast<uint32_t>(number.value);

  text.clear();
  if (!parser.stringValueForXQuery("//validationInfo/segmentCount", text)) {
    log(kError, "Segment count not specified");
    return false;
  }
  number = ReadDocumentNumber(text);
  if (number.negative || number.value == 0) {
    log(kError, "Segment count is invalid");
    return false;
  }

  int count = 0;
  XMLNodeList segments = parser.getNodeListForXQuery("//validationInfo/segments/segment", &count);
  // The declared count must equal the number of segment elements found, which catches a document
  // whose list is cut short or padded.
  if (segments == nullptr || count <= 0 || static_cast<uint64_t>(count) != number.value) {
    log(kError, "Segment count mismatch in the validation information");
    return false;
  }

  for (int i = 0; i < count; ++i) {
    XMLNode node = parser.getNodeAtIndexFromNodeList(segments, i);
    const std::map<std::string, std::string> attributes = parser.getAttributeMapFromNode(node);
    const auto attribute = attributes.find("segmentNumber");
    if (attribute == attributes.end()) continue;
    const DocumentNumber segmentNumber = ReadDocumentNumber(attribute->second);
    if (segmentNumber.negative || segmentNumber.value > UINT32_MAX) {
      log(kError, "Invalid segment number (%s) specified", attribute->second.c_str());
      return false;
    }
    // Number 0 has no index: subtracting 1 would wrap and file the digest under UINT32_MAX. Such
    // an element is skipped without failing the load, as is one with no segmentNumber; text
    // without digits also reads as 0.
    if (segmentNumber.value == 0) continue;
    std::string digest;
    parser.getNodeXMLString(node, digest);  // an empty segment keeps an empty digest
    segmentDigests_[static_cast<uint32_t>(segmentNumber.value - 1)] = digest;
  }
  return true;
}

bool ValidatorBase::isSegmentValid(const void* data, uint32_t length, uint32_t segmentIndex) {
  const auto stored = segmentDigests_.find(segmentIndex);
  if (stored == segmentDigests_.end()) {
    log(kError, "SegmentID %lu is not present in validationXML MAP structure",
        static_cast<unsigned long>(segmentIndex));
    return false;
  }
  std::string computed;
  if (!digestHex(data, length, computed)) {
    log(kError,
        "Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)",
        static_cast<unsigned long>(segmentIndex));
    return false;
  }
  // The comparison is exact, letter case included, so the document's digests must be lower-case
  // hex like the computed ones.
  if (computed == stored->second) return true;
  log(kError,
      "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from "
      "ValidationXML = %s",
      static_cast<unsigned long>(segmentIndex), computed.c_str(), stored->second.c_str());
  return false;
}

uint64_t ValidatorBase::getExpectedFileSize() {
  if (segmentDigests_.empty()) return UINT64_MAX;
  // Three digests with a segment size of 2097152 and a last size of 805696 give 2 x 2097152 +
  // 805696 = 5000000. The cast makes the product 64 bits wide, as large files pass 4 GiB.
  return static_cast<uint64_t>(segmentSize_) * (segmentDigests_.size() - 1) + lastSegmentSize_;
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize_; }

bool ValidatorBase::isAssetValid(const std::string& path) {
  struct stat seen;
  // A path where nothing exists yet gives a plain false with no log line; the open below reports
  // failures on items that do exist.
  if (segmentSize_ == 0 || path.empty() || lstat(path.c_str(), &seen) != 0) return false;
  // The asset is the engine's own file: a link planted in its place is not followed, and the
  // size is taken from the open descriptor so the file checked is the file measured.
  platform::RegularFileOptions options;
  options.followLinks = false;
  std::string error;
  struct stat info;
  Descriptor file(platform::OpenRegularFile(path, options, &error, &info));
  if (file.get() < 0) {
    log(kError, "Data file could not be opened at path %s", path.c_str());
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // Once the size matches, the loop below runs once per stored digest, so a gap in the numbering
  // shows up as an index isSegmentValid cannot find.
  if (size != getExpectedFileSize()) return false;

  std::unique_ptr<unsigned char[]> buffer(new unsigned char[segmentSize_]);
  uint64_t remaining = size;
  for (uint32_t index = 0; remaining > 0; ++index) {
    const size_t want = remaining < segmentSize_ ? static_cast<size_t>(remaining) : segmentSize_;
    size_t got = 0;
    // Fewer bytes than wanted means the file shrank after it was measured, and that counts as a
    // read failure.
    if (!ReadChunk(file.get(), buffer.get(), want, &got) || got != want) {
      log(kError, "Data file could not be read at path %s", path.c_str());
      return false;
    }
    if (!isSegmentValid(buffer.get(), static_cast<uint32_t>(got), index)) return false;
    remaining -= got;
  }
  return true;
}

bool ValidatorBase::getHashValueInHex(const unsigned char* bytes, uint32_t count, char* out,
                                      uint32_t capacity) {
  // The room is worked out in 64 bits because twice a large count would wrap in 32 and let a small
  // buffer pass. Null bytes are accepted with a count of 0, which writes just the NUL.
  if (out == nullptr || (bytes == nullptr && count > 0) ||
      static_cast<uint64_t>(capacity) < 2 * static_cast<uint64_t>(count) + 1) {
    log(kError, "Failed in getHashValueInHex  while calculating buffer requirement");
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < count; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[2 * static_cast<size_t>(count)] = '\0';
  return true;
}

bool ValidatorBase::getValidationInfoXML(const std::string& path) {
  XMLParser document;
  XMLNode root = nullptr;
  if (!document.initWithXMLString("<validationInfo/>") || !document.getRootNode(root) ||
      root == nullptr) {
    return false;
  }
  XMLNode segments = nullptr;
  bool ok =
      document.createNodeWithNameAndValue("segmentSize", std::to_string(segmentSize_), root) &&
      document.createNodeWithNameAndValue("version", "1.0", root) &&
      document.createNodeWithNameAndValue("algorithm", algorithmName_, root) &&
      document.createNodeWithNameAndValue("segmentCount", std::to_string(segmentDigests_.size()),
                                          root) &&
      document.createNodeWithNameAndValue("lastSegmentSize", std::to_string(lastSegmentSize_),
                                          root) &&
      document.createNodeWithNameAndValue("segments", "", root, &segments);
  // The map is ordered by index, so the segments are written in ascending order.
  for (const auto& entry : segmentDigests_) {
    if (!ok) break;
    XMLNode segment = nullptr;
    ok = document.createNodeWithNameAndValue("segment", entry.second, segments, &segment) &&
         document.addAttributeToNode(segment, "segmentNumber",
                                     std::to_string(static_cast<uint64_t>(entry.first) + 1));
  }
  // The output path may lie in a folder others can write: the path check stays on.
  return ok && document.writeToFile(path, false);
}

// The room at out is checked against digestSize before OpenSSL writes there, so digestSize must be
// the size evpMd produces. outLength changes on success alone.
bool ValidatorBase::evpDigest(const void* evpMd, uint32_t digestSize, const void* data,
                              uint32_t length, unsigned char* out, uint32_t* outLength) {
  if ((data == nullptr && length > 0) || out == nullptr || outLength == nullptr ||
      *outLength < digestSize) {
    return false;
  }
  // Stands in for the data when the length is 0, so a null pointer from the caller is not handed
  // to OpenSSL and empty input still gets its digest.
  static const unsigned char kNothing = 0;
  unsigned int written = 0;
  if (EVP_Digest(length > 0 ? data : &kNothing, length, out, &written,
                 static_cast<const EVP_MD*>(evpMd), nullptr) != 1 ||
      written != digestSize) {
    return false;
  }
  *outLength = digestSize;
  return true;
}

bool ValidatorBase::digestHexOfSize(uint32_t digestSize, const void* data, uint32_t length,
                                    std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // A size larger than the local buffer becomes 0 and is refused below. Otherwise it tells
  // computeDigest how much room there is, and computeDigest replaces it with the digest's length.
  uint32_t digestLength = digestSize <= sizeof digest ? digestSize : 0;
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  if (digestLength == 0 || !computeDigest(data, length, digest, &digestLength) ||
      !getHashValueInHex(digest, digestLength, hex, 2 * digestLength + 1)) {
    return false;
  }
  // A 32-byte digest gives 64 characters, the NUL left out. Assigning last keeps out unchanged
  // when an earlier step fails.
  out.assign(hex, 2 * static_cast<size_t>(digestLength));
  return true;
}

}  // namespace dle
