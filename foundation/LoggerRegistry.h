#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quenta {

class LogTargetBase;

// Logger name -> its targets, in registration order. Registrations may come from any thread
// (the download engine registers on first use), so look-ups and changes take the lock.
struct LoggerRegistry {
  std::shared_mutex lock;
  std::map<std::string, std::vector<LogTargetBase*>> targets;
};

// Process-wide and never destroyed: detached workers may still log while the process exits.
LoggerRegistry* GetLoggerRegistry();

bool AddLogTarget(LoggerRegistry* registry, LogTargetBase* target);
bool RemoveLogTarget(LoggerRegistry* registry, LogTargetBase* target);
// Formats the line once and hands each target of the logger the text, with every address and
// parameter list in it and in the two texts redacted (RedactTextForLog).
void DispatchLogMessage(LoggerRegistry* registry, const char* loggerName, int level,
                        const char* context1, const char* context2, const char* context3,
                        const char* context4, const char* text1, const char* text2,
                        const char* format, va_list args, int64_t timeMs)
    __attribute__((format(printf, 10, 0)));

}  // namespace quenta
