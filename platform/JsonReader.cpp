#include "JsonReader.h"

#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>

namespace platform {

namespace {

// What a refusal's reason may hold: JsonCpp quotes a number it cannot read whole, and the
// caller logs the reason.
constexpr size_t kMaxReasonBytes = 160;

// Calls visit(c, offset) for each character outside strings and comments, and for the quote that
// opens a string: strings and comments are skipped as JsonCpp skips them, so that neither hides
// structure. Stops when visit returns false.
template <typename Visit>
void ForEachOutsideStrings(const std::string& text, Visit visit) {
  const char* const begin = text.data();
  const char* at = begin;
  const char* const end = at + text.size();
  while (at < end) {
    const char c = *at++;
    if (c == '"') {
      if (!visit(c, static_cast<size_t>(at - 1 - begin))) return;
      while (at < end) {
        const char inside = *at++;
        if (inside == '\\') {
          if (at < end) ++at;
        } else if (inside == '"') {
          break;
        }
      }
    } else if (c == '/' && at < end && *at == '*') {
      // Ends at the first "*/" after the "/*" ("/*/" does not close).
      ++at;
      while (at + 1 < end && !(at[0] == '*' && at[1] == '/')) ++at;
      at = at + 1 < end ? at + 2 : end;
    } else if (c == '/' && at < end && *at == '/') {
      while (at < end && *at != '\n' && *at != '\r') ++at;
    } else if (!visit(c, static_cast<size_t>(at - 1 - begin))) {
      return;
    }
  }
}

bool IsNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// "line L, column C" of the offset, counted as JsonCpp counts them ("\r\n", "\r" and "\n" each
// end a line).
std::string Place(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\r' || text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The refusal of what JsonCpp would spend too much on, found in one pass without allocating: at
// least the number of values and keys JsonCpp makes of the text (the root, and each opening
// bracket, comma and colon it reads as structure), and any run of the characters a number is
// made of longer than a number may be (JsonCpp copies a number's text twice to read it and
// quotes it whole in its error). Text JsonCpp never reaches (after an error, after the document)
// may add to the count or hold such a run. Empty when there is nothing to refuse.
std::string PrescanRefusal(const std::string& text, const JsonLimits& limits) {
  std::string reason;
  size_t count = 1;
  size_t runStart = 0;
  size_t run = 0;
  ForEachOutsideStrings(text, [&](char c, size_t offset) {
    if (IsNumberCharacter(c)) {
      if (run++ == 0) runStart = offset;
      if (run <= limits.maxNumberChars) return true;
      reason = "number longer than " + std::to_string(limits.maxNumberChars) +
               " characters at " + Place(text, runStart);
      return false;
    }
    run = 0;
    if (c == '[' || c == '{' || c == ',' || c == ':') ++count;
    if (count <= limits.maxValues) return true;
    reason = "document has more than " + std::to_string(limits.maxValues) + " values at " +
             Place(text, offset);
    return false;
  });
  return reason;
}

// Where the nesting first goes past the limit: the opening bracket, not closed at once, whose
// contents lie one level too deep.
std::string DepthRefusal(const std::string& text, int maxDepth) {
  std::string reason = "nesting deeper than " + std::to_string(maxDepth) + " levels";
  int depth = 0;
  size_t deepest = std::string::npos;
  ForEachOutsideStrings(text, [&](char c, size_t offset) {
    const bool closing = c == ']' || c == '}';
    if (deepest != std::string::npos && !closing && !std::isspace(static_cast<unsigned char>(c))) {
      reason += " at " + Place(text, deepest);
      return false;
    }
    if (c == '[' || c == '{') {
      if (++depth >= maxDepth) deepest = offset;
    } else if (closing && depth > 0) {
      --depth;
      deepest = std::string::npos;
    }
    return true;
  });
  return reason;
}

// JsonCpp's first error ("* Line L, Column C\n  message\n...") on one line, cut to
// kMaxReasonBytes without splitting a character.
std::string FirstError(const std::string& formatted) {
  const size_t start = formatted.compare(0, 2, "* ") == 0 ? 2 : 0;
  const size_t placeEnd = std::min(formatted.find('\n', start), formatted.size());
  std::string reason = formatted.substr(start, std::min(placeEnd - start, kMaxReasonBytes));
  // Written as the places this reader names itself.
  if (reason.compare(0, 5, "Line ") == 0) reason[0] = 'l';
  const size_t column = reason.find(", Column ");
  if (column != std::string::npos) reason[column + 2] = 'c';
  const size_t message = formatted.find_first_not_of(' ', placeEnd + 1);
  if (placeEnd < formatted.size() && message != std::string::npos) {
    const size_t messageEnd = std::min(formatted.find('\n', message), formatted.size());
    reason += ": " + formatted.substr(message, std::min(messageEnd - message, kMaxReasonBytes));
  }
  if (reason.empty()) reason = "not JSON";
  if (reason.size() <= kMaxReasonBytes) return reason;
  size_t cut = kMaxReasonBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return reason.substr(0, cut) + "...";
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value* root, std::string* error,
               const JsonLimits& limits) {
  std::string reason;
  Json::Value parsed;
  bool ok = false;
  if (text.size() > limits.maxBytes) {
    reason = "document is larger than " + std::to_string(limits.maxBytes) + " bytes";
  } else {
    reason = PrescanRefusal(text, limits);
  }
  if (reason.empty()) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = limits.maxDepth;
    builder["failIfExtra"] = limits.strict;
    builder["rejectDupKeys"] = limits.rejectDuplicates;
    try {
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
      if (!ok) reason = FirstError(errors);
    } catch (const std::exception&) {
      // JsonCpp throws, rather than reports, nesting beyond its stack limit.
      reason = DepthRefusal(text, limits.maxDepth);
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
