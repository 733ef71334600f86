#pragma once

namespace quenta {

enum LogLevel : int {
  LOG_TRACE = 10,
  LOG_DEBUG = 20,
  LOG_INFO = 30,
  LOG_WARN = 40,
  LOG_ERROR = 50,
  LOG_FATAL = 60,
  LOG_NONE = 70,
};

// The text between the brackets of a log line; "ALL" for any value off the scale.
const char* LogLevelName(int level);

}  // namespace quenta
