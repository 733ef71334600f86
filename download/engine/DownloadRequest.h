#pragma once

#include <string>

#include "DownloadPreference.h"

namespace dle {

// What to download and where to; the engine copies what it needs and keeps no pointer to it.
struct DownloadRequest {
  // http or https URL of the file; required.
  std::string serverfullpath;
  // Optional second URL whose path the HEAD requests use.
  std::string serverfullpathForHeadCall;
  std::string targetFolder;
  // Final file name; empty takes the last element of the URL's path.
  std::string targetFileName;
  // Empty means "Velmora".
  std::string userAgent;
  // Empty means "Zorvo.referer".
  std::string referer;
  DownloadPreference preference;
  bool adaptiveConnectionCount = true;
  bool resumable = true;
};

}  // namespace dle
