#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "AssetBase.h"

namespace pdm {

struct ManifestInfo {
  std::string version;
  // The last asset listed.
  std::unique_ptr<AssetBase> asset;
};

// A manifest comes from outside: a longer one is refused before it is read, as an unreadable
// one is. 100,000 assets with absolute addresses take about 35 MB.
constexpr size_t kMaxManifestBytes = 64u * 1024u * 1024u;

// The line logged for a manifest that cannot be read (or is longer than kMaxManifestBytes);
// fromFile and source as for ParseManifest.
std::string UnreadableManifestError(bool fromFile, const std::string& source);

// Reads a package manifest's text: its version and its asset, whose URLs are resolved against
// baseUrl (a manifest URL up to its last "/", exclusive; may be empty when every URL is
// absolute) and must be allowed addresses (https, or plain http to a loopback host when
// allowLoopbackHttp). fromFile and source only shape the message. On failure error holds the
// line to log at ERROR and out.asset is null. The text is read in one pass holding one asset at a
// time; a text longer than kMaxManifestBytes is refused unread.
bool ParseManifest(const std::string& text, const std::string& baseUrl, bool allowLoopbackHttp,
                   bool fromFile, const std::string& source, ManifestInfo& out,
                   std::string& error);

}  // namespace pdm
