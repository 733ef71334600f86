/*
 * Parses JSON for the tests with jsoncpp; ExpectJson and ReadJsonLines both go through ParseJson,
 * whose flag is needed because the valid text "null" gives the same value as a failure.
 */
#include "TestJson.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace velmora_test {

Json::Value ParseJson(const std::string& text, bool* parsed) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  const bool ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  if (parsed) *parsed = ok;
  // A failed parse may have filled part of value, so a fresh null goes back instead.
  return ok ? value : Json::Value();
}

Json::Value ExpectJson(const std::string& text) {
  bool parsed = false;
  Json::Value value = ParseJson(text, &parsed);
  EXPECT_TRUE(parsed) << "not JSON: " << text;
  return value;
}

std::vector<Json::Value> ReadJsonLines(const std::string& path, bool strict) {
  std::vector<Json::Value> records;
  // A file that cannot be opened yields no lines, hence no records, even with strict.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    bool parsed = false;
    Json::Value value = ParseJson(line, &parsed);
    if (parsed) {
      records.push_back(value);
    } else if (strict) {
      ADD_FAILURE() << "not JSON: " << line;
    }
  }
  return records;
}

}  // namespace velmora_test
