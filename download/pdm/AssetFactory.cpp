/*
 * Turns an asset element into the BinaryAsset, ZIPAsset or DMGAsset that its type text names, and
 * hands it out only once its fields have been read. The text overload just parses and passes its
 * parser to the other one, so null is the sole sign of failure for both.
 */
#include "AssetFactory.h"

#include "BinaryAsset.h"
#include "DMGAsset.h"
#include "PdmLoggerHolder.h"
#include "XMLParser.h"
#include "ZIPAsset.h"

namespace pdm {

namespace {
const char kTag[] = "AssetFactory";
const std::string kTypeQuery = "//asset/asset_type";  // made once for every asset
}  // namespace

std::unique_ptr<AssetBase> AssetFactory::createAsset(const std::string& xml,
                                                     const std::string& baseUrl) const {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) return nullptr;
  return createAsset(parser, baseUrl);
}

std::unique_ptr<AssetBase> AssetFactory::createAsset(XMLParser& parser,
                                                     const std::string& baseUrl) const {
  std::string type;
  if (!parser.stringValueForXQuery(kTypeQuery, type)) return nullptr;
  std::unique_ptr<AssetBase> asset;
  if (type == "BINARY") {
    asset.reset(new BinaryAsset());
  } else if (type == "ZIP") {
    asset.reset(new ZIPAsset());
  } else if (type == "DMG") {
    asset.reset(new DMGAsset());
  } else {
    PdmWarn(kTag, "The type %s does not correspond to any asset type", type.c_str());
    return nullptr;
  }
  // Set before the fields are read, because initFromDocument takes no base URL itself and joins
  // relative paths to this one.
  asset->setBaseUrl(baseUrl);
  if (!asset->initFromDocument(parser)) {
    PdmWarn(kTag, "The asset initialization failed");
    return nullptr;
  }
  return asset;
}

}  // namespace pdm
