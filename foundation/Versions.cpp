// Dotted version numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "StringUtils.h"

namespace quenta {

bool ParseVersionString(const std::string& text, VersionNumber& version) {
  std::vector<std::string> pieces;
  SplitString(pieces, text, ".");
  // A short text leaves the later parts as the caller had them: "1.2" writes only parts[0] and
  // parts[1].
  for (size_t i = 0; i < pieces.size() && i < 5; ++i) {
    version.parts[i] = StringUtils::StringToInt(pieces[i]);
  }
  return true;
}

int CompareVersionNumbers(const VersionNumber& a, const VersionNumber& b) {
  // The most significant difference decides, so 1.9.9 is below 2.0.0 whatever follows the first
  // part.
  for (int i = 0; i < 5; ++i) {
    if (a.parts[i] < b.parts[i]) return -1;
    if (a.parts[i] > b.parts[i]) return 1;
  }
  return 0;
}

std::vector<int64_t> SplitVersionNumbers(const std::string& text) {
  std::vector<std::string> pieces;
  SplitString(pieces, text, ".");
  std::vector<int64_t> numbers;
  numbers.reserve(pieces.size());
  // An empty piece still takes its place as 0, and a "0x" piece is read as hexadecimal: "1..0x10"
  // gives 1, 0, 16.
  for (const std::string& piece : pieces) numbers.push_back(StringUtils::ParseNumber(piece));
  return numbers;
}

int CompareVersions(const std::string& a, const std::string& b) {
  const std::vector<int64_t> left = SplitVersionNumbers(a);
  const std::vector<int64_t> right = SplitVersionNumbers(b);
  const size_t common = left.size() < right.size() ? left.size() : right.size();
  // Pieces compare as numbers, not text, so 1.10 ranks above 1.9. An empty text has no numbers and
  // skips this loop, ranking below "0".
  for (size_t i = 0; i < common; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  // Equal common part: more numbers ranks higher, so 1.2 sorts below 1.2.0.
  if (left.size() < right.size()) return -1;
  if (left.size() > right.size()) return 1;
  return 0;
}

}  // namespace quenta
