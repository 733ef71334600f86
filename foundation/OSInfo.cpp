/*
 * Reads machine and version facts from the platform layer and turns them into numbers and text.
 * GetCurrentOSVersion parses strictly into an OSVersionInfo, which the text builders and
 * CompareOSVersions take. GetOSVersionString chains the parse, the dotted text and the bitness
 * suffix, stopping at the first failure.
 */
#include "OSInfo.h"

#include <cinttypes>
#include <cstdio>

#include "platform/SystemInfo.h"

namespace quenta {

namespace {

// One run of decimal digits, no sign, within int64.
bool ParseNumberPart(const std::string& text, size_t* pos, int64_t* out) {
  const size_t start = *pos;
  int64_t value = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    const int digit = text[*pos] - '0';
    // Tests before multiplying, as signed overflow is undefined. With value 922337203685477580 the
    // digit 7 still fits and gives INT64_MAX, while 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++*pos;
  }
  // No digit at all is an error, which rejects "14." and "14..1".
  if (*pos == start) return false;
  *out = value;
  return true;
}

}  // namespace

bool GetCurrentOSBitness(int32_t& bitness) {
  const std::string machine = platform::MachineName();
  if (machine.empty()) return false;
  const bool is32 = machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686";
  bitness = is32 ? 32 : 64;
  return true;
}

bool GetCurrentOSVersion(OSVersionInfo& version) {
  const std::string text = platform::OSVersionText();
  // Filled aside, so a failure halfway cannot leave the caller with a mixed version.
  OSVersionInfo parsed;
  size_t pos = 0;
  if (!ParseNumberPart(text, &pos, &parsed.major)) return false;
  if (pos >= text.size() || text[pos] != '.') return false;
  ++pos;
  if (!ParseNumberPart(text, &pos, &parsed.minor)) return false;
  if (pos < text.size()) {
    if (text[pos] != '.') return false;
    ++pos;
    if (!ParseNumberPart(text, &pos, &parsed.patch)) return false;
    if (pos != text.size()) return false;
  }
  version = parsed;
  return true;
}

bool GetCurrentOSName(const OSVersionInfo& version, std::string& name) {
  char buffer[96];
  snprintf(buffer, sizeof buffer, "Mac OS %ld.%ld.%ld", static_cast<long>(version.major),
           static_cast<long>(version.minor), static_cast<long>(version.patch));
  name = buffer;
  return true;
}

bool GetCurrentOSArchitecture(int32_t& architecture) {
  architecture = platform::Architecture() == "arm64" ? kOSArchArm64 : kOSArchX64;
  return true;
}

bool GetOSVersionStringFromOSVersion(const OSVersionInfo& version, std::string& out) {
  // Three numbers of up to 20 characters, two dots and the terminator take 63 bytes, so nothing is
  // cut.
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%lld.%lld.%lld", static_cast<long long>(version.major),
           static_cast<long long>(version.minor), static_cast<long long>(version.patch));
  out = buffer;
  return true;
}

bool GetOSVersionString(std::string& out, bool withBitness) {
  OSVersionInfo version;
  if (!GetCurrentOSVersion(version)) return false;
  GetOSVersionStringFromOSVersion(version, out);
  if (!withBitness) return true;
  int32_t bitness = 0;
  if (!GetCurrentOSBitness(bitness)) return false;
  char buffer[16];
  snprintf(buffer, sizeof buffer, ":%d", static_cast<int>(bitness));
  out += buffer;
  return true;
}

int CompareOSVersions(const OSVersionInfo& a, const OSVersionInfo& b) {
  const int64_t left[] = {a.major, a.minor, a.patch};
  const int64_t right[] = {b.major, b.minor, b.patch};
  // Compared as numbers from the left, so 10.9 is below 10.15, which a text comparison would
  // reverse.
  for (int i = 0; i < 3; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

bool Is64BitProcess() { return true; }

}  // namespace quenta
