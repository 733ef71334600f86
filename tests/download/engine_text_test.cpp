/*
 * Pins the edge cases of number parsing and formatting and of building header objects. The table
 * loops preset the output variable to a number that no row expects, so a function that leaves it
 * untouched is caught.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CustomHeaders.h"
#include "EngineTextUtils.h"

namespace {

struct DigitsCase {
  const char* text;
  size_t length;
  bool ok;
  uint64_t value;
};

TEST(EngineTextUtilsTest, ParseDecimalDigits) {
  // The length bounds the parse: "12a" gives 12 with length 2 and fails with length 3. A failure
  // also sets the value to 0, while zero digits count as success.
  const std::vector<DigitsCase> cases = {
      {"12a", 3, false, 0},
      {"12a", 2, true, 12},
      {"", 0, true, 0},
      {"0000002097152", 13, true, 2097152},
      {" 12", 3, false, 0},
      {"-1", 2, false, 0},
      {"18446744073709551615", 20, true, UINT64_C(18446744073709551615)},
      {"18446744073709551616", 20, false, 0},
  };
  for (const DigitsCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
    uint64_t value = 99;
    EXPECT_EQ(dle::parseDecimalDigits(c.text, c.length, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

struct UnsignedCase {
  const char* text;
  uint64_t value;
};

TEST(EngineTextUtilsTest, ToUnsignedNeverWraps) {
  // A number too large for the type is clamped to the largest uint64_t; text without a number
  // gives 0.
  const std::vector<UnsignedCase> cases = {
      {"120", 120},       {"  7 seconds", 7}, {"+3", 3},
      {"abc", 0},         {"", 0},            {"-1", 0},
      {"99999999999999999999999", UINT64_C(18446744073709551615)},
  };
  for (const UnsignedCase& c : cases) {
    uint64_t value = 42;
    dle::toUnsigned(c.text, value);
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(EngineTextUtilsTest, FormatUnsigned) {
  std::string text;
  EXPECT_TRUE(dle::formatUnsigned(UINT64_C(18446744073709551615), text));
  EXPECT_EQ(text, "18446744073709551615");
  EXPECT_TRUE(dle::formatUnsigned(0, text));
  EXPECT_EQ(text, "0");
}

TEST(CustomHeadersTest, ObjectsFollowTheNamesOrderAndAreRebuiltWhole) {
  dle::HeaderObjects objects;
  ASSERT_TRUE(dle::buildCustomHeaderArray({{"B", "2"}, {"A", "1"}}, objects));
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].headerName(), "A");
  EXPECT_EQ((*objects)[0].headerValue(), "1");
  EXPECT_EQ((*objects)[1].headerName(), "B");
  EXPECT_EQ((*objects)[1].headerValue(), "2");
  // The same holder is filled again: one entry must remain, not three.
  ASSERT_TRUE(dle::buildCustomHeaderArray({{"C", "3"}}, objects));
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ((*objects)[0].headerName(), "C");
  // Empty input succeeds but leaves the holder null, not pointing at an empty array.
  ASSERT_TRUE(dle::buildCustomHeaderArray({}, objects));
  EXPECT_FALSE(objects);
}

}  // namespace
