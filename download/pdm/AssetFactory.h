#pragma once

#include <memory>
#include <string>

namespace pdm {

class AssetBase;

// Makes an asset from its XML text by its type: "BINARY", "ZIP" or "DMG" (exactly).
class AssetFactory {
 public:
  // Null when the text is not XML, has no type or an unknown one, or the asset's fields are
  // unusable (WARN lines). Relative paths are joined to baseUrl.
  std::unique_ptr<AssetBase> createAsset(const std::string& xml, const std::string& baseUrl) const;
};

}  // namespace pdm
