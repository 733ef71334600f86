#pragma once

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

enum DigestAlgorithm : int32_t { Sha1 = 0, Sha256 = 1, Sha512 = 2 };

// Lower-case hexadecimal digest of the bytes. False, with out untouched, for an empty input or
// an unknown algorithm.
bool DigestToHex(DigestAlgorithm algorithm, const std::string& input, std::string& out);

// Standard Base64 with padding.
std::string Base64Encode(const unsigned char* data, int32_t length);
// Lenient: both alphabets, padding optional, unknown characters read as 0.
std::string Base64Decode(const std::string& text);
// URL-safe alphabet; "=" padding only when pad is true.
std::string Base64UrlEncode(const unsigned char* data, uint64_t length, bool pad);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
