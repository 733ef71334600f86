#include "MD5Validator.h"

#include <openssl/evp.h>

namespace dle {

MD5Validator::MD5Validator() : ValidatorBase(1, "TYPE1") {}

MD5Validator::~MD5Validator() = default;

bool MD5Validator::digestHex(const void* data, uint32_t length, std::string& out) {
  unsigned char digest[kDigestSize];
  uint32_t digestLength = sizeof digest;
  char hex[2 * kDigestSize + 1];
  if (!computeDigest(data, length, digest, &digestLength) ||
      !getHashValueInHex(digest, digestLength, hex, sizeof hex)) {
    return false;
  }
  out.assign(hex, 2 * static_cast<size_t>(digestLength));
  return true;
}

bool MD5Validator::computeDigest(const void* data, uint32_t length, unsigned char* out,
                                 uint32_t* outLength) {
  if ((data == nullptr && length > 0) || out == nullptr || outLength == nullptr ||
      *outLength < kDigestSize) {
    return false;
  }
  static const unsigned char kNothing = 0;
  unsigned int written = 0;
  if (EVP_Digest(length > 0 ? data : &kNothing, length, out, &written, EVP_md5(), nullptr) != 1 ||
      written != kDigestSize) {
    return false;
  }
  *outLength = kDigestSize;
  return true;
}

}  // namespace dle
