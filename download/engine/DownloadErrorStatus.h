#pragma once

#include <cstdint>
#include <string>

namespace dle {

// What the engine makes of a failure: the public code, what happens next and whether the user
// may start the download again.
struct DownloadErrorStatus {
  int32_t code = 0;           // a public error code (DownloadErrorCodes.h)
  int64_t extendedCode = 0;   // from the report, or the file error number
  std::string message;
  uint32_t wait = 0;          // seconds before a delayed retry (action 5 only)
  bool userRetryable = true;
  int32_t action = 0;         // an ErrorAction value
};

}  // namespace dle
