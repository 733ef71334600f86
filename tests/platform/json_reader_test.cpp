#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestHelpers.h"
#include "platform/JsonReader.h"

namespace {

std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonReaderTest, RefusesWhatIsTooLargeTooDeepOrNotJsonWithoutThrowing) {
  struct Row {
    std::string text;
    bool parses;
    bool isObject;
    const char* reason;  // part of the error when refused
  } rows[] = {
      {R"({"a": 1})", true, true, ""},
      {"[1, 2]", true, false, ""},
      // Sixteen values deep at most: fifteen arrays and the number inside.
      {Nested(15), true, false, ""},
      {Nested(16), false, false, "nesting"},
      {Nested(5000), false, false, "nesting"},
      {std::string(5000, '['), false, false, "nesting"},
      {std::string(5000, '{'), false, false, ""},
      {"<html>not json", false, false, ""},
      {"", false, false, ""},
      {R"({"a": "\ud800"})", false, false, ""},
  };
  for (const Row& row : rows) {
    Json::Value root("left over");
    std::string error;
    EXPECT_EQ(platform::ParseJson(row.text, &root, &error), row.parses) << row.text.substr(0, 40);
    if (!row.parses) {
      EXPECT_TRUE(root.isNull()) << row.text.substr(0, 40);
      EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    Json::Value object;
    EXPECT_EQ(platform::ParseJsonObject(row.text, &object), row.isObject) << row.text.substr(0, 40);
  }
}

TEST(JsonReaderTest, LimitsAndStrictnessAreTheCallers) {
  platform::JsonLimits small;
  small.maxBytes = 8;
  std::string error;
  EXPECT_FALSE(platform::ParseJson(R"({"a": 12345})", nullptr, &error, small));
  EXPECT_NE(error.find("larger than 8 bytes"), std::string::npos) << error;

  platform::JsonLimits strict;
  strict.strict = true;
  EXPECT_TRUE(platform::ParseJson("1|7", nullptr));
  EXPECT_FALSE(platform::ParseJson("1|7", nullptr, nullptr, strict));

  platform::JsonLimits unique;
  unique.rejectDuplicates = true;
  EXPECT_TRUE(platform::ParseJson(R"({"a": 1, "a": 2})", nullptr));
  EXPECT_FALSE(platform::ParseJson(R"({"a": 1, "a": 2})", nullptr, nullptr, unique));
}

TEST(JsonReaderTest, RefusesMoreValuesAndKeysThanTheLimit) {
  platform::JsonLimits few;
  few.maxValues = 5;
  struct Row {
    std::string text;
    bool parses;
  } rows[] = {
      {R"({"a": [1, 2]})", true},  // the object, its key, the array and two numbers
      {"[1, 2, 3, 4, 5]", false},
      {"[[[[[1]]]]]", false},
      // Brackets, commas and colons in strings and comments are no values; a quote in a
      // comment or after a backslash in a string opens or closes no string.
      {R"(["a,b,c,d:[{", "\",:{", ",,,,"])", true},
      {"[1, /* ,,,, \" */ 2] // ,,,,", true},
      {"/* \" */ [1, 2, 3, 4, 5]", false},
      {"// \"\n[1, 2, 3, 4, 5]", false},
      {"// \"\r[1, 2, 3, 4, 5]", false},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(platform::ParseJson(row.text, nullptr, &error, few), row.parses) << row.text;
    if (!row.parses) {
      EXPECT_NE(error.find("more than 5 values"), std::string::npos) << error;
    }
  }
}

// A document costs at most 3 times its text plus 128 MiB, whatever its shape: each is parsed in a
// process of its own, which tells how far its peak resident memory grew during the parse. The bound holds under AddressSanitizer too, whose redzones, shadow and
// quarantine of freed blocks are part of what it measures (a wide object's freed key copies
// stay in the quarantine: about 3.3 times its text there, 1.3 without).
TEST(JsonReaderTest, APeakOfMemoryBoundedByTheTextWhateverTheShape) {
  constexpr long kMiB = 1L << 20;
  struct Row {
    const char* kind;
    long bytes;
    bool parses;
  } rows[] = {
      {"zeros", 60 * kMiB, false},  // 30 million values: 3 GB once parsed
      {"deep", 60 * kMiB, true},    // as many arrays fifteen deep as the values allow
      {"wide", 2 * kMiB, true},     // as many members as the values allow, short keys
      {"wide", 60 * kMiB, true},    // the same with long keys
      {"string", 60 * kMiB, true},
      // One number as long as the cap allows, or shorter: refused before the parser copies it.
      {"digits", 1 * kMiB, false},
      {"digits", 8 * kMiB, false},
      {"digits", 64 * kMiB, false},
      {"fraction", 64 * kMiB, false},
  };
  for (const Row& row : rows) {
    const std::string label = std::string(row.kind) + " " + std::to_string(row.bytes);
    const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
        JSON_PEAK_PROBE_PATH, {row.kind, std::to_string(row.bytes)}, 120000);
    ASSERT_TRUE(run.exited && run.status == 0) << label << ": " << run.output;
    int parsed = -1;
    long text = 0;
    long grew = 0;
    long reason = -1;
    ASSERT_EQ(sscanf(run.output.c_str(), "parsed=%d text=%ld grew=%ld reason=%ld", &parsed, &text,
                     &grew, &reason),
              4)
        << run.output.substr(0, 400);
    EXPECT_EQ(parsed, row.parses ? 1 : 0) << label << ": " << run.output.substr(0, 400);
    EXPECT_LE(grew, 3 * text + 128 * kMiB) << label << ": " << run.output.substr(0, 400);
    // A refusal says what and where, and copies none of the text.
    EXPECT_LT(reason, 200) << label << ": " << run.output.substr(0, 400);
    if (std::string(row.kind) == "digits" || std::string(row.kind) == "fraction") {
      EXPECT_NE(run.output.find("error=number longer than 256 characters at line 1, column "),
                std::string::npos)
          << label << ": " << run.output.substr(0, 400);
    }
  }
}

// Whatever the reader refuses, the reason fits a log line and names the place where the text
// went wrong; a number is as long as kMaxJsonNumberChars at most.
TEST(JsonReaderTest, EveryRefusalIsShortAndNamesItsPlace) {
  const std::string longNumber = std::string(platform::kMaxJsonNumberChars, '9');
  platform::JsonLimits few;
  few.maxValues = 5;
  platform::JsonLimits strict;
  strict.strict = true;
  struct Row {
    std::string text;
    platform::JsonLimits limits;
    bool parses;
    const char* reason;  // the whole reason when refused
  } rows[] = {
      {"[" + longNumber + "]", {}, true, ""},
      {"[-1.5e+10, " + longNumber + "]", {}, true, ""},
      {"[1,\n 2" + longNumber + "]", {}, false,
       "number longer than 256 characters at line 2, column 2"},
      {"[1,\r\n -" + longNumber + "]", {}, false,
       "number longer than 256 characters at line 2, column 2"},
      {"{\"a\":\n" + std::string(1 << 20, '1') + "}", {}, false,
       "number longer than 256 characters at line 2, column 1"},
      // A number's characters in a string or a comment are no number.
      {"[\"" + longNumber + "0\", /* " + longNumber + "0 */ 1]", {}, true, ""},
      {"{\"a\":\n 1x}", {}, false, "line 2, column 3: Missing ',' or '}' in object declaration"},
      {"[1,\n 2,\n [[3, 4]]]", few, false, "document has more than 5 values at line 3, column 3"},
      {"1|7", strict, false, "line 1, column 2: Extra non-whitespace after JSON value."},
      // An empty array sixteen deep holds nothing too deep; the first array that does is named.
      {"[[]," + Nested(14, "[]") + ",\n" + Nested(15) + "]", {}, false,
       "nesting deeper than 16 levels at line 2, column 15"},
      {"<html>" + std::string(100000, 'x'), {}, false,
       "line 1, column 1: Syntax error: value, object or array expected."},
  };
  for (const Row& row : rows) {
    const std::string label = row.text.substr(0, 40);
    std::string error;
    EXPECT_EQ(platform::ParseJson(row.text, nullptr, &error, row.limits), row.parses) << label;
    EXPECT_EQ(error, row.reason) << label;
  }
}

TEST(JsonReaderTest, TypedReadsNeverThrowOnTheWrongShape) {
  Json::Value root;
  ASSERT_TRUE(platform::ParseJsonObject(
      R"({"s": "text", "n": 42, "f": 1.5, "b": true, "o": {"x": 1}, "a": [1], "z": null,
          "big": 1e300})",
      &root));
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {{"s", "text"}, {"n", "42"}, {"f", "1.5"}, {"b", "true"}, {"o", ""},
              {"a", ""},     {"z", ""},   {"missing", ""}};
  for (const Row& row : rows) EXPECT_EQ(platform::JsonText(root, row.name), row.text) << row.name;

  std::string text;
  int64_t number = 0;
  bool flag = false;
  EXPECT_TRUE(platform::JsonString(root, "s", &text));
  EXPECT_FALSE(platform::JsonString(root, "n", &text));
  EXPECT_TRUE(platform::JsonInt64(root, "n", &number));
  EXPECT_EQ(number, 42);
  EXPECT_FALSE(platform::JsonInt64(root, "f", &number));
  EXPECT_FALSE(platform::JsonInt64(root, "big", &number));
  EXPECT_FALSE(platform::JsonInt64(root, "s", &number));
  EXPECT_TRUE(platform::JsonBool(root, "b", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(platform::JsonBool(root, "n", &flag));
  // Members of what is not an object are absent, not an error.
  EXPECT_EQ(platform::JsonMember(root["a"], "x"), nullptr);
  EXPECT_EQ(platform::JsonText(Json::Value("scalar"), "x"), "");
}

}  // namespace
