#pragma once

#include <memory>
#include <string>

class XMLParser;

namespace pdm {

class AssetBase;

// Makes an asset from its XML text by its type: "BINARY", "ZIP" or "DMG" (exactly).
class AssetFactory {
 public:
  // Null when the text is not XML, has no type or an unknown one, or the asset's fields are
  // unusable (WARN lines). Relative paths are joined to baseUrl.
  std::unique_ptr<AssetBase> createAsset(const std::string& xml, const std::string& baseUrl) const;
  // The same from a parser holding the asset element as its document.
  std::unique_ptr<AssetBase> createAsset(XMLParser& asset, const std::string& baseUrl) const;
};

}  // namespace pdm
