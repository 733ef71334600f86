#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quenta {
class Logger;
}

namespace dle {

// Checks a file cut into fixed-size segments against one digest per segment, as listed in its
// validation-information document, and writes such a document for a data file.
//
// The document:
//   <validationInfo>
//     <segmentSize>2097152</segmentSize> <version>1.0</version> <algorithm>TYPE1</algorithm>
//     <segmentCount>3</segmentCount> <lastSegmentSize>805696</lastSegmentSize>
//     <segments><segment segmentNumber="1">lower-case hex digest</segment>...</segments>
//   </validationInfo>
//
// No lock: isSegmentValid only reads, so threads may check different segments at once;
// initialize, createSignatureFile and isAssetValid change the validator and must not overlap
// with any other call. Failures are false results plus a line in the utility library's log.
class ValidatorBase {
 public:
  // Bounds every segment buffer: a document or a caller asking for more is refused.
  static constexpr uint32_t kMaxSegmentSize = 64u * 1024u * 1024u;

  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  // Digests the data file in segments of segmentSize bytes and writes the document to
  // outputPath. A segment size of 0 or above kMaxSegmentSize writes nothing.
  virtual bool createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                   uint32_t segmentSize);
  // Loads the document at path. Digests loaded earlier are kept (a later one of the same number
  // replaces it).
  virtual bool initialize(const std::string& path);
  // The bytes of the segment with this index (from 0) against its stored digest.
  virtual bool isSegmentValid(const void* data, uint32_t length, uint32_t segmentIndex);
  // The digest of the bytes as lower-case hex; out is untouched on failure.
  virtual bool digestHex(const void* data, uint32_t length, std::string& out) = 0;
  // segment size x (stored digests - 1) + last segment size; no file has the size reported when
  // no digest is stored.
  virtual uint64_t getExpectedFileSize();
  virtual uint32_t getSegmentSize();
  // The whole file on disk, segment by segment; a file of another size is refused unread.
  virtual bool isAssetValid(const std::string& path);
  // The raw digest. length holds the room at out on entry and the digest's size on return.
  virtual bool computeDigest(const void* data, uint32_t length, unsigned char* out,
                             uint32_t* outLength) = 0;
  // Two lower-case hex digits per byte, then a NUL; needs capacity >= 2 x count + 1.
  virtual bool getHashValueInHex(const unsigned char* bytes, uint32_t count, char* out,
                                 uint32_t capacity);
  // Writes the document built from the current fields to path; a path below a linked folder is
  // refused and a link at the path is replaced, never written through.
  virtual bool getValidationInfoXML(const std::string& path);

  // Lines go to this logger when one is set (not owned), else to the utility library's log.
  void setLogger(quenta::Logger* logger) { logger_ = logger; }
  int32_t getAlgorithmKind() const { return algorithmKind_; }
  const std::string& getAlgorithmName() const { return algorithmName_; }
  uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
  size_t getDigestCount() const { return segmentDigests_.size(); }

 protected:
  ValidatorBase(int32_t algorithmKind, const char* algorithmName);

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // What the concrete validators share: the digest of the data with an OpenSSL digest (an
  // `EVP_MD`), exactly digestSize bytes into out, and its lower-case hex through computeDigest.
  bool evpDigest(const void* evpMd, uint32_t digestSize, const void* data, uint32_t length,
                 unsigned char* out, uint32_t* outLength);
  bool digestHexOfSize(uint32_t digestSize, const void* data, uint32_t length, std::string& out);

 private:
  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  int32_t algorithmKind_;
  std::map<uint32_t, std::string> segmentDigests_;
  std::string algorithmName_;
  quenta::Logger* logger_ = nullptr;
};

}  // namespace dle
