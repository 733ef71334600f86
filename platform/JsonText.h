#pragma once

#include <json/json.h>

#include <string>

namespace platform {

// The value as JSON on one line, no indentation: what records, frames and page messages carry.
std::string CompactJson(const Json::Value& value);

}  // namespace platform
