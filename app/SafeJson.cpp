/*
 * Forwards JSON parsing and member lookup to the platform's reader, adding no checks of its own.
 */
#include "SafeJson.h"

#include "platform/JsonReader.h"

namespace safejson {

bool Parse(const std::string& text, Json::Value* root, bool strict) {
  // Only strict is set here; the other limits keep their defaults.
  platform::JsonLimits limits;
  limits.strict = strict;
  return platform::ParseJson(text, root, nullptr, limits);
}

const Json::Value* Member(const Json::Value& object, const char* name) {
  return platform::JsonMember(object, name);
}

std::string Text(const Json::Value& object, const char* name) {
  return platform::JsonText(object, name);
}

}  // namespace safejson
