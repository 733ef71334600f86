#pragma once

#include "CompressedAssetBase.h"

namespace pdm {

// A ZIP archive, extracted into the target with each entry's own mode.
class ZIPAsset : public CompressedAssetBase {
 public:
  static constexpr int kAttempts = 3;

  ZIPAsset() : CompressedAssetBase(kZip) {}
  // Gives up at once, between attempts or at the next entry, once the cancel flag is set.
  int32_t extract() override;
};

}  // namespace pdm
