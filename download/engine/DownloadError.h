#pragma once

#include <cstdint>
#include <string>

namespace dle {

// One failure inside the engine, as the part that met it reports it (an HTTP answer, a stream,
// a file operation, a segment that failed validation).
struct DownloadError {
  int32_t kind = 0;           // the error kind; DownloadErrorCodes.h names them
  int64_t extendedCode = 0;   // HTTP status, stream or file error number, 417 for validation
  uint64_t retryAfter = 0;    // seconds of the server's Retry-After, 0 when none
  std::string message;
  uint64_t segment = 0;       // the segment index of a validation failure
};

}  // namespace dle
