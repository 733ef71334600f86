#pragma once

// JSON texts and JSON-lines records as the tests read them.

#include <json/json.h>

#include <string>
#include <vector>

namespace velmora_test {

// The value of the text; null when it is not JSON.
Json::Value ParseJson(const std::string& text, bool* parsed = nullptr);
// The same, and a test failure naming the text when it is not JSON.
Json::Value ExpectJson(const std::string& text);
// One value per line of the file; a line that is not JSON is skipped, or with strict is also a
// test failure.
std::vector<Json::Value> ReadJsonLines(const std::string& path, bool strict = false);

}  // namespace velmora_test
