/*
 * Fixes the exact results of the text helpers: number parsing, conversions, GUIDs, Base64, URL
 * escaping, splitting, gzip inflation, query strings and version comparison. Most cases are rows
 * of a table that run through one loop or one parameterised test, with the input printed on
 * failure. Outputs usually start with stale content, which shows whether a helper replaces it,
 * appends to it or leaves it alone when it fails. The Base64 tests also share a fixture that
 * captures log lines, because a rejected call must report itself there. Several tests chain
 * helpers, such as escaping and unescaping, to check that they agree.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "StringUtils.h"
#include "GzipData.h"
#include "TestHelpers.h"

namespace {

using quenta::AddQueryParametersToURL;
using quenta::CompareVersionNumbers;
using quenta::CompareVersions;
using quenta::InflateString;
using quenta::ParseQueryString;
using quenta::ParseVersionString;
using quenta::ReplaceAll;
using quenta::SplitString;
using quenta::SplitVersionNumbers;
using quenta::VersionNumber;
using velmora_test::Printable;

// ---- captured module log lines ----

using velmora_test::LogLine;

// gtest builds a new fixture object for every test, so each test has its own log_ and can count
// lines from zero.
class CapturedLog : public ::testing::Test {
 protected:
  velmora_test::LogCapture log_;
};

std::string Bytes(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---- numbers ----

struct NumberCase {
  const char* text;
  int64_t expected;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so it must
// stay in the same namespace as NumberCase.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << Printable(c.text); }

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, ReadsHexOrDecimal) {
  EXPECT_EQ(StringUtils::ParseNumber(GetParam().text), GetParam().expected) << GetParam().text;
}

// The hex prefix counts only at the very start: " 0x10" is read as decimal and stops at the x,
// giving 0, while "  12" may have leading blanks. Parsing ends at the first unfit character, so
// "0x10g" is 16. Values out of range stop at the nearest limit, and 0xFFFFFFFFFFFFFFFF becomes
// INT64_MAX rather than wrapping to -1.
INSTANTIATE_TEST_SUITE_P(Table, ParseNumberTest,
                         ::testing::Values(NumberCase{"0x1F", 31}, NumberCase{"0X1f", 31},
                                           NumberCase{"0x", 0}, NumberCase{"42abc", 42},
                                           NumberCase{"-7", -7}, NumberCase{"", 0},
                                           NumberCase{"abc", 0}, NumberCase{" 0x10", 0},
                                           NumberCase{"  12", 12}, NumberCase{"+5", 5},
                                           NumberCase{"- 5", 0}, NumberCase{"0x10g", 16},
                                           NumberCase{"9223372036854775807", INT64_MAX},
                                           NumberCase{"9223372036854775808", INT64_MAX},
                                           NumberCase{"-9223372036854775808", INT64_MIN},
                                           NumberCase{"-9223372036854775809", INT64_MIN},
                                           NumberCase{"0x7fffffffffffffff", INT64_MAX},
                                           NumberCase{"0xFFFFFFFFFFFFFFFF", INT64_MAX}));

// Unlike ParseNumber these know no hex, so "0x10" is 0 and not 16. Each width clamps on its own:
// 99999999999 becomes INT_MAX as an int but fits unchanged in 64 bits, and only the 20-digit value
// reaches INT64_MAX.
TEST(StringToIntTest, FollowsAtoiAndClamps) {
  struct Case {
    const char* text;
    int asInt;
    int64_t asInt64;
  } cases[] = {
      {"  -12x", -12, -12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"\t+34", 34, 34},
      {"0x10", 0, 0},
      {"99999999999", INT_MAX, 99999999999LL},
      {"-99999999999", INT_MIN, -99999999999LL},
      {"99999999999999999999", INT_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringUtils::StringToInt(c.text), c.asInt) << c.text;
    EXPECT_EQ(StringUtils::ToInt(c.text), c.asInt) << c.text;
    EXPECT_EQ(StringUtils::StringToInt64(c.text), c.asInt64) << c.text;
  }
}

TEST(ConversionTest, PrintfForms) {
  // The old content must be gone after the first conversion: these helpers replace the output,
  // while the Base64 encoder appends to it.
  std::string out = "old";
  EXPECT_TRUE(StringUtils::ConvertIntToString(-5, out));
  EXPECT_EQ(out, "-5");
  EXPECT_TRUE(StringUtils::ConvertInt64ToString(INT64_MIN, out));
  EXPECT_EQ(out, "-9223372036854775808");
  EXPECT_TRUE(StringUtils::ConvertDoubleToString(1.5, out));
  EXPECT_EQ(out, "1.500000");
  // Doubles are written in fixed form with six decimals, so 1e20 yields all 21 integer digits and
  // no exponent. The output has to have room for such lengths.
  EXPECT_TRUE(StringUtils::ConvertDoubleToString(1e20, out));
  EXPECT_EQ(out, "100000000000000000000.000000");
  EXPECT_EQ(quenta::IntToString(INT_MIN), "-2147483648");
  EXPECT_EQ(quenta::IntToDecimalString(42), "42");
  EXPECT_EQ(quenta::LongToString(-1234567890123L), "-1234567890123");

  std::string copy = "x";
  EXPECT_TRUE(StringUtils::CopyString("abc", copy));
  EXPECT_EQ(copy, "abc");
  EXPECT_TRUE(StringUtils::AssignString("", copy));
  EXPECT_EQ(copy, "");
}

TEST(CaseCopyTest, OnlyAsciiLettersChange) {
  // The last four bytes are a capital and a small e with acute accent in UTF-8. Both must survive
  // both directions, as changing single bytes above 0x7F could break the encoding.
  const std::string text = "AbZ-z09\xC3\x89\xC3\xA9";
  EXPECT_EQ(quenta::ToLowerCopy(text), "abz-z09\xC3\x89\xC3\xA9");
  EXPECT_EQ(quenta::ToUpperCopy(text), "ABZ-Z09\xC3\x89\xC3\xA9");
  EXPECT_EQ(quenta::ToUTF8String(text), text);
  EXPECT_EQ(quenta::FromUTF8String(text), text);
}

TEST(JoinStringsTest, SeparatorBetweenElements) {
  EXPECT_EQ(quenta::JoinStrings({}, ","), "");
  EXPECT_EQ(quenta::JoinStrings({"a"}, ","), "a");
  // An empty element still gets its separators, so the number of pieces can be recovered by
  // splitting again.
  EXPECT_EQ(quenta::JoinStrings({"a", "", "c"}, ", "), "a, , c");
}

TEST(ErrnoTextTest, NumberAndSystemMessage) {
  EXPECT_EQ(StringUtils::ErrnoText(2), std::string("Error 2 ") + std::strerror(2));
  // The argument -1 makes ErrnoText take the code from errno, which is why errno is set
  // immediately before the call.
  errno = EACCES;
  EXPECT_EQ(StringUtils::ErrnoText(-1),
            "Error " + std::to_string(EACCES) + " " + std::strerror(EACCES));
}

// ---- GUIDs ----

TEST(GuidTest, UpperCaseVersion4Layout) {
  std::string first = "previous content";
  std::string second;
  ASSERT_TRUE(StringUtils::CreateGUIDString(first));
  ASSERT_TRUE(StringUtils::CreateGUIDString(second));
  EXPECT_NE(first, second);
  for (const std::string& guid : {first, second}) {
    ASSERT_EQ(guid.size(), 36u) << guid;
    for (size_t i = 0; i < guid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(guid[i], '-') << guid;
      } else {
        EXPECT_TRUE((guid[i] >= '0' && guid[i] <= '9') || (guid[i] >= 'A' && guid[i] <= 'F'))
            << guid;
      }
    }
    // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
    // where the two top bits are fixed to 10, leaving only 8, 9, A or B.
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89AB").find(guid[19]), std::string::npos) << guid;
  }
}

TEST(GuidTest, ManyAreDistinct) {
  std::set<std::string> seen;
  std::string guid;
  for (int i = 0; i < 1000; ++i) {
    StringUtils::CreateGUIDString(guid);
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// ---- Base64 ----

using Base64Test = CapturedLog;

// The row with bytes FB FF reaches the two symbols of the alphabet: its bits split into 111110,
// 111111 and 1111 filled up with 00, which are 62, 63 and 60, hence "+/8" and one padding sign.
TEST_F(Base64Test, EncodesWithPaddingAndAppends) {
  struct Case {
    const char* bytes;
    const char* encoded;
  } cases[] = {
      {"abc", "YWJj"},        {"ab", "YWI="},       {"a", "YQ=="},        {"f", "Zg=="},
      {"fo", "Zm8="},         {"foo", "Zm9v"},      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    ASSERT_TRUE(StringUtils::utilEncodeDataInBase64(c.bytes, static_cast<int>(strlen(c.bytes)), out,
                                                    nullptr));
    EXPECT_EQ(out, std::string("kept:") + c.encoded);
  }
  EXPECT_TRUE(log_.lines().empty());
}

// Both refusals leave the output as it was and log one line each, with the same text for a null
// pointer and for a zero length.
TEST_F(Base64Test, EncodeRejectsNullOrEmptyData) {
  std::string out = "x";
  EXPECT_FALSE(StringUtils::utilEncodeDataInBase64(nullptr, 3, out, nullptr));
  EXPECT_FALSE(StringUtils::utilEncodeDataInBase64("abc", 0, out, nullptr));
  EXPECT_EQ(out, "x");
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.level, 40u);
    EXPECT_EQ(line.module, "QuentaUtils");
    EXPECT_EQ(line.tag, "StringUtils");
    EXPECT_EQ(line.message, "Invalid arguments to utilEncodeDataInBase64.");
  }
}

struct DecodeCase {
  const char* text;
  bool ok;
  const char* bytes;  // expected when ok
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << Printable(c.text); }

class Base64DecodeTest : public CapturedLog, public ::testing::WithParamInterface<DecodeCase> {};

// Success hands over an array that the caller frees with delete[]; failure must touch neither the
// pointer nor the count and logs exactly one line. The sentinel pointer is only compared, never
// read through.
TEST_P(Base64DecodeTest, DecodesOrFailsUntouched) {
  const DecodeCase& c = GetParam();
  unsigned char* out = reinterpret_cast<unsigned char*>(0x1);  // must stay as is on failure
  int count = -99;
  bool ok = StringUtils::utilDecodeBase64Data(c.text, static_cast<int>(strlen(c.text)) + 1, &out,
                                              &count, nullptr);
  ASSERT_EQ(ok, c.ok) << '"' << c.text << '"';
  if (ok) {
    const std::string expected = c.bytes;
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    // Text of nothing but whitespace is valid and gives a count of 0, but the pointer is not set.
    // A caller must therefore look at the count before using or deleting the array.
    if (expected.empty()) {
      EXPECT_EQ(out, reinterpret_cast<unsigned char*>(0x1));
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(count)), expected);
      delete[] out;
    }
    EXPECT_TRUE(log_.lines().empty());
  } else {
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(0x1));
    EXPECT_EQ(count, -99);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 40u);
    EXPECT_EQ(lines[0].tag, "StringUtils");
    EXPECT_EQ(lines[0].message, "Failed to decode from base 64.");
  }

  // The vector form agrees.
  std::vector<unsigned char> bytes = {'z'};
  // Starting from one known byte shows both halves of the rule: success replaces the vector's
  // content, even with nothing, and failure keeps it.
  EXPECT_EQ(StringUtils::utilDecodeBase64Data(std::string(c.text), bytes, nullptr), c.ok);
  if (c.ok) {
    EXPECT_EQ(Bytes(bytes), c.bytes);
  } else {
    EXPECT_EQ(Bytes(bytes), "z");
  }
}

// Whitespace is skipped anywhere. Padding closes a group of four but not the text, so "YQ==YWI="
// is "a" followed by "ab". Characters left over after the last full group fail, as in "YWJjY", and
// so does padding in the first two places of a group or padding followed by a letter, as in
// "YW=j".
INSTANTIATE_TEST_SUITE_P(
    Table, Base64DecodeTest,
    ::testing::Values(
        DecodeCase{"YW Jj\n", true, "abc"}, DecodeCase{"YWJj", true, "abc"},
        DecodeCase{"YQ==YWI=", true, "aab"}, DecodeCase{"Zm9v\r\n\tYmFy\v\f", true, "foobar"},
        DecodeCase{"+/8=", true, "\xFB\xFF"}, DecodeCase{" \r\n", true, ""},
        DecodeCase{"YWJ", false, nullptr}, DecodeCase{"YWJjY", false, nullptr},
        DecodeCase{"=WJj", false, nullptr}, DecodeCase{"Y=Jj", false, nullptr},
        DecodeCase{"YW=j", false, nullptr},
        // Characters outside the standard alphabet fail instead of decoding to wrong bytes.
        DecodeCase{"-_8=", false, nullptr}, DecodeCase{"YW-j", false, nullptr},
        DecodeCase{"YW_j", false, nullptr}, DecodeCase{"YW.j", false, nullptr},
        DecodeCase{"YWJj:", false, nullptr}, DecodeCase{"YW@j", false, nullptr},
        DecodeCase{"YW\\j", false, nullptr}, DecodeCase{"YW`j", false, nullptr},
        DecodeCase{"YWJ\xC3\xA9", false, nullptr}));

TEST_F(Base64Test, DecodeRejectsNullTextOrZeroLength) {
  unsigned char* out = nullptr;
  int count = 7;
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data(nullptr, 4, &out, &count, nullptr));
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data("YWJj", 0, &out, &count, nullptr));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 7);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Invalid arguments to utilDecodeBase64Data.");
  EXPECT_EQ(lines[0].level, 40u);
}

// A length of 1 still decodes all four characters to 3 bytes. The length does not bound the read,
// so the text must end in a NUL; with a null array pointer the caller learns the count alone.
TEST_F(Base64Test, DecodeReadsUpToTheNulAndAcceptsNullOutArray) {
  int count = 0;
  // Only the length 0 is refused; the text itself ends at its NUL.
  EXPECT_TRUE(StringUtils::utilDecodeBase64Data("YWJj", 1, nullptr, &count, nullptr));
  EXPECT_EQ(count, 3);
}

TEST_F(Base64Test, RoundTripsEveryByteValue) {
  // The sizes 1, 38, 75 and so on leave remainders 1, 2 and 0 when divided by 3, so all three
  // padding forms occur.
  for (int size = 1; size <= 300; size += 37) {
    std::vector<unsigned char> data(static_cast<size_t>(size));
    // Because 7 is odd, i * 7 runs through all 256 byte values in 256 steps; the sizes 260 and 297
    // are long enough for that.
    for (int i = 0; i < size; ++i)
      data[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + size);
    std::string encoded;
    ASSERT_TRUE(StringUtils::utilEncodeDataInBase64(data.data(), size, encoded, nullptr));
    std::vector<unsigned char> decoded;
    ASSERT_TRUE(StringUtils::utilDecodeBase64Data(encoded, decoded, nullptr));
    EXPECT_EQ(decoded, data);
  }
}

// ---- URL escaping ----

struct EscapeCase {
  const char* raw;
  const char* escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << Printable(c.raw); }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Both calls work in place on the same string, so the second starts from the output of the first
// and has to restore the raw text exactly.
TEST_P(EscapeTest, EscapesAndRoundTrips) {
  std::string text = GetParam().raw;
  ASSERT_TRUE(StringUtils::EscapeURLString(text));
  EXPECT_EQ(text, GetParam().escaped);
  ASSERT_TRUE(StringUtils::UnescapeURLString(text));
  EXPECT_EQ(text, GetParam().raw);
}

// Escaping goes byte by byte, so one accented letter of two UTF-8 bytes becomes two escapes. The
// marks !*'() stay as they are here, whereas EscapeUnreserved escapes them too.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(EscapeCase{"a b&c", "a%20b%26c"}, EscapeCase{"", ""},
                      EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                      EscapeCase{":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
                      EscapeCase{"\"<>\\^`{|}%", "%22%3C%3E%5C%5E%60%7B%7C%7D%25"},
                      EscapeCase{"\x01\t\n\x7F", "%01%09%0A%7F"},
                      EscapeCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "caf%C3%A9%20%E2%82%AC%20%F0%9F%98%80"},
                      EscapeCase{"!*'()", "!*'()"}));

// The strict form leaves only the unreserved set, whatever the bytes (no UTF-8 check), so a
// value can never add a path segment or a parameter.
TEST(EscapeUnreservedTest, OnlyTheUnreservedSetStays) {
  EXPECT_EQ(StringUtils::EscapeUnreserved("AZaz09-._~"), "AZaz09-._~");
  // Dots belong to the unreserved set and stay, but the slash becomes %2F, so the ".." can't act
  // as a path step of its own.
  EXPECT_EQ(StringUtils::EscapeUnreserved("!*'() /..&="), "%21%2A%27%28%29%20%2F..%26%3D");
  EXPECT_EQ(StringUtils::EscapeUnreserved("\xFF\xC3"), "%FF%C3");
  EXPECT_EQ(StringUtils::EscapeUnreserved(""), "");
}

TEST(EscapeURLStringTest, InvalidUtf8FailsUnchanged) {
  // In order: a sequence cut short, a byte that UTF-8 never uses, two overlong forms of the slash,
  // a surrogate, a code point above U+10FFFF, a lone continuation byte and another cut sequence.
  for (const char* bad : {"\xC3", "a\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    std::string text = bad;
    EXPECT_FALSE(StringUtils::EscapeURLString(text)) << text;
    EXPECT_EQ(text, bad);
  }
}

// A plus sign is not turned into a space. "%FF" and "%C3" are well-formed escapes but fail because
// the decoded bytes are not valid UTF-8. Decoding is a single pass: "%25%32%30" gives "%20", which
// is not decoded again.
TEST(UnescapeURLStringTest, DecodesOrFailsUnchanged) {
  struct Case {
    const char* text;
    bool ok;
    const char* result;
  } cases[] = {
      {"a%20b%26c", true, "a b&c"},
      {"a+b", true, "a+b"},
      {"%c3%A9", true, "\xC3\xA9"},
      {"plain", true, "plain"},
      {"", true, ""},
      {"%", false, nullptr},
      {"%2", false, nullptr},
      {"abc%4", false, nullptr},
      {"%zz", false, nullptr},
      {"%G0", false, nullptr},
      {"%FF", false, nullptr},
      {"%C3", false, nullptr},
      {"\xFF", false, nullptr},
      {"%25%32%30", true, "%20"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(StringUtils::UnescapeURLString(text), c.ok) << c.text;
    // Failing rows have no result text, so they are compared with their own input, which must be
    // unchanged.
    EXPECT_EQ(text, c.ok ? c.result : c.text);
  }
}

// ---- replace, split ----

TEST(ReplaceAllTest, NonRecursiveReplacement) {
  // Inserted text is not searched again: "aba" with a replaced by aa gives "aabaa" and ends, where
  // a repeated search would never finish. An empty search text matches nothing and leaves the
  // string alone.
  struct Case {
    const char* text;
    const char* search;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"aba", "a", "aa", "aabaa"},     {"aaa", "a", "", ""}, {"abc", "x", "y", "abc"},
      {"abab", "ab", "b", "bb"},       {"", "a", "b", ""},   {"abc", "", "X", "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.result) << c.text << " / " << c.search;
  }
}

// The return value is the number of pieces, and old entries are dropped. Empty text gives no piece
// at all, while "." gives two empty ones. An empty delimiter returns the whole text as one piece,
// and a longer delimiter must match in full, so "a::b:c" keeps its single colon.
TEST(SplitStringTest, PiecesIncludingEmptyOnes) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"1.2.3", ".", {"1", "2", "3"}}, {"a..b", ".", {"a", "", "b"}},  {"a.", ".", {"a", ""}},
      {".a", ".", {"", "a"}},          {".", ".", {"", ""}},           {"", ".", {}},
      {"abc", ".", {"abc"}},           {"a::b:c", "::", {"a", "b:c"}}, {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out = {"stale", "entries"};
    EXPECT_EQ(SplitString(out, c.text, c.delimiter), static_cast<int>(c.pieces.size())) << c.text;
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

// ---- gzip ----

std::string SampleText(size_t size) {
  std::string text;
  text.reserve(size);
  // The fixed start value makes the text the same on every run, so a failure can be repeated.
  uint32_t state = 12345;
  while (text.size() < size) {
    // Unsigned arithmetic wraps by definition, so the step is well defined on overflow. The letter
    // is then taken from the upper half of the state and lies between a and h.
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 8);  // compresses well: output > input
  }
  return text;
}

// An empty string has no gzip header, yet it counts as success, unlike other input that isn't
// gzip.
TEST(InflateStringTest, EmptyInputGivesEmptyOutput) {
  std::string out = "stale";
  EXPECT_TRUE(InflateString("", out));
  EXPECT_EQ(out, "");
}

TEST(InflateStringTest, DecodesGzipOfManySizes) {
  // Size 0 here is a complete gzip stream around no data, which differs from the empty input
  // above. The largest size is 3 MiB.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}, size_t{3} << 20}) {
    const std::string plain = SampleText(size);
    std::string out = "stale";
    ASSERT_TRUE(InflateString(velmora_test::GzipOf(plain), out)) << size;
    EXPECT_EQ(out, plain) << size;
  }
}

TEST(InflateStringTest, BrokenStreamsFailWithEmptyOutput) {
  const std::string gzip = velmora_test::GzipOf(SampleText(5000));
  std::string raw(compressBound(10) + 10, '\0');
  // In and out value for compress: it enters as the room available and returns as the length
  // written, to which raw is then cut.
  uLongf rawSize = raw.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&raw[0]), &rawSize,
                     reinterpret_cast<const Bytef*>("zlib data"), 9),
            Z_OK);
  raw.resize(rawSize);
  std::string corrupt = gzip;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  std::string badChecksum = gzip;
  // The trailer is the last eight bytes, four of CRC-32 and four of length, so the sixth byte from
  // the end is the third of the checksum.
  badChecksum[badChecksum.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer

  // The second input lacks only its last byte, and the one with the bad checksum carries intact
  // data. In both, all the text can be decoded before the fault shows, so output already produced
  // must be cleared again.
  for (const std::string& input : {gzip.substr(0, gzip.size() / 2), gzip.substr(0, gzip.size() - 1),
                                   std::string("this is not gzip"), raw, corrupt, badChecksum}) {
    std::string out = "stale";
    EXPECT_FALSE(InflateString(input, out));
    EXPECT_EQ(out, "");
  }
}

// The gzip format allows several members in a row, but decoding stops after the first, and what
// follows is not even checked for being gzip.
TEST(InflateStringTest, DataAfterTheFirstMemberIsIgnored) {
  std::string out;
  ASSERT_TRUE(InflateString(velmora_test::GzipOf("first") + velmora_test::GzipOf("second"), out));
  EXPECT_EQ(out, "first");
  ASSERT_TRUE(InflateString(velmora_test::GzipOf("first") + "trailing junk", out));
  EXPECT_EQ(out, "first");
}

TEST(InflateStringTest, OutputLimitIsExact) {
  const std::string plain = SampleText(10000);
  const std::string gzip = velmora_test::GzipOf(plain);
  std::string out;
  EXPECT_TRUE(InflateString(gzip, out, plain.size()));
  EXPECT_EQ(out, plain);
  // One byte too few fails as a whole: the output is emptied rather than cut to the limit.
  EXPECT_FALSE(InflateString(gzip, out, plain.size() - 1));
  EXPECT_EQ(out, "");
  // A limit of 0 is a real limit and doesn't mean unlimited, so only a stream without content
  // passes.
  EXPECT_FALSE(InflateString(gzip, out, 0));
  EXPECT_TRUE(InflateString(velmora_test::GzipOf(""), out, 0));
}

TEST(InflateStringTest, GzipBombFailsFast) {
  // 200 MiB of zeros shrink to less than 1 MiB, so the size of the input gives no warning. The
  // call below passes no limit and relies on the default one.
  const std::string bomb = velmora_test::GzipOfZeros(size_t{200} << 20);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  std::string out = "stale";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(InflateString(bomb, out));
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(out, "");
  // A generous bound that catches runaway work without failing on a slow machine.
  EXPECT_LT(seconds, 30);

  // The same data below a raised limit decodes, so the failure above is the limit.
  const std::string small = velmora_test::GzipOfZeros(size_t{1} << 20);
  EXPECT_FALSE(InflateString(small, out, (size_t{1} << 20) - 1));
  ASSERT_TRUE(InflateString(small, out, size_t{1} << 20));
  EXPECT_EQ(out, std::string(size_t{1} << 20, '\0'));
}

// The decoded text is held in one block of its own size: a buffer grown while decoding would
// end with up to twice the limit reserved for output just under it.
TEST(InflateStringTest, OutputNearTheLimitKeepsNoSpareRoom) {
  const size_t limit = size_t{3} << 20;
  // Covers the limit itself, one byte below it, three quarters of it, where doubling would
  // overshoot most clearly, and a small output.
  for (size_t size : {limit, limit - 1, limit * 3 / 4, size_t{70000}}) {
    const std::string gzip = velmora_test::GzipOfZeros(size);
    std::string out;
    ASSERT_TRUE(InflateString(gzip, out, limit)) << size;
    ASSERT_EQ(out.size(), size);
    // The 64 bytes leave room for the string's own rounding of its block.
    EXPECT_LE(out.capacity(), size + 64) << size;
  }
}

// ---- query strings ----

TEST(ParseQueryStringTest, KeyValuePieces) {
  using Map = std::map<std::string, std::string>;
  // A piece without an equals sign is dropped, and a repeated key keeps its last value. Only the
  // first two parts around equals signs count, so "a=b=c" gives a the value b. Values stay
  // escaped, and a fragment is not cut off but ends up in the last value, so callers must remove
  // it first.
  struct Case {
    const char* url;
    bool ok;
    Map result;
  } cases[] = {
      {"/p?a=1&a=2&b", true, {{"a", "2"}}},
      {"", false, {}},
      {"/p", true, {}},
      {"/p?", true, {}},
      {"/p?a=b=c", true, {{"a", "b"}}},
      {"/p?a=", true, {{"a", ""}}},
      {"/p?a=1#frag", true, {{"a", "1#frag"}}},
      {"/p?x=%20&&y=2", true, {{"x", "%20"}, {"y", "2"}}},
      {"/p?q=1?r=2", true, {{"q", "1?r"}}},
  };
  for (const Case& c : cases) {
    Map map;
    EXPECT_EQ(ParseQueryString(c.url, map), c.ok) << c.url;
    EXPECT_EQ(map, c.result) << c.url;
  }
  // Results are merged into the map: keys already there are overwritten when they appear in the
  // URL, and the others stay.
  Map kept = {{"old", "v"}, {"a", "0"}};
  EXPECT_TRUE(ParseQueryString("/p?a=1", kept));
  EXPECT_EQ(kept, (Map{{"old", "v"}, {"a", "1"}}));
}

TEST(AddQueryParametersToURLTest, AppendsBeforeTheFragment) {
  using Map = std::map<std::string, std::string>;
  // The first new pair is joined with ? or, if the URL already has a query, with &. Pairs follow
  // the order of the map, so a comes before z. A key already in the URL is not replaced: "/p?a=1"
  // with a set to 2 gives "/p?a=1&a=2", from which ParseQueryString takes the 2.
  struct Case {
    const char* url;
    Map params;
    const char* result;
  } cases[] = {
      {"/p#top", {{"a", "1"}, {"b", "2"}}, "/p?a=1&b=2#top"},
      {"/p?c=3", {{"a", "1"}}, "/p?c=3&a=1"},
      {"/p?", {{"a", "1"}}, "/p??a=1"},
      {"/p", {}, "/p"},
      {"/p?a=1#x", {}, "/p?a=1#x"},
      {"/p?a=1", {{"a", "2"}}, "/p?a=1&a=2"},
      {"", {{"a", "1"}}, "?a=1"},
      {"/p", {{"z", "1"}, {"a", "2"}}, "/p?a=2&z=1"},
      {"/p", {{"q", "a b/c"}}, "/p?q=a%20b%2Fc"},
      {"/p", {{"k&x=1", "v"}}, "/p?k%26x%3D1=v"},
      {"/p#f", {{"v", "x&admin=1#frag?y=z"}}, "/p?v=x%26admin%3D1%23frag%3Fy%3Dz#f"},
      // A pair that cannot be escaped is left out, never appended raw.
      {"/p", {{"a", "1"}, {"b", "\xFF&c=d"}}, "/p?a=1"},
      {"/p", {{"\xFF", "1"}}, "/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddQueryParametersToURL(c.url, c.params), c.result) << c.url;
  }
}

TEST(AddQueryParametersToURLTest, HostileValuesStayOneParameter) {
  const std::map<std::string, std::string> params = {
      {"next", "https://x.test/?a=1&b=2#frag"},
      {"q", "=&?#%+ \xC3\xA9"},
  };
  const std::string url = AddQueryParametersToURL("https://h.test/path?keep=1#top", params);
  ASSERT_EQ(url.substr(url.size() - 4), "#top");
  // The first # being the one of the fragment proves that none from the values got through
  // unescaped.
  EXPECT_EQ(url.find('#'), url.size() - 4);

  std::map<std::string, std::string> parsed;
  // The fragment is cut off first, since ParseQueryString would count it as part of the last
  // value.
  ASSERT_TRUE(ParseQueryString(url.substr(0, url.size() - 4), parsed));
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed["keep"], "1");
  for (const auto& entry : params) {
    auto found = parsed.find(entry.first);
    ASSERT_NE(found, parsed.end()) << entry.first;
    // The parser returns values still escaped, and unescaping works in place, hence the copy.
    std::string value = found->second;
    ASSERT_TRUE(StringUtils::UnescapeURLString(value));
    EXPECT_EQ(value, entry.second);
  }
}

// ---- versions ----

TEST(CompareVersionsTest, Table) {
  // Parts are compared as numbers, so 1.10 is above 1.9 and 0x10 equals 16. When all shared parts
  // are equal the longer version is greater, which puts "1.2" below "1.2.0". A final dot adds an
  // empty part that reads as 0, so "1.2." equals "1.2.0".
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.2.3", "1.2.3", 0}, {"1.2", "1.2.0", -1},   {"1.2.0", "1.2", 1},
      {"1.10", "1.9", 1},    {"", "0", -1},          {"0", "", 1},
      {"", "", 0},           {"0x10", "16", 0},      {"2", "10", -1},
      {"1.-1", "1.0", -1},   {"10.0.1", "9.9.9", 1}, {"1.2.", "1.2.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

// Each piece goes by the rules of ParseNumber, so 0x1F is 31 and text without digits is 0 instead
// of an error. An empty version has no parts at all.
TEST(SplitVersionNumbersTest, ParseNumberOfEachPiece) {
  EXPECT_EQ(SplitVersionNumbers("10.0x1F.abc"), (std::vector<int64_t>{10, 31, 0}));
  EXPECT_EQ(SplitVersionNumbers("1.2."), (std::vector<int64_t>{1, 2, 0}));
  EXPECT_EQ(SplitVersionNumbers(""), std::vector<int64_t>{});
  EXPECT_EQ(SplitVersionNumbers("-3"), std::vector<int64_t>{-3});
}

// These records have five fixed parts, so "1.2" equals "1.2.0.0.0" here, whereas CompareVersions
// would call the shorter one lower.
TEST(VersionNumberTest, ParseAndCompareRecords) {
  VersionNumber a;
  VersionNumber b;
  EXPECT_TRUE(ParseVersionString("1.2", a));
  EXPECT_TRUE(ParseVersionString("1.2.0.0.0", b));
  EXPECT_EQ(CompareVersionNumbers(a, b), 0);

  VersionNumber preset;
  // Only the parts present in the text are written. A record that is used again keeps its old
  // tail, so a fresh one is needed for each version.
  for (int64_t& part : preset.parts) part = 9;
  EXPECT_TRUE(ParseVersionString("1.2", preset));
  EXPECT_EQ(std::vector<int64_t>(preset.parts, preset.parts + 5),
            (std::vector<int64_t>{1, 2, 9, 9, 9}));

  VersionNumber many;
  // Parts after the fifth are dropped without failing.
  EXPECT_TRUE(ParseVersionString("1.2.3.4.5.6.7", many));
  EXPECT_EQ(std::vector<int64_t>(many.parts, many.parts + 5),
            (std::vector<int64_t>{1, 2, 3, 4, 5}));

  VersionNumber low;
  VersionNumber high;
  ParseVersionString("10.14.6", low);
  ParseVersionString("10.15", high);
  // The second part decides, 14 against 15, and the 6 behind it no longer matters.
  EXPECT_EQ(CompareVersionNumbers(low, high), -1);
  EXPECT_EQ(CompareVersionNumbers(high, low), 1);
  VersionNumber negative;
  ParseVersionString("-1", negative);
  EXPECT_EQ(CompareVersionNumbers(negative, VersionNumber{}), -1);
}

}  // namespace
