/*
 * Passes each line to the logger held in an atomic pointer, which threads can read while set-up or
 * tear-down changes it; the logger is not owned here.
 */
#include "EngineLog.h"

#include <atomic>

#include "LogCallback.h"

namespace dle {

namespace {
std::atomic<quenta::Logger*> g_logger{nullptr};
}  // namespace

quenta::Logger* EngineLogger() { return g_logger.load(); }

void SetEngineLogger(quenta::Logger* logger) { g_logger.store(logger); }

void EngineLog(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quenta::LibLogV(g_logger.load(), level, tag, format, args);
  va_end(args);
}

}  // namespace dle
