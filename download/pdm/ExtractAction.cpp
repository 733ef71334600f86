/*
 * Leaves the unpacking to the asset's extract() and passes on 1 and 2, anything else as 0.
 */
#include "ExtractAction.h"

#include "CompressedAssetBase.h"

namespace pdm {

int32_t ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr) return 2;
  const int32_t result = compressed->extract();
  if (result == 2 || result == 1) return result;
  return 0;
}

}  // namespace pdm
