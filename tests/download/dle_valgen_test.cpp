/*
 * Runs the dle-valgen program on small generated files and judges it by its exit status and by the
 * XML it leaves. The round trip hands that XML to ValidatorFactory and lets the resulting
 * validator check the same data file, so writer and reader must agree on format, segment size and
 * hashes. The refusal cases check the opposite: a bad command line or unusable data gives an error
 * message and no output file.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "ValidatorBase.h"
#include "ValidatorFactory.h"
#include "XMLParser.h"

namespace {

using velmora_test::ProgramRun;
using velmora_test::TempDir;

// i * 131 alone repeats after 256 bytes, which would make all full 4096-byte segments equal and
// hide swapped hashes. The i / 7 term shifts them: byte 0 is 0, while byte 4096 is 585 & 0xff =
// 73.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

ProgramRun Valgen(const std::vector<std::string>& arguments) {
  return velmora_test::RunProgram(DLE_VALGEN_PATH, arguments);
}

struct ToolCase {
  const char* name;
  size_t fileSize;
  std::vector<std::string> options;
  const char* algorithm;
  uint32_t segmentSize;
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class DleValgenRoundTrip : public ::testing::TestWithParam<ToolCase> {};

TEST_P(DleValgenRoundTrip, OutputIsReadBackByTheFactory) {
  const ToolCase& c = GetParam();
  TempDir dir("dle-valgen");
  const std::string data = dir.path() + "/asset.zip";
  const std::string out = dir.path() + "/asset.xml";
  ASSERT_TRUE(velmora_test::WriteFile(data, Bytes(c.fileSize)));

  std::vector<std::string> arguments = {data, out};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ProgramRun run = Valgen(arguments);
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.status, 0) << run.output;

  dle::ValidatorFactory factory;
  // The factory hands over a raw pointer, which the unique_ptr owns from here on; null means the
  // XML was not accepted.
  std::unique_ptr<dle::ValidatorBase> validator(factory.createFromPath(out));
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->getAlgorithmName(), c.algorithm);
  EXPECT_EQ(validator->getSegmentSize(), c.segmentSize);
  EXPECT_EQ(validator->getExpectedFileSize(), c.fileSize);
  // The metadata above could match with wrong hashes; this reads the data file itself against
  // them.
  EXPECT_TRUE(validator->isAssetValid(data));
}

// The sizes cover the segment edges: 5000000 leaves a tail of 805696 after two default segments,
// 8192 is exactly two of 4096, and 8193 adds a third of one byte. The options come in both orders.
// The names become part of the test names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Options, DleValgenRoundTrip,
    ::testing::Values(ToolCase{"Defaults", 5000000, {}, "TYPE2", 2097152},
                      ToolCase{"Md5MultipleOfSegment",
                               8192,
                               {"--segment-size", "4096", "--algorithm", "TYPE1"},
                               "TYPE1",
                               4096},
                      ToolCase{"Sha256NotAMultiple",
                               8193,
                               {"--algorithm", "TYPE2", "--segment-size", "4096"},
                               "TYPE2",
                               4096},
                      ToolCase{"OneByteSegments", 5, {"--segment-size", "1"}, "TYPE2", 1}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

struct RefusalCase {
  const char* name;
  std::vector<std::string> options;
  int status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DleValgenRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DleValgenRefusal, WritesNothing) {
  const RefusalCase& c = GetParam();
  TempDir dir("dle-valgen-refusal");
  const std::string data = dir.path() + "/asset.zip";
  const std::string empty = dir.path() + "/empty.zip";
  const std::string out = dir.path() + "/asset.xml";
  ASSERT_TRUE(velmora_test::WriteFile(data, Bytes(100)));
  ASSERT_TRUE(velmora_test::WriteFile(empty, ""));

  std::vector<std::string> arguments;
  // The case table is built before the temporary folder exists, so it holds the words DATA, EMPTY,
  // MISSING and OUT, which are exchanged for real paths here. Other words pass unchanged.
  for (const std::string& option : c.options) {
    if (option == "DATA") {
      arguments.push_back(data);
    } else if (option == "EMPTY") {
      arguments.push_back(empty);
    } else if (option == "MISSING") {
      arguments.push_back(dir.path() + "/missing.zip");
    } else if (option == "OUT") {
      arguments.push_back(out);
    } else {
      arguments.push_back(option);
    }
  }
  const ProgramRun run = Valgen(arguments);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find("dle-valgen: "), std::string::npos) << run.output;
  // Even cases that name a valid output path must leave nothing there, so a caller can't take a
  // leftover for a result.
  EXPECT_FALSE(velmora_test::Exists(out));
}

// Status 2 is for command lines that are wrong in themselves, 1 for well-formed ones whose data
// file is missing or empty. 67108865 is one byte more than 64 MiB.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DleValgenRefusal,
    ::testing::Values(
        RefusalCase{"NoArguments", {}, 2}, RefusalCase{"OnlyData", {"DATA"}, 2},
        RefusalCase{"ThreePaths", {"DATA", "OUT", "OUT"}, 2},
        RefusalCase{"SegmentSizeZero", {"DATA", "OUT", "--segment-size", "0"}, 2},
        RefusalCase{"SegmentSizeAboveCap", {"DATA", "OUT", "--segment-size", "67108865"}, 2},
        RefusalCase{"SegmentSizeNegative", {"DATA", "OUT", "--segment-size", "-1"}, 2},
        RefusalCase{"SegmentSizeWithUnit", {"DATA", "OUT", "--segment-size", "2M"}, 2},
        RefusalCase{"SegmentSizeMissing", {"DATA", "OUT", "--segment-size"}, 2},
        RefusalCase{"LowerCaseAlgorithm", {"DATA", "OUT", "--algorithm", "type1"}, 2},
        RefusalCase{"UnknownOption", {"DATA", "OUT", "--verbose"}, 2},
        RefusalCase{"MissingData", {"MISSING", "OUT"}, 1},
        RefusalCase{"EmptyData", {"EMPTY", "OUT"}, 1}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
