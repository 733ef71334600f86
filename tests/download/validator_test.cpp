#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MD5Validator.h"
#include "SHA256Validator.h"
#include "TestHelpers.h"
#include "ValidatorBase.h"
#include "ValidatorFactory.h"
#include "XMLParser.h"
#include "Sanitizers.h"

namespace {

using velmora_test::LogCapture;
using velmora_test::TempDir;

const char kMd5OfAbc[] = "900150983cd24fb0d6963f7d28e17f72";
const char kSha256OfAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Bytes that differ from segment to segment, so a digest stored under the wrong index shows.
std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state & 0xff);
  }
  return bytes;
}

std::unique_ptr<dle::ValidatorBase> Make(const std::string& algorithm) {
  dle::ValidatorFactory factory;
  return std::unique_ptr<dle::ValidatorBase>(factory.createFromType(algorithm));
}

std::string Element(XMLParser& document, const std::string& name) {
  std::string value;
  document.stringValueForXQuery("//validationInfo/" + name, value);
  return value;
}

struct RoundTripCase {
  const char* name;
  const char* algorithm;
  size_t fileSize;
  uint32_t segmentSize;
  const char* segmentCount;
  const char* lastSegmentSize;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ValidatorRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ValidatorRoundTrip, DocumentIsReadBackAndChecksTheFile) {
  const RoundTripCase& c = GetParam();
  TempDir dir("validator-round-trip");
  const std::string data = dir.path() + "/data.bin";
  const std::string document = dir.path() + "/data.xml";
  const std::string bytes = PatternBytes(c.fileSize);
  ASSERT_TRUE(velmora_test::WriteFile(data, bytes));

  std::unique_ptr<dle::ValidatorBase> writer = Make(c.algorithm);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->createSignatureFile(data, document, c.segmentSize));

  XMLParser written;
  ASSERT_TRUE(written.initWithXMLPath(document));
  EXPECT_EQ(Element(written, "segmentSize"), std::to_string(c.segmentSize));
  EXPECT_EQ(Element(written, "version"), "1.0");
  EXPECT_EQ(Element(written, "algorithm"), c.algorithm);
  EXPECT_EQ(Element(written, "segmentCount"), c.segmentCount);
  EXPECT_EQ(Element(written, "lastSegmentSize"), c.lastSegmentSize);
  std::vector<std::string> numbers;
  ASSERT_TRUE(written.stringValueListForXQuery("//validationInfo/segments/segment/@segmentNumber",
                                               numbers));
  ASSERT_EQ(std::to_string(numbers.size()), c.segmentCount);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], std::to_string(i + 1));

  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> reader(factory.createFromPath(document));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->getAlgorithmName(), c.algorithm);
  EXPECT_EQ(reader->getSegmentSize(), c.segmentSize);
  EXPECT_EQ(reader->getExpectedFileSize(), c.fileSize);
  EXPECT_TRUE(reader->isAssetValid(data));

  // Each segment is checked against its own digest: segment 0's bytes are not segment 1's.
  EXPECT_TRUE(reader->isSegmentValid(bytes.data(), c.segmentSize, 0));
  EXPECT_FALSE(reader->isSegmentValid(bytes.data(), c.segmentSize, 1));

  // One changed byte in the last segment fails the whole file.
  std::string changed = bytes;
  changed.back() = static_cast<char>(changed.back() ^ 0x01);
  ASSERT_TRUE(velmora_test::WriteFile(data, changed));
  LogCapture capture;
  EXPECT_FALSE(reader->isAssetValid(data));
  EXPECT_TRUE(capture.contains("Signature MISMATCH of segmentID " +
                               std::to_string(std::stoul(c.segmentCount) - 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ValidatorRoundTrip,
    ::testing::Values(RoundTripCase{"Md5MultipleOfSegment", "TYPE1", 2u << 20, 1u << 20, "2",
                                    "1048576"},
                      RoundTripCase{"Md5NotAMultiple", "TYPE1", 5000000, 2097152, "3", "805696"},
                      RoundTripCase{"Sha256MultipleOfSegment", "TYPE2", 4096, 1024, "4", "1024"},
                      RoundTripCase{"Sha256NotAMultiple", "TYPE2", 4097, 1024, "5", "1"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

struct KnownDigestCase {
  const char* algorithm;
  int32_t kind;
  const char* digestOfAbc;
};

void PrintTo(const KnownDigestCase& c, std::ostream* os) { *os << c.algorithm; }

class ValidatorKnownDigest : public ::testing::TestWithParam<KnownDigestCase> {};

TEST_P(ValidatorKnownDigest, DigestOfAbc) {
  const KnownDigestCase& c = GetParam();
  std::unique_ptr<dle::ValidatorBase> validator = Make(c.algorithm);
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->getAlgorithmKind(), c.kind);
  std::string hex = "untouched";
  ASSERT_TRUE(validator->digestHex("abc", 3, hex));
  EXPECT_EQ(hex, c.digestOfAbc);

  unsigned char raw[64];
  uint32_t length = sizeof raw;
  ASSERT_TRUE(validator->computeDigest("abc", 3, raw, &length));
  EXPECT_EQ(length * 2, std::strlen(c.digestOfAbc));
  // Too little room for the digest is refused, not overrun.
  length -= 1;
  EXPECT_FALSE(validator->computeDigest("abc", 3, raw, &length));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ValidatorKnownDigest,
                         ::testing::Values(KnownDigestCase{"TYPE1", 1, kMd5OfAbc},
                                           KnownDigestCase{"TYPE2", 2, kSha256OfAbc}),
                         [](const ::testing::TestParamInfo<KnownDigestCase>& info) {
                           return std::string(info.param.algorithm);
                         });

std::string Document(const std::string& segmentSize, const std::string& lastSegmentSize,
                     const std::string& segmentCount, const std::string& segments,
                     const std::string& algorithm = "TYPE1") {
  return "<validationInfo><segmentSize>" + segmentSize + "</segmentSize><version>1.0</version>" +
         "<algorithm>" + algorithm + "</algorithm><segmentCount>" + segmentCount +
         "</segmentCount><lastSegmentSize>" + lastSegmentSize + "</lastSegmentSize><segments>" +
         segments + "</segments></validationInfo>";
}

std::string Segment(const std::string& number, const std::string& digest = kMd5OfAbc) {
  return "<segment segmentNumber=\"" + number + "\">" + digest + "</segment>";
}

struct MalformedCase {
  const char* name;
  std::string document;
  const char* error;  // the ERROR line initialize writes
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class ValidatorMalformedDocument : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ValidatorMalformedDocument, IsRefusedWithItsReason) {
  const MalformedCase& c = GetParam();
  TempDir dir("validator-malformed");
  const std::string path = dir.path() + "/info.xml";
  ASSERT_TRUE(velmora_test::WriteFile(path, c.document));

  LogCapture capture;
  dle::MD5Validator validator;
  EXPECT_FALSE(validator.initialize(path));
  EXPECT_TRUE(capture.logged(50, c.error, "Validator")) << c.error;
  dle::ValidatorFactory factory;
  EXPECT_EQ(factory.createFromPath(path), nullptr);
}

const std::string kTwo = Segment("1") + Segment("2");

INSTANTIATE_TEST_SUITE_P(
    Documents, ValidatorMalformedDocument,
    ::testing::Values(
        MalformedCase{"CountMismatch", Document("4", "3", "3", kTwo),
                      "Segment count mismatch in the validation information"},
        MalformedCase{"NoSegments", Document("4", "3", "1", ""),
                      "Segment count mismatch in the validation information"},
        MalformedCase{"LastAboveSegmentSize", Document("4", "5", "2", kTwo),
                      "Last segment size is more than segment size"},
        MalformedCase{"SegmentSizeNotANumber", Document("abc", "3", "2", kTwo),
                      "Invalid segment size (abc) specified"},
        MalformedCase{"SegmentSizeNegative", Document("-5", "3", "2", kTwo),
                      "Invalid segment size (-5) specified"},
        MalformedCase{"SegmentSizeWrappedNegative", Document("4294967291", "3", "2", kTwo),
                      "Invalid segment size (4294967291) specified"},
        MalformedCase{"SegmentSizeAboveCap", Document("67108865", "3", "2", kTwo),
                      "Invalid segment size (67108865) specified"},
        MalformedCase{"SegmentSizeBeyond64Bits",
                      Document("99999999999999999999999", "3", "2", kTwo),
                      "Invalid segment size (99999999999999999999999) specified"},
        MalformedCase{"LastSizeNegative", Document("4", "-5", "2", kTwo),
                      "Invalid Last segment size (-5) specified"},
        MalformedCase{"LastSizeZero", Document("4", "0", "2", kTwo),
                      "Invalid Last segment size (0) specified"},
        MalformedCase{"CountNegative", Document("4", "3", "-2", kTwo), "Segment count is invalid"},
        MalformedCase{"SegmentNumberNegative",
                      Document("4", "3", "2", Segment("1") + Segment("-5")),
                      "Invalid segment number (-5) specified"},
        MalformedCase{"MissingSegmentSize",
                      "<validationInfo><algorithm>TYPE1</algorithm></validationInfo>",
                      "Segment size not specified"},
        MalformedCase{"NotXml", "<validationInfo>", "Signature file could not be initialized"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(ValidatorTest, SegmentSizeAtTheCapAndLastSizeEqualToItAreAccepted) {
  TempDir dir("validator-cap");
  const std::string path = dir.path() + "/info.xml";
  ASSERT_TRUE(velmora_test::WriteFile(path, Document(" 67108864", "67108864", "2", kTwo)));
  dle::MD5Validator validator;
  ASSERT_TRUE(validator.initialize(path));
  EXPECT_EQ(validator.getSegmentSize(), 67108864u);
  EXPECT_EQ(validator.getExpectedFileSize(), 2u * 67108864u);
}

// Sizes and offsets past 4 GiB are 64-bit everywhere: a sparse file of 4 GiB and a bit round-
// trips, and a byte changed past the 4 GiB mark fails its own segment.
TEST(ValidatorTest, FilesPastFourGibibytesRoundTrip) {
#if VELMORA_SANITIZED
  GTEST_SKIP() << "12 GiB of digests take minutes under a sanitizer: the plain tree runs this";
#endif
  TempDir dir("validator-large");
  const std::string data = dir.path() + "/large.bin";
  const std::string document = dir.path() + "/large.xml";
  const uint64_t size = (4ull << 30) + (1u << 20) + 17;
  {
    const int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse but for a marker at the start and one past 4 GiB.
    const bool written = pwrite(fd, "head", 4, 0) == 4 &&
                         pwrite(fd, "past", 4, static_cast<off_t>((4ull << 30) + 5)) == 4 &&
                         ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    if (!written) GTEST_SKIP() << "the file system takes no file past 4 GiB";
  }
  constexpr uint32_t kSegment = dle::ValidatorBase::kMaxSegmentSize;
  for (const char* algorithm : {"TYPE1", "TYPE2"}) {
    SCOPED_TRACE(algorithm);
    std::unique_ptr<dle::ValidatorBase> writer = Make(algorithm);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->createSignatureFile(data, document, kSegment));
    dle::ValidatorFactory factory;
    std::unique_ptr<dle::ValidatorBase> reader(factory.createFromPath(document));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getExpectedFileSize(), size);
    EXPECT_TRUE(reader->isAssetValid(data));
  }
  // The segment that holds the marker past 4 GiB, and no other, no longer matches.
  const int fd = open(data.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "PAST", 4, static_cast<off_t>((4ull << 30) + 5)), 4);
  close(fd);
  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> reader(factory.createFromPath(document));
  ASSERT_TRUE(reader);
  LogCapture capture;
  EXPECT_FALSE(reader->isAssetValid(data));
  EXPECT_TRUE(capture.contains("Signature MISMATCH of segmentID " +
                               std::to_string((4ull << 30) / kSegment)));
}

TEST(ValidatorTest, SegmentWithoutNumberIsSkipped) {
  TempDir dir("validator-skip");
  const std::string path = dir.path() + "/info.xml";
  const std::string segments =
      "<segment>" + std::string(kMd5OfAbc) + "</segment>" + Segment("0") + Segment("2");
  ASSERT_TRUE(velmora_test::WriteFile(path, Document("4", "3", "3", segments)));
  dle::MD5Validator validator;
  ASSERT_TRUE(validator.initialize(path));
  EXPECT_EQ(validator.getDigestCount(), 1u);
  EXPECT_EQ(validator.getExpectedFileSize(), 3u);  // from the one digest stored

  LogCapture capture;
  EXPECT_FALSE(validator.isSegmentValid("abc", 3, 0));
  EXPECT_TRUE(
      capture.logged(50, "SegmentID 0 is not present in validationXML MAP structure", "Validator"));
  EXPECT_TRUE(validator.isSegmentValid("abc", 3, 1));
}

TEST(ValidatorTest, SegmentsAreStoredByTheirNumberWhateverTheOrder) {
  TempDir dir("validator-order");
  const std::string path = dir.path() + "/info.xml";
  const std::string out = dir.path() + "/out.xml";
  std::unique_ptr<dle::ValidatorBase> sha = Make("TYPE2");
  std::string a, b, c;
  ASSERT_TRUE(sha->digestHex("a", 1, a) && sha->digestHex("b", 1, b) && sha->digestHex("c", 1, c));
  const std::string segments = Segment("3", c) + Segment("1", a) + Segment("2", b);
  ASSERT_TRUE(velmora_test::WriteFile(path, Document("1", "1", "3", segments, "TYPE2")));
  ASSERT_TRUE(sha->initialize(path));
  EXPECT_TRUE(sha->isSegmentValid("a", 1, 0));
  EXPECT_TRUE(sha->isSegmentValid("b", 1, 1));
  EXPECT_TRUE(sha->isSegmentValid("c", 1, 2));

  ASSERT_TRUE(sha->getValidationInfoXML(out));
  XMLParser written;
  ASSERT_TRUE(written.initWithXMLPath(out));
  std::vector<std::string> digests;
  ASSERT_TRUE(written.stringValueListForXQuery("//validationInfo/segments/segment", digests));
  EXPECT_EQ(digests, (std::vector<std::string>{a, b, c}));
}

TEST(ValidatorTest, UpperCaseDigestNeverMatches) {
  TempDir dir("validator-upper");
  const std::string path = dir.path() + "/info.xml";
  ASSERT_TRUE(velmora_test::WriteFile(
      path, Document("3", "3", "1", Segment("1", "900150983CD24FB0D6963F7D28E17F72"))));
  dle::MD5Validator validator;
  ASSERT_TRUE(validator.initialize(path));
  LogCapture capture;
  EXPECT_FALSE(validator.isSegmentValid("abc", 3, 0));
  EXPECT_TRUE(capture.logged(
      50,
      "Signature MISMATCH of segmentID 0 Download Data Signature = " + std::string(kMd5OfAbc) +
          " and Signature from ValidationXML = "
          "900150983CD24FB0D6963F7D28E17F72",
      "Validator"));
}

TEST(ValidatorTest, AlgorithmNamesAreExact) {
  for (const char* name : {"type1", "TYPE1 ", "TYPE3", ""}) {
    LogCapture capture;
    EXPECT_FALSE(Make(name)) << name;
    EXPECT_TRUE(capture.logged(40, std::string("Validator type (") + name + ") is not defined",
                               "ValidatorFactory"));
  }
  TempDir dir("validator-type");
  const std::string path = dir.path() + "/info.xml";
  ASSERT_TRUE(velmora_test::WriteFile(path, Document("3", "3", "1", Segment("1"), "type1")));
  dle::ValidatorFactory factory;
  EXPECT_EQ(factory.createFromPath(path), nullptr);
}

struct SizeCase {
  const char* name;
  long change;  // bytes added to (or taken from) the file the document describes
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ValidatorFileOfWrongSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ValidatorFileOfWrongSize, IsRefusedUnread) {
  TempDir dir("validator-size");
  const std::string data = dir.path() + "/data.bin";
  const std::string document = dir.path() + "/data.xml";
  const std::string bytes = PatternBytes(3000);
  ASSERT_TRUE(velmora_test::WriteFile(data, bytes));
  dle::SHA256Validator writer;
  ASSERT_TRUE(writer.createSignatureFile(data, document, 1024));

  // The described bytes stay as they are, so only refusing on the size can fail this file.
  const std::string wrong = GetParam().change > 0 ? bytes + std::string(GetParam().change, 'x')
                                                  : bytes.substr(0, bytes.size() - 1);
  ASSERT_TRUE(velmora_test::WriteFile(data, wrong));
  dle::SHA256Validator reader;
  ASSERT_TRUE(reader.initialize(document));
  LogCapture capture;
  EXPECT_FALSE(reader.isAssetValid(data));
  EXPECT_TRUE(capture.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ValidatorFileOfWrongSize,
                         ::testing::Values(SizeCase{"OneByteLonger", 1},
                                           SizeCase{"OneByteShorter", -1}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return info.param.name;
                         });

TEST(ValidatorTest, AssetCheckNeedsAFileOfItsOwn) {
  TempDir dir("validator-asset");
  const std::string data = dir.path() + "/data.bin";
  const std::string document = dir.path() + "/data.xml";
  ASSERT_TRUE(velmora_test::WriteFile(data, "abc"));
  dle::MD5Validator validator;
  EXPECT_FALSE(validator.isAssetValid(data));  // nothing loaded yet
  ASSERT_TRUE(validator.createSignatureFile(data, document, 1024));
  EXPECT_TRUE(validator.isAssetValid(data));
  EXPECT_FALSE(validator.isAssetValid(dir.path() + "/missing.bin"));
  const std::string link = dir.path() + "/link.bin";
  ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
  LogCapture capture;
  EXPECT_FALSE(validator.isAssetValid(link));
  EXPECT_TRUE(capture.logged(50, "Data file could not be opened at path " + link, "Validator"));
}

struct HexCase {
  uint32_t capacity;
  bool ok;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << c.capacity; }

class ValidatorHexCapacity : public ::testing::TestWithParam<HexCase> {};

TEST_P(ValidatorHexCapacity, NeedsTwoDigitsPerByteAndTheNul) {
  const unsigned char bytes[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                   0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
  char out[40];
  std::memset(out, '#', sizeof out);
  dle::MD5Validator validator;
  LogCapture capture;
  EXPECT_EQ(validator.getHashValueInHex(bytes, 16, out, GetParam().capacity), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_STREQ(out, "00017f80abcdefff102030405060709a");
    EXPECT_TRUE(capture.lines().empty());
  } else {
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    EXPECT_TRUE(capture.logged(
        50, "Failed in getHashValueInHex  while calculating buffer requirement", "Validator"));
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ValidatorHexCapacity,
                         ::testing::Values(HexCase{32, false}, HexCase{33, true}),
                         [](const ::testing::TestParamInfo<HexCase>& info) {
                           return "Capacity" + std::to_string(info.param.capacity);
                         });

TEST(ValidatorTest, SegmentSizeOfSignatureFileIsBounded) {
  TempDir dir("validator-bound");
  const std::string data = dir.path() + "/data.bin";
  const std::string document = dir.path() + "/data.xml";
  ASSERT_TRUE(velmora_test::WriteFile(data, "abc"));
  for (uint32_t size : {0u, dle::ValidatorBase::kMaxSegmentSize + 1, UINT32_MAX}) {
    dle::MD5Validator validator;
    EXPECT_FALSE(validator.createSignatureFile(data, document, size)) << size;
    EXPECT_FALSE(velmora_test::Exists(document)) << size;
  }
  dle::MD5Validator validator;
  EXPECT_TRUE(validator.createSignatureFile(data, document, dle::ValidatorBase::kMaxSegmentSize));
}

TEST(ValidatorTest, DocumentIsNotWrittenThroughALinkedFolder) {
  TempDir dir("validator-linked");
  const std::string target = dir.path() + "/elsewhere";
  const std::string linked = dir.path() + "/linked";
  velmora_test::MakeFolders(target);
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  const std::string data = dir.path() + "/data.bin";
  ASSERT_TRUE(velmora_test::WriteFile(data, "abc"));

  dle::MD5Validator validator;
  EXPECT_FALSE(validator.createSignatureFile(data, linked + "/info.xml", 1024));
  EXPECT_TRUE(velmora_test::FolderEntries(target).empty());

  // A link at the output path itself is replaced; what it pointed to stays as it was.
  const std::string victim = target + "/victim";
  ASSERT_TRUE(velmora_test::WriteFile(victim, "keep"));
  const std::string out = dir.path() + "/info.xml";
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  EXPECT_TRUE(validator.getValidationInfoXML(out));
  EXPECT_EQ(velmora_test::ReadFile(victim), "keep");
  struct stat info;
  ASSERT_EQ(lstat(out.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
