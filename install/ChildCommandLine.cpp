/*
 * Builds the child's argument list and checks such a list by position, each option's prefix first
 * and then its value's own rule. The builder joins options and values unchecked, so a bad value
 * shows only when the checker runs on the result. Checking stops at the first failure, and no
 * state is kept between calls.
 */
#include "ChildCommandLine.h"

#include <cctype>

namespace childline {

namespace {

// A text shorter than the prefix compares unequal, and rest changes only on a match.
bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string head(prefix);
  if (text.compare(0, head.size(), head) != 0) return false;
  rest = text.substr(head.size());
  return true;
}

bool Fail(std::string* problem, const std::string& why) {
  if (problem != nullptr) *problem = why;
  return false;
}

}  // namespace

bool IsGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each group's length plus one hyphen gives the next position: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool IsChannelName(const std::string& text) {
  // A second slash stays in the right-hand part and fails IsGuid, so only 36+1+36 = 73 characters
  // pass.
  const size_t slash = text.find('/');
  return slash != std::string::npos && IsGuid(text.substr(0, slash)) &&
         IsGuid(text.substr(slash + 1));
}

bool IsLocaleValue(const std::string& text) {
  if (text.empty() || text.size() > kMaxLocaleLength) return false;
  // Unsigned, because isalnum is undefined for negative char values.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool IsTestValue(const std::string& text) {
  if (text.size() > kMaxTestLength) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::vector<std::string> BuildChildArguments(const std::string& channelName,
                                             const std::string& locale, const std::string* test) {
  std::vector<std::string> arguments{kPipeNameOption + channelName, kLocaleOption + locale};
  // A null test adds nothing, while an empty one still adds a bare "--test=", which the checker
  // accepts.
  if (test != nullptr) arguments.push_back(kTestOption + *test);
  return arguments;
}

bool CheckChildArguments(const std::vector<std::string>& arguments, std::string* problem) {
  if (arguments.size() != 2 && arguments.size() != 3)
    return Fail(problem, "the child takes two or three arguments");
  std::string value;
  if (!StartsWith(arguments[0], kPipeNameOption, value) || !IsChannelName(value))
    return Fail(problem, "the first argument is not a channel name");
  if (!StartsWith(arguments[1], kLocaleOption, value) || !IsLocaleValue(value))
    return Fail(problem, "the second argument is not a locale");
  if (arguments.size() == 3 &&
      (!StartsWith(arguments[2], kTestOption, value) || !IsTestValue(value)))
    return Fail(problem, "the third argument is not a test option");
  return true;
}

}  // namespace childline
