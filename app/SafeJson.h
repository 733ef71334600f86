#pragma once

#include <string>

#include <json/value.h>

// JSON from outside (servers, downloaded scripts) read without trusting its shape, through the
// platform's guarded reader (size and nesting bounded, nothing thrown).
namespace safejson {

// strict: text after the document is an error ("1|7" is not the number 1).
bool Parse(const std::string& text, Json::Value* root, bool strict);
// Null when the value is no object or has no such member.
const Json::Value* Member(const Json::Value& object, const char* name);
// A scalar member as text; absence, null, objects and arrays read as "".
std::string Text(const Json::Value& object, const char* name);

}  // namespace safejson
