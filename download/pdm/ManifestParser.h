#pragma once

#include <memory>
#include <string>

#include "AssetBase.h"

namespace pdm {

struct ManifestInfo {
  std::string version;
  // The last asset listed.
  std::unique_ptr<AssetBase> asset;
};

// Reads a package manifest's text: its version and its asset, whose URLs are resolved against
// baseUrl (a manifest URL up to its last "/", exclusive; may be empty when every URL is
// absolute) and must be allowed addresses (https, or plain http to a loopback host when
// allowLoopbackHttp). fromFile and source only shape the message. On failure error holds the
// line to log at ERROR and out.asset is null.
bool ParseManifest(const std::string& text, const std::string& baseUrl, bool allowLoopbackHttp,
                   bool fromFile, const std::string& source, ManifestInfo& out,
                   std::string& error);

}  // namespace pdm
