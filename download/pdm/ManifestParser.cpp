#include "ManifestParser.h"

#include "AssetFactory.h"
#include "HTTPLogRedaction.h"
#include "PdmUrl.h"
#include "XMLParser.h"

namespace pdm {

bool ParseManifest(const std::string& text, const std::string& baseUrl, bool allowLoopbackHttp,
                   bool fromFile, const std::string& source, ManifestInfo& out,
                   std::string& error) {
  out.asset.reset();
  XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    error = (fromFile ? "Could not init xml parser with download manifest file at "
                      : "Could not init xml parser with download manifest XML at ") +
            source;
    return false;
  }
  if (!parser.stringValueForXQuery("//manifest/version", out.version)) {
    error = "Could not find manifest version";
    return false;
  }
  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (list == nullptr || count == 0) {
    error = "Could not find the asset info in manifest file";
    return false;
  }
  const AssetFactory factory;
  std::unique_ptr<AssetBase> asset;
  for (int i = 0; i < count; ++i) {
    std::string assetXml;
    // The last asset listed is the one; an earlier one is released.
    asset.reset();
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), assetXml))
      asset = factory.createAsset(assetXml, baseUrl);
    if (asset == nullptr) {
      error = "This asset type is not supported";
      return false;
    }
  }
  for (const std::string& url : {asset->assetUrl(), asset->validationUrl()}) {
    if (!IsAllowedDownloadUrl(url, allowLoopbackHttp)) {
      error = "Address not allowed: " + quenta::RedactURLForLog(url);
      return false;
    }
  }
  out.asset = std::move(asset);
  return true;
}

}  // namespace pdm
