/*
 * Hashes bytes to hexadecimal through OpenSSL and converts bytes to and from Base64. Both encoders
 * share Encode and differ in alphabet and padding, while the decoder reads either alphabet through
 * one table. Decoded bytes come back in a std::string and may include zeros. An empty string is
 * also the answer to input that cannot be converted, so callers cannot tell the two apart.
 */
#include "signin/base/Digests.h"

#include <openssl/evp.h>

#include <new>

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const std::string kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes form 24 bits and give four characters: "Man" becomes "TWFu". One or two bytes left
// over give two or three characters, filled up with "=" when pad is set: "M" becomes "TQ==", or
// "TQ" without padding.
std::string Encode(const unsigned char* data, uint64_t length, const char* alphabet, bool pad) {
  std::string text;
  // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters.
  text.reserve(static_cast<size_t>((length + 2) / 3 * 4));
  uint64_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
    text += alphabet[group & 63];
  }
  uint64_t left = length - i;
  if (left > 0) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (left == 2) group |= uint32_t{data[i + 1]} << 8;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    if (left == 2) text += alphabet[(group >> 6) & 63];
    if (pad) text.append(3 - left, '=');
  }
  return text;
}

// The alphabets differ only in their last two characters, so "+" and "-" both map to 62, "/" and
// "_" to 63. Bytes in neither keep 0, the value of "A".
struct DecodeTable {
  unsigned char values[256] = {};
  DecodeTable() {
    for (int i = 0; i < 64; ++i) {
      values[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<unsigned char>(i);
      values[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<unsigned char>(i);
    }
  }
};

}  // namespace

bool DigestToHex(DigestAlgorithm algorithm, const std::string& input, std::string& out) {
  if (input.empty()) return false;
  const EVP_MD* md = nullptr;
  switch (algorithm) {
    case Sha1: md = EVP_sha1(); break;
    case Sha256: md = EVP_sha256(); break;
    case Sha512: md = EVP_sha512(); break;
    default: return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length goes in as size_t: inputs of 4 GiB and more are digested whole.
  if (md == nullptr || EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr) != 1)
    return false;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  out = text;
  return true;
}

std::string Base64Encode(const unsigned char* data, int32_t length) {
  if (data == nullptr || length <= 0) return std::string();
  return Encode(data, static_cast<uint64_t>(length), kStandardAlphabet.c_str(), true);
}

std::string Base64UrlEncode(const unsigned char* data, uint64_t length, bool pad) {
  if (data == nullptr || length == 0) return std::string();
  try {
    return Encode(data, length, kUrlAlphabet, pad);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string Base64Decode(const std::string& text) {
  static const DecodeTable table;
  size_t n = text.size();
  // A single character carries 6 bits, too few for a byte. The test also keeps the n - 2 index
  // below in range.
  if (n <= 1) return std::string();
  size_t p = 0;
  if (text[n - 1] == '=') ++p;
  if (text[n - 2] == '=') ++p;
  if (p > 0 && n % 4 != 0) return std::string();
  // Unpadded text is treated as if its padding were there: "TQ" gets p = 2 and n = 4. With a
  // remainder of 1 the last character is ignored.
  if (p == 0) {
    if (n % 4 == 3) {
      p = 1;
      n += 1;
    } else if (n % 4 == 2) {
      p = 2;
      n += 2;
    }
  }
  // n may now exceed the text's length, so positions past the end read as 0.
  auto value = [&text](size_t at) -> uint32_t {
    return at < text.size() ? table.values[static_cast<unsigned char>(text[at])] : 0;
  };
  try {
    std::string bytes;
    bytes.reserve(n / 4 * 3);
    size_t at = 0;
    // Adding p stops the loop before a padded group: with n = 8 and p = 1 it takes the group at 0
    // and leaves the one at 4.
    for (; at + 4 + p <= n; at += 4) {
      uint32_t a = value(at), b = value(at + 1), c = value(at + 2), d = value(at + 3);
      bytes += static_cast<char>((a << 2 | b >> 4) & 0xff);
      bytes += static_cast<char>((b << 4 | c >> 2) & 0xff);
      bytes += static_cast<char>((c << 6 | d) & 0xff);
    }
    if (p > 0) {  // the group after them holds the padded end
      uint32_t a = value(at), b = value(at + 1), c = value(at + 2);
      bytes += static_cast<char>((a << 2 | b >> 4) & 0xff);
      // One "=" means two bytes in the last group, two mean one: "TQ==" gives 19 << 2 | 16 >> 4 =
      // 77, which is "M".
      if (p == 1) bytes += static_cast<char>((b << 4 | c >> 2) & 0xff);
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
