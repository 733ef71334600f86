#pragma once

#include "AssetBase.h"

namespace pdm {

// A plain file: downloaded as it is, never unpacked.
class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kBinary) {}
};

}  // namespace pdm
