/*
 * Merges one folder into another through CopyWithDitto, trying again after a failure.
 */
#include "CopyFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "FileOperations.h"
#include "PdmLoggerHolder.h"

namespace pdm {

namespace {

// lstat does not follow links, so a symbolic link to a folder does not count as one.
bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool copyFolderWithRetries(const std::string& source, const std::string& destination,
                           bool keepExisting) {
  if (!IsFolder(source)) return false;
  if (keepExisting && IsFolder(destination)) return false;
  for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
    // Cleared so that the log line cannot show an error left by an earlier call.
    errno = 0;
    if (FileUtils::CopyWithDitto(source, destination)) return true;
    const int error = errno;
    PdmError("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
             destination.c_str(), error != 0 ? std::strerror(error) : "the copy failed");
    // Four failed attempts wait three times, 300 ms in all.
    if (attempt < kCopyAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace pdm
