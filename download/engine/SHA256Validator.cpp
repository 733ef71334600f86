/*
 * Supplies the SHA-256 function and digest size to the shared helpers of ValidatorBase; the same
 * kDigestSize goes into both methods, which keeps hex and binary digests consistent in length.
 */
#include "SHA256Validator.h"

#include <openssl/evp.h>

namespace dle {

SHA256Validator::SHA256Validator() : ValidatorBase(2, "TYPE2") {}

SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::digestHex(const void* data, uint32_t length, std::string& out) {
  return digestHexOfSize(kDigestSize, data, length, out);
}

bool SHA256Validator::computeDigest(const void* data, uint32_t length, unsigned char* out,
                                    uint32_t* outLength) {
  return evpDigest(EVP_sha256(), kDigestSize, data, length, out, outLength);
}

}  // namespace dle
