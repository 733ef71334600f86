/*
 * Parses decimal text with an overflow test before each digit, in one lenient and one strict form,
 * beside small string helpers.
 */
#include "EngineTextUtils.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace dle {

void toUnsigned(const std::string& text, uint64_t& value) {
  value = 0;
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tests whether value * 10 + digit passes the maximum without computing it, as that would
    // wrap. At 1844674407370955161 a further 5 just fits, giving 18446744073709551615, and a 6
    // does not.
    if (value > (kMax - digit) / 10) {
      value = kMax;
      return;
    }
    value = value * 10 + digit;
  }
}

bool parseDecimalDigits(const char* text, size_t length, uint64_t& value) {
  value = 0;
  uint64_t result = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < length; ++i) {
    // Null is refused only when a character is needed, so null with length 0 passes.
    if (text == nullptr || text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool formatUnsigned(uint64_t value, std::string& text) {
  text = std::to_string(value);
  return true;
}

bool copyString(const std::string& source, std::string& destination) {
  destination = source;
  return true;
}

size_t stringLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

}  // namespace dle
