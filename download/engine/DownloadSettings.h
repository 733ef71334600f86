#pragma once

#include <cstdint>
#include <string>

#include "CustomHeaders.h"
#include "DownloadPreference.h"

namespace dle {

// The engine's own record of one download: the checked copy of the client's request and
// preference and what was derived from them. Built by RequestIntake, read by every part of the
// engine.
struct DownloadSettings {
  DownloadSettings() { preference.threadCount = 12; }

  DownloadPreference preference;
  // Request folder plus "/", or empty.
  std::string targetFolder;
  // fileName plus ".zamdownload".
  std::string tempFileName;
  std::string fileName;
  std::string serverFullPath;
  // The host without port; an IPv6 address keeps its brackets.
  std::string host;
  // After the host's "/", without the leading "/"; the query stays, a fragment does not.
  std::string path;
  std::string headServerFullPath;
  std::string headPath;
  std::string userAgent;
  std::string referer;
  uint64_t port = 0;
  int32_t isHttps = 0;
  bool resumable = true;
  bool adaptiveConnectionCount = true;
  bool singleStream = false;
  bool freshStart = true;
  bool noRetryOnHttpErrors = false;
  uint64_t maxRetryAfterSeconds = 60;
  // Built from preference.customHeaders (plus the compression header in single-stream mode);
  // none while there are no custom headers.
  HeaderObjects headerObjects;
};

}  // namespace dle
