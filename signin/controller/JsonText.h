#pragma once

// Reading the small JSON documents the sign-in layer receives: never throws.

#include <json/value.h>

#include <string>

namespace zorvo {
namespace tolvcontroller {

// True when the text parses and is a JSON object.
bool ParseJsonObject(const std::string& text, Json::Value& root);

// A member read as text: strings as they are, numbers and booleans as their text, anything else
// (or nothing) as empty.
std::string JsonMemberText(const Json::Value& object, const char* name);

}  // namespace tolvcontroller
}  // namespace zorvo
