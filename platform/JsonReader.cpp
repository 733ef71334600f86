#include "JsonReader.h"

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>

namespace platform {

namespace {

// At least the number of values and keys JsonCpp makes of the text, counted in one pass without
// allocating: the root, and each opening bracket, comma and colon that JsonCpp reads as structure.
// Strings and comments are skipped as JsonCpp skips them, so that neither hides structure from
// the count; text JsonCpp never reaches (after an error, after the document) may add to it. Stops
// once past the limit.
size_t ValueCountBound(const std::string& text, size_t limit) {
  size_t count = 1;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end && count <= limit) {
    switch (*at++) {
      case '[':
      case '{':
      case ',':
      case ':':
        ++count;
        break;
      case '"':
        while (at < end) {
          const char c = *at++;
          if (c == '\\') {
            if (at < end) ++at;
          } else if (c == '"') {
            break;
          }
        }
        break;
      case '/':
        if (at < end && *at == '*') {
          // Ends at the first "*/" after the "/*" ("/*/" does not close).
          ++at;
          while (at + 1 < end && !(at[0] == '*' && at[1] == '/')) ++at;
          at = at + 1 < end ? at + 2 : end;
        } else if (at < end && *at == '/') {
          while (at < end && *at != '\n' && *at != '\r') ++at;
        }
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value* root, std::string* error,
               const JsonLimits& limits) {
  std::string reason;
  Json::Value parsed;
  bool ok = false;
  if (text.size() > limits.maxBytes) {
    reason = "document is larger than " + std::to_string(limits.maxBytes) + " bytes";
  } else if (ValueCountBound(text, limits.maxValues) > limits.maxValues) {
    reason = "document has more than " + std::to_string(limits.maxValues) + " values";
  } else {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = limits.maxDepth;
    builder["failIfExtra"] = limits.strict;
    builder["rejectDupKeys"] = limits.rejectDuplicates;
    try {
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &reason);
    } catch (const std::exception&) {
      // JsonCpp throws, rather than reports, nesting beyond its stack limit.
      reason = "nesting deeper than " + std::to_string(limits.maxDepth) + " levels";
      ok = false;
    }
  }
  if (root != nullptr) *root = ok ? std::move(parsed) : Json::Value();
  if (error != nullptr) *error = ok ? std::string() : reason;
  return ok;
}

bool ParseJsonObject(const std::string& text, Json::Value* root, std::string* error,
                     const JsonLimits& limits) {
  Json::Value parsed;
  if (!ParseJson(text, &parsed, error, limits)) {
    if (root != nullptr) *root = Json::Value();
    return false;
  }
  if (!parsed.isObject()) {
    if (root != nullptr) *root = Json::Value();
    if (error != nullptr) *error = "document is not an object";
    return false;
  }
  if (root != nullptr) *root = std::move(parsed);
  return true;
}

const Json::Value* JsonMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::strlen(name));
}

std::string JsonText(const Json::Value& object, const char* name) {
  const Json::Value* value = JsonMember(object, name);
  if (value == nullptr || !(value->isString() || value->isNumeric() || value->isBool())) return "";
  try {
    return value->asString();
  } catch (const std::exception&) {
    return "";
  }
}

bool JsonString(const Json::Value& object, const char* name, std::string* out) {
  const Json::Value* value = JsonMember(object, name);
  if (value == nullptr || !value->isString()) return false;
  *out = value->asString();
  return true;
}

bool JsonInt64(const Json::Value& object, const char* name, int64_t* out) {
  const Json::Value* value = JsonMember(object, name);
  if (value == nullptr || !value->isInt64()) return false;
  *out = value->asInt64();
  return true;
}

bool JsonBool(const Json::Value& object, const char* name, bool* out) {
  const Json::Value* value = JsonMember(object, name);
  if (value == nullptr || !value->isBool()) return false;
  *out = value->asBool();
  return true;
}

}  // namespace platform
