// Base64 of RFC 4648, standard alphabet, "=" padding.
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "StringUtils.h"

namespace StringUtils {

namespace {

// Passed as the source tag with each failure logged below.
const char kTag[] = "StringUtils";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digit values take 0 to 63, so these negative marks can share one table with them and still be
// told apart.
constexpr signed char kPadding = -2;
constexpr signed char kSkip = -3;
constexpr signed char kInvalid = -1;

// Maps each of the 256 byte values to its 6-bit digit value or to one of the negative marks.
// Lookups go through unsigned char, because a plain char above 0x7F may be negative and would
// index before the array.
struct DecodeTable {
  signed char value[256];
  constexpr DecodeTable() : value() {
    // Everything starts out as invalid, so the steps after this only name the bytes that are
    // accepted.
    for (int i = 0; i < 256; ++i) value[i] = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    value[static_cast<unsigned char>('=')] = kPadding;
    for (char c : {' ', '\t', '\r', '\n', '\v', '\f'}) value[static_cast<unsigned char>(c)] = kSkip;
  }
};

// Built at compile time: no initialisation race between decoding threads.
constexpr DecodeTable kDecodeTable;

// Decodes into bytes. Characters outside the alphabet fail rather than being read as some value:
// base64url text would otherwise decode to wrong bytes silently.
bool Base64Decode(const char* text, std::vector<unsigned char>& bytes) {
  // Collects four significant characters, then turns them into one to three bytes. "TWFu" gives
  // 19, 22, 5, 46 and so the bytes 0x4D 0x61 0x6E ("Man"); white space between them is passed over
  // and does not count towards the four.
  signed char group[4];
  int filled = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    signed char v = kDecodeTable.value[static_cast<unsigned char>(*p)];
    if (v == kSkip) continue;
    if (v == kInvalid) return false;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    // Padding may stand only in the last two places. This also keeps the mark -2 out of the shifts
    // below, where it would become a huge unsigned number. "T===" fails here and "TQ=u" on the
    // next test.
    if (group[0] == kPadding || group[1] == kPadding) return false;
    if (group[2] == kPadding && group[3] != kPadding) return false;
    unsigned b0 = static_cast<unsigned>(group[0]);
    unsigned b1 = static_cast<unsigned>(group[1]);
    bytes.push_back(static_cast<unsigned char>((b0 << 2) | (b1 >> 4)));
    if (group[2] == kPadding) continue;
    unsigned b2 = static_cast<unsigned>(group[2]);
    bytes.push_back(static_cast<unsigned char>(((b1 & 0x0F) << 4) | (b2 >> 2)));
    if (group[3] == kPadding) continue;
    unsigned b3 = static_cast<unsigned>(group[3]);
    bytes.push_back(static_cast<unsigned char>(((b2 & 0x03) << 6) | b3));
  }
  // An incomplete last group fails, so padding is mandatory: "TQ" is refused while "TQ==" gives
  // one byte. Text of white space alone succeeds with no bytes.
  return filled == 0;
}

}  // namespace

// Appends to out and keeps what it already holds; on invalid arguments out is left alone.
bool utilEncodeDataInBase64(const void* data, int count, std::string& out, quenta::Logger* logger) {
  if (data == nullptr || count <= 0) {
    quenta::LibLog(logger, 40, kTag, "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t size = static_cast<size_t>(count);
  // Each started group of three bytes takes four characters: 4 input bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= size; i += 3) {
    unsigned triple = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(triple >> 18) & 0x3F];
    out += kAlphabet[(triple >> 12) & 0x3F];
    out += kAlphabet[(triple >> 6) & 0x3F];
    out += kAlphabet[triple & 0x3F];
  }
  // One byte left: its 8 bits are filled up with zeros to two digits, so "M" becomes "TQ==".
  if (size - i == 1) {
    unsigned triple = unsigned{bytes[i]} << 16;
    out += kAlphabet[(triple >> 18) & 0x3F];
    out += kAlphabet[(triple >> 12) & 0x3F];
    out += "==";
  } else if (size - i == 2) {
    // Two bytes left: 16 bits are filled up to three digits, so "Ma" becomes "TWE=".
    unsigned triple = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8);
    out += kAlphabet[(triple >> 18) & 0x3F];
    out += kAlphabet[(triple >> 12) & 0x3F];
    out += kAlphabet[(triple >> 6) & 0x3F];
    out += '=';
  }
  return true;
}

// The text must end in a zero byte, which is where decoding stops. On success the caller owns the
// array and releases it with delete[].
bool utilDecodeBase64Data(const char* text, int length, unsigned char** out, int* outCount,
                          quenta::Logger* logger) {
  if (text == nullptr || length == 0) {
    quenta::LibLog(logger, 40, kTag, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  std::vector<unsigned char> bytes;
  // The size is reported through an int, so a result that would not fit is treated as a failure.
  if (!Base64Decode(text, bytes) || bytes.size() > static_cast<size_t>(INT_MAX)) {
    quenta::LibLog(logger, 40, kTag, "Failed to decode from base 64.");
    return false;
  }
  if (outCount != nullptr) *outCount = static_cast<int>(bytes.size());
  // When nothing was decoded, no array is allocated and *out keeps its old value, so callers go by
  // the count. With a null out only the count is delivered.
  if (!bytes.empty() && out != nullptr) {
    *out = new unsigned char[bytes.size()];
    std::memcpy(*out, bytes.data(), bytes.size());
  }
  return true;
}

bool utilDecodeBase64Data(const std::string& text, std::vector<unsigned char>& out,
                          quenta::Logger* logger) {
  if (text.empty()) {
    quenta::LibLog(logger, 40, kTag, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  // An embedded NUL would end the C text early and hide the bytes after it.
  if (text.find('\0') != std::string::npos) {
    quenta::LibLog(logger, 40, kTag, "Failed to decode from base 64.");
    return false;
  }
  // Decoding goes into a local vector that is swapped in at the end: a failure leaves out
  // unchanged, and success replaces its content instead of appending.
  std::vector<unsigned char> bytes;
  if (!Base64Decode(text.c_str(), bytes)) {
    quenta::LibLog(logger, 40, kTag, "Failed to decode from base 64.");
    return false;
  }
  out.swap(bytes);
  return true;
}

}  // namespace StringUtils
