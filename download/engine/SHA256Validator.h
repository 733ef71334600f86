#pragma once

#include "ValidatorBase.h"

namespace dle {

// Segment digests in SHA-256 (algorithm "TYPE2"): 32 bytes, 64 hex characters.
class SHA256Validator : public ValidatorBase {
 public:
  static constexpr uint32_t kDigestSize = 32;

  SHA256Validator();
  ~SHA256Validator() override;

  bool digestHex(const void* data, uint32_t length, std::string& out) override;
  bool computeDigest(const void* data, uint32_t length, unsigned char* out,
                     uint32_t* outLength) override;
};

}  // namespace dle
