#pragma once

#include "AssetBase.h"

namespace pdm {

// An asset that can be unpacked into its extraction target.
class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;
  // 0 success, 2 failure.
  virtual int32_t extract() = 0;
};

}  // namespace pdm
