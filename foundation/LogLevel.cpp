/*
 * Turns a numeric log level into its printed name, matching exact values only: 35 gives ALL, not
 * INFO.
 */
#include "LogLevel.h"

namespace quenta {

const char* LogLevelName(int level) {
  switch (level) {
    case LOG_TRACE: return "TRACE";
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    case LOG_ERROR: return "ERROR";
    case LOG_FATAL: return "FATAL";
    case LOG_NONE: return "NONE";
    default: return "ALL";
  }
}

}  // namespace quenta
