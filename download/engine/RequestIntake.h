#pragma once

#include <cstdint>
#include <string>

#include "DownloadPreference.h"
#include "DownloadRequest.h"
#include "DownloadSettings.h"

namespace dle {

// The intake of a client's request and preference into the engine's settings.

// The parts of a download URL the engine uses.
struct DownloadURL {
  // As the URL names it; an IPv6 address keeps its brackets.
  std::string host;
  // After the host's "/", without that "/"; the query stays, a fragment does not.
  std::string path;
  // The path's last element, without query or fragment; may be empty.
  std::string fileName;
  uint64_t port = 0;
  int32_t isHttps = 0;
};

// Parses an http or https URL (scheme compared without regard to case). False with the reason
// for a URL without a scheme or with another one, a port outside 1 to 65535, user information,
// or anything libcurl's URL parser refuses.
bool ParseDownloadURL(const std::string& url, DownloadURL& parsed, std::string& reason);

// One plain file name: not empty, ".", "..", and free of "/", NUL and control characters; the
// engine writes and renames files of this name as root inside the target folder only. False
// with the reason otherwise.
bool IsPlainFileName(const std::string& name, std::string& reason);

// Applies a preference to the settings: segment size clamped to 64 KiB ... 4 MiB, the thread
// count rule of the chosen adaptive algorithm, credentials only when given, headers merged or
// replaced (rebuilding headerObjects). Never fails.
void ApplyPreference(DownloadSettings& settings, const DownloadPreference& preference);

// Takes a request into the settings. False with the reason, the settings unchanged, when the
// request cannot be downloaded as given.
bool TakeRequest(DownloadSettings& settings, const DownloadRequest& request, std::string& reason);

}  // namespace dle
