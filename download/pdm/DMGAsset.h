#pragma once

#include <string>

#include "CompressedAssetBase.h"

namespace pdm {

// A disk image: attached read-only, its contents merged into the target, detached again.
class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kDmg) {}
  ~DMGAsset() override;
  // Copies from wherever the image is attached (an existing attachment elsewhere is used and
  // left alone); an attachment of its own is detached right after the copy, failed or not.
  int32_t extract() override;

  bool prepared() const { return prepared_; }
  bool mountedByUs() const { return mountedByUs_; }
  const std::string& mountPath() const { return mountPath_; }

 private:
  void detachOwnMount();

  bool prepared_ = false;
  bool mountedByUs_ = true;
  std::string mountPath_;
  // Where this asset attached the image and has not detached it yet; empty otherwise.
  std::string ownMount_;
};

}  // namespace pdm
