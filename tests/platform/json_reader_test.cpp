#include <gtest/gtest.h>

#include <string>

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
