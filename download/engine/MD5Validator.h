#pragma once

#include "ValidatorBase.h"

namespace dle {

// Segment digests in MD5 (algorithm "TYPE1"): 16 bytes, 32 hex characters.
class MD5Validator : public ValidatorBase {
 public:
  static constexpr uint32_t kDigestSize = 16;

  MD5Validator();
  ~MD5Validator() override;

  bool digestHex(const void* data, uint32_t length, std::string& out) override;
  bool computeDigest(const void* data, uint32_t length, unsigned char* out,
                     uint32_t* outLength) override;
};

}  // namespace dle
