#pragma once

#include "ActionBase.h"

namespace pdm {

// Unpacks the asset into its extraction target: a ZIP archive is extracted, a disk image
// attached and copied. An asset that cannot be unpacked (a plain file) fails.
class ExtractAction : public ActionBase {
 public:
  static constexpr int32_t kType = 1;

  ExtractAction() : ActionBase(kType) {}
  int32_t execute(AssetBase* asset) override;
};

}  // namespace pdm
