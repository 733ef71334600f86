#include "SafeJson.h"

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>

namespace safejson {

bool Parse(const std::string& text, Json::Value* root, bool strict) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  if (strict) builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's limit is thrown, not reported
  }
}

const Json::Value* Member(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::strlen(name));
}

std::string Text(const Json::Value& object, const char* name) {
  const Json::Value* value = Member(object, name);
  if (value == nullptr || value->isNull() || value->isObject() || value->isArray()) return "";
  try {
    return value->asString();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace safejson
