/*
 * Compares, splits and joins text for the sign-in code, and turns key-value pairs into a query
 * string and back. Building form-encodes each key and value, while parsing cuts at "&" and "=" and
 * stores the pieces as they stand, without decoding. Both append to what the caller passes in.
 */
#include "platform/StdRegex.h"

#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Form encoding: unreserved bytes kept, a space as "+", all else as lower-case "%xx".
std::string UrlEncodeForm(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string encoded;
  // The bytes are taken as unsigned so that those above 127 index kHex correctly. "a b/c" becomes
  // "a+b%2fc".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return encoded;
}

}  // namespace

bool CopyString(const std::string& source, std::string& target) {
  target = source;
  return true;
}

// Only ASCII letters are folded, whatever the locale; other bytes must match exactly.
bool EqualsIgnoreCase(std::string a, std::string b) {
  auto lower = [](std::string& text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  };
  lower(a);
  lower(b);
  return a == b;
}

std::vector<std::string> SplitByRegex(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern, std::regex::ECMAScript);
  std::vector<std::string> pieces(
      std::sregex_token_iterator(text.begin(), text.end(), expression, -1),
      std::sregex_token_iterator());
  // Leading and inner empty pieces stay, but one empty last piece goes, so empty text gives no
  // pieces.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

bool BuildQueryString(const KeyValuePairs* pairs, std::string& text) {
  if (pairs == nullptr) return false;
  for (const auto& pair : *pairs) {
    if (!text.empty()) text += '&';
    text += UrlEncodeForm(pair.first) + "=" + UrlEncodeForm(pair.second);
  }
  return true;
}

bool ParseKeyValueString(const std::string& text, KeyValuePairs* pairs) {
  if (pairs == nullptr) return false;
  if (text.empty()) return true;
  for (const std::string& piece : SplitByRegex(text, "&")) {
    std::vector<std::string> parts = SplitByRegex(piece, "=");
    // "a=b" is kept and "=b" gets an empty key, but "a", "a=" and "a=b=c" are skipped.
    if (parts.size() == 2) pairs->emplace_back(parts[0], parts[1]);
  }
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
