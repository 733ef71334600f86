#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quenta {
class Logger;
}

// Text helpers of the utility library. All texts are byte strings holding UTF-8.
namespace StringUtils {

// to = from; always true.
bool CopyString(const std::string& from, std::string& to);
bool AssignString(const std::string& from, std::string& to);

// C atoi / atoll rules (leading blanks, optional sign, digits up to the first other byte, 0
// when none); a value out of range is clamped instead of being undefined.
int StringToInt(const std::string& text);
int ToInt(const std::string& text);
int64_t StringToInt64(const std::string& text);

// printf "%d", "%lld" and "%f"; always true.
bool ConvertIntToString(int value, std::string& out);
bool ConvertInt64ToString(int64_t value, std::string& out);
bool ConvertDoubleToString(double value, std::string& out);

// "Error <n> <strerror text>"; -1 stands for the current errno.
std::string ErrnoText(int error = -1);

// "0x"/"0X" at the first byte: hexadecimal; otherwise decimal with optional sign after
// leading white space. No number gives 0; out of range gives INT64_MAX or INT64_MIN.
int64_t ParseNumber(const std::string& text);

// A new random (version 4) UUID, 8-4-4-4-12 upper-case hex digits, no braces. Replaces out.
bool CreateGUIDString(std::string& out);

// Standard Base64 with "=" padding, appended to out (not cleared). Fails on null data or a
// count below 1.
bool utilEncodeDataInBase64(const void* data, int count, std::string& out, quenta::Logger* logger);

// Decodes a NUL-terminated Base64 text. Only the standard alphabet, "=" padding and white space
// (skipped) are accepted; anything else fails. On success *outCount is set and, when it is above
// 0 and out is given, *out receives a new[]-allocated array the caller releases with delete[].
// On failure the out values are untouched.
bool utilDecodeBase64Data(const char* text, int length, unsigned char** out, int* outCount,
                          quenta::Logger* logger);
// The same, into a vector (replaced on success only).
bool utilDecodeBase64Data(const std::string& text, std::vector<unsigned char>& out,
                          quenta::Logger* logger);

// Percent-escapes everything but letters, digits, "-._~" and "!*'()". False, text unchanged,
// when the text is not valid UTF-8.
bool EscapeURLString(std::string& text);
// Percent-escapes every byte but letters, digits and "-._~" (upper-case hex), so the result
// is one path segment or one query value whatever the input.
std::string EscapeUnreserved(const std::string& text);
// Replaces every "%XX"; false, text unchanged, on a malformed escape or when the result is not
// UTF-8. "+" stays "+".
bool UnescapeURLString(std::string& text);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(const std::string& text);

}  // namespace StringUtils

namespace quenta {

std::string IntToString(int value);
std::string IntToDecimalString(int value);
std::string LongToString(long value);

// ASCII letters only; every other byte is copied as it is.
std::string ToLowerCopy(const std::string& text);
std::string ToUpperCopy(const std::string& text);

// Plain copies: they mark where text crosses to and from the platform.
std::string ToUTF8String(const std::string& text);
std::string FromUTF8String(const std::string& text);

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator);

// Replaces every occurrence, searching on after each inserted replacement (so a replacement
// holding the search text is not replaced again). An empty search text changes nothing.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);

// Clears out and appends the pieces between delimiters (empty ones included). An empty text
// gives no piece; an empty delimiter gives the whole text as one piece. Returns the count.
int SplitString(std::vector<std::string>& out, const std::string& text,
                const std::string& delimiter);

// Largest output InflateString produces by default.
constexpr size_t kDefaultMaxInflatedSize = 64u * 1024u * 1024u;

// Decodes a gzip stream held in memory. True only when the stream ended and the output stayed
// within maxOutput bytes; otherwise false with out empty. The stream is read twice so that the
// output is held in one block of its own size, never more.
bool InflateString(const std::string& gzipData, std::string& out,
                   size_t maxOutput = kDefaultMaxInflatedSize);

// Adds the key=value pieces of the query (after the first "?") to params. No decoding, the map
// is not cleared. False only for an empty URL.
bool ParseQueryString(const std::string& url, std::map<std::string, std::string>& params);

// Appends the parameters, each key and value percent-escaped, before the URL's fragment.
std::string AddQueryParametersToURL(const std::string& url,
                                    const std::map<std::string, std::string>& params);

// Five parts of a dotted version, most significant first. Callers start from zeros.
struct VersionNumber {
  int64_t parts[5] = {0, 0, 0, 0, 0};
};

// atoi of each dotted piece into the parts in order (at most five); always true.
bool ParseVersionString(const std::string& text, VersionNumber& version);
// -1, 0 or 1.
int CompareVersionNumbers(const VersionNumber& a, const VersionNumber& b);
// ParseNumber of each dotted piece.
std::vector<int64_t> SplitVersionNumbers(const std::string& text);
// Pairwise comparison; with an equal common part the longer list is higher (1.2 < 1.2.0).
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace quenta
