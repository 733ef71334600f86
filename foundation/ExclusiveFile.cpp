/*
 * Asks the generator for one name after another until openat creates a file that was not there
 * before, and leaves the open descriptor to the caller.
 */
#include "ExclusiveFile.h"

#include <fcntl.h>

#include <cerrno>

namespace FileUtils {

int CreateExclusiveFileAt(int folderFd, const std::function<std::string()>& nextName,
                          int attempts, mode_t mode, std::string& name) {
  name.clear();
  if (folderFd < 0 || !nextName) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string candidate = nextName();
    // A name with a slash could leave the folder.
    if (candidate.empty() || candidate == "." || candidate == ".." ||
        candidate.find('/') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
    const int fd = openat(folderFd, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    // Another name helps against a taken one only; other errors go back with openat's errno.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace FileUtils
