#include "LogCallback.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "Logger.h"

namespace quenta {

namespace {

// Stored as a plain pointer: atomics drop the format attribute of the function type.
std::atomic<void*> g_moduleCallback{nullptr};
std::atomic<Logger*> g_fallbackLogger{nullptr};
std::atomic<Logger*> g_programLogger{nullptr};

std::mutex& ProgramLogLock() {
  static std::mutex* lock = new std::mutex();  // outlives every logging thread
  return *lock;
}

// Lines are cut at this size by the file target anyway.
constexpr size_t kMaxMessage = 4096;

std::string FormatMessage(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string FormatMessage(const char* format, va_list args) {
  char buffer[kMaxMessage];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                     : sizeof buffer - 1);
}

}  // namespace

bool SetModuleLogCallback(QuentaLogCallback callback, Logger* fallbackLogger) {
  g_moduleCallback.store(reinterpret_cast<void*>(callback));
  g_fallbackLogger.store(fallbackLogger);
  return true;
}

void LibLogV(Logger* logger, int level, const char* tag, const char* format, va_list args) {
  if (format == nullptr) return;
  if (logger != nullptr) {
    logger->LogV(level, "", tag, format, args);
    return;
  }
  if (auto callback = reinterpret_cast<QuentaLogCallback>(g_moduleCallback.load())) {
    // The callback is variadic: format here and hand the text on as an argument.
    std::string message = FormatMessage(format, args);
    callback(static_cast<uint64_t>(level), "QuentaUtils", tag, "", "", "%s", message.c_str());
    return;
  }
  if (Logger* fallback = g_fallbackLogger.load()) fallback->LogV(level, "", tag, format, args);
}

void LibLog(Logger* logger, int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LibLogV(logger, level, tag, format, args);
  va_end(args);
}

void SetProgramLogger(Logger* logger) {
  std::lock_guard<std::mutex> guard(ProgramLogLock());
  g_programLogger.store(logger);
}

Logger* GetProgramLogger() { return g_programLogger.load(); }

int64_t ProgramLogCallbackV(uint64_t level, const char* module, const char* tag,
                            const char* /*text1*/, const char* text2, const char* format,
                            va_list args) {
  std::lock_guard<std::mutex> guard(ProgramLogLock());
  Logger* logger = g_programLogger.load();
  if (logger == nullptr) return 0;
  // Per line: the program logger is shared with callers that log straight through it.
  logger->LogInColumnsV(static_cast<int>(level), text2, module, module, tag, format, args);
  return 0;
}

int64_t ProgramLogCallback(uint64_t level, const char* module, const char* tag, const char* text1,
                           const char* text2, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int64_t result = ProgramLogCallbackV(level, module, tag, text1, text2, format, args);
  va_end(args);
  return result;
}

}  // namespace quenta
