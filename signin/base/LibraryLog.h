#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zorvo {
namespace tolv {
namespace internal {

// The one mutex that serialises the library's log calls: the tag lives in the shared logger.
std::mutex& LibraryLogMutex();

// One library log line under the tag: takes the logging mutex, asks the factory for the logger
// and writes when one came back. While this thread is building the logger, the line is kept
// instead and written first once the logger exists (no lock is taken then).
void LibraryLog(const std::string& tag, int level, const char* errorId, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Lines kept while the logger is being built on this thread.
struct DeferredLogLine {
  std::string tag;
  int level;
  std::string errorId;
  std::string message;
};
// Marks this thread as building the logger; returns the previous mark.
bool SetBuildingLogger(bool building);
std::vector<DeferredLogLine> TakeDeferredLogLines();

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
