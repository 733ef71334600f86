/*
 * Sends the library's own log lines to the logger the factory hands out, one call at a time under
 * a process-wide mutex. On a thread marked as building the logger, lines are formatted and kept in
 * a thread-local list instead, until that same thread takes them.
 */
#include "signin/base/LibraryLog.h"

#include <cstdarg>
#include <cstdio>

#include "signin/base/Logger.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {
thread_local bool t_buildingLogger = false;
thread_local std::vector<DeferredLogLine> t_deferred;
}  // namespace

std::mutex& LibraryLogMutex() {
  static std::mutex* mutex = new std::mutex;  // used from static destructors too
  return *mutex;
}

bool SetBuildingLogger(bool building) {
  const bool previous = t_buildingLogger;
  t_buildingLogger = building;
  return previous;
}

std::vector<DeferredLogLine> TakeDeferredLogLines() {
  std::vector<DeferredLogLine> lines;
  lines.swap(t_deferred);
  return lines;
}

void LibraryLog(const std::string& tag, int level, const char* errorId, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  // The mark is tested before the lock is taken, so marked code that runs inside GetLogger can log
  // without locking the non-recursive mutex twice.
  if (t_buildingLogger) {
    char buffer[kLogMessageBufferSize];
    vsnprintf(buffer, kLogMessageBufferSize - 1, format, args);
    va_end(args);
    t_deferred.push_back({tag, level, errorId ? errorId : "", buffer});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(LibraryLogMutex());
    std::shared_ptr<Logger> logger = TolvLibFactory::GetLogger(tag, "", "");
    if (logger) logger->LogV(level, errorId ? errorId : "", "", format, args);
  }
  va_end(args);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
