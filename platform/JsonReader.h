#pragma once

// The one reader of JSON that comes from outside the process (servers, the page, the disk): the
// size and the nesting are bounded, nothing throws, and the typed reads below never throw either
// (JsonCpp throws when asked for a member of a non-object or for an object as text).

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Larger documents are refused before the parser sees them; so are documents with more than
// kMaxJsonDepth values one inside the other ("[[1]]" has three), documents with more than
// kMaxJsonValues values and keys ({"a": [1, 2]} has five), and documents with a number longer
// than kMaxJsonNumberChars characters (outside strings and comments, any run of digits, signs,
// points and exponent marks counts as one).
//
// What a parse costs: JsonCpp spends up to about 160 bytes on a value or key whatever its text
// (a map node for each array element or member, a map for each array or object, a copy of each
// key), so "0," repeated over 64 MiB would take 3 GB; a string takes at most about twice its
// text while it is read, and a number copies its text twice and quotes it in its error. The
// count bounds the first and the length the last: a document takes at most about 3 times its
// size plus 40 MB, and time in proportion to its size.
//
// The longest number of the documents read (sizes, times, versions, coordinates) is a double
// written out in full, some 25 characters; 256 leaves room for any that serves a purpose.
constexpr size_t kMaxJsonBytes = 64u << 20;
constexpr int kMaxJsonDepth = 16;
constexpr size_t kMaxJsonValues = 1u << 18;
constexpr size_t kMaxJsonNumberChars = 256;

struct JsonLimits {
  size_t maxBytes = kMaxJsonBytes;
  int maxDepth = kMaxJsonDepth;
  size_t maxValues = kMaxJsonValues;
  size_t maxNumberChars = kMaxJsonNumberChars;
  bool strict = false;         // text after the document is an error ("1|7" is not the number 1)
  bool rejectDuplicates = false;  // a key given twice is an error
};

// True when the text is one JSON document within the limits. On false the root is null and
// the error (when given) says why in at most 160 bytes, with the place (line and column) where
// the text went wrong when there is one.
bool ParseJson(const std::string& text, Json::Value* root, std::string* error = nullptr,
               const JsonLimits& limits = JsonLimits());
// ParseJson, and the document is an object.
bool ParseJsonObject(const std::string& text, Json::Value* root, std::string* error = nullptr,
                     const JsonLimits& limits = JsonLimits());

// Null when the value is no object or has no such member.
const Json::Value* JsonMember(const Json::Value& object, const char* name);
// A scalar member as text: strings as they are, numbers and booleans as their text; absence,
// null, objects and arrays read as "".
std::string JsonText(const Json::Value& object, const char* name);
// The member when it is a string.
bool JsonString(const Json::Value& object, const char* name, std::string* out);
// The member when it is a whole number that fits.
bool JsonInt64(const Json::Value& object, const char* name, int64_t* out);
// The member when it is a boolean.
bool JsonBool(const Json::Value& object, const char* name, bool* out);

}  // namespace platform
