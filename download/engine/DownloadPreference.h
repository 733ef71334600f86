#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dle {

// The client's tuning knobs for one download. The client fills what it needs and passes it by
// pointer; the engine keeps a checked copy (see RequestIntake.h). The credential fields are
// secrets: nothing in the engine writes them to a log.
struct DownloadPreference {
  bool useNewAdaptiveAlgorithm = false;
  bool CobaltoDownload = false;
  bool downloadTailFirst = false;
  uint64_t cobaltoBlockSize = 131072;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 2097152;
  // 0 leaves the choice to the engine.
  uint64_t threadCount = 0;
  uint64_t startAddress = 0;
  // 0: up to the end of the file.
  uint64_t bytesToDownload = 0;
  bool isSingleStreamFileDownload = false;
  bool addCompressionHeader = true;
  // Header name to value, sent with every request.
  std::map<std::string, std::string> customHeaders;
  bool noRetryOnHttpErrors = false;
  // Upper bound for a server's Retry-After; 0 means the default.
  uint64_t maxRetryAfterSeconds = 60;
  // Replace the engine's header map instead of merging into it.
  bool replaceCustomHeaders = false;
  bool urlAlreadyEscaped = false;
};

}  // namespace dle
