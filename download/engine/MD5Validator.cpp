/*
 * Supplies the MD5 function and digest size, and leaves the work to helpers of ValidatorBase; both
 * methods pass the same kDigestSize, so text and binary digests agree in length.
 */
#include "MD5Validator.h"

#include <openssl/evp.h>

namespace dle {

MD5Validator::MD5Validator() : ValidatorBase(1, "TYPE1") {}

MD5Validator::~MD5Validator() = default;

bool MD5Validator::digestHex(const void* data, uint32_t length, std::string& out) {
  return digestHexOfSize(kDigestSize, data, length, out);
}

bool MD5Validator::computeDigest(const void* data, uint32_t length, unsigned char* out,
                                 uint32_t* outLength) {
  return evpDigest(EVP_md5(), kDigestSize, data, length, out, outLength);
}

}  // namespace dle
