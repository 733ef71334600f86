#include "ManifestParser.h"

#include <vector>

#include "AssetFactory.h"
#include "HTTPLogRedaction.h"
#include "PdmLoggerHolder.h"
#include "PdmUrl.h"
#include "XMLParser.h"

namespace pdm {

namespace {

const char kVersionPath[] = "//manifest/version";
const char kAssetPath[] = "//manifest/asset_list/asset";

}  // namespace

std::string UnreadableManifestError(bool fromFile, const std::string& source) {
  return (fromFile ? "Could not init xml parser with download manifest file at "
                   : "Could not init xml parser with download manifest XML at ") +
         source;
}

bool ParseManifest(const std::string& text, const std::string& baseUrl, bool allowLoopbackHttp,
                   bool fromFile, const std::string& source, ManifestInfo& out,
                   std::string& error) {
  out.asset.reset();
  if (text.size() > kMaxManifestBytes) {
    error = UnreadableManifestError(fromFile, source);
    return false;
  }
  // The text is read once, asset by asset, and only one asset is held at a time. What the
  // assets log waits until the text has turned out to be a manifest with a version and assets.
  PdmHeldLines assetLines;
  const AssetFactory factory;
  bool versionSeen = false, haveVersion = false;
  std::string version;
  size_t assets = 0;
  bool unusable = false;
  std::unique_ptr<AssetBase> asset;
  const bool read = XMLParser::StreamXMLString(
      text, {kVersionPath, kAssetPath}, [&](size_t path, XMLParser& element) {
        if (path == 0) {
          // The first version element is the one, read where it stands in the manifest.
          if (!versionSeen) haveVersion = element.streamedStringValue(version);
          versionSeen = true;
          return;
        }
        ++assets;
        if (unusable) return;
        // The last asset listed is the one; an earlier one is released.
        asset.reset();
        asset = factory.createAsset(element, baseUrl);
        unusable = asset == nullptr;
      });
  if (!read) {
    error = UnreadableManifestError(fromFile, source);
    return false;
  }
  if (!haveVersion) {
    error = "Could not find manifest version";
    return false;
  }
  out.version = version;
  if (assets == 0) {
    error = "Could not find the asset info in manifest file";
    return false;
  }
  assetLines.release();
  if (unusable) {
    error = "This asset type is not supported";
    return false;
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
