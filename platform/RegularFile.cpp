/*
 * Opens and reads files whose type and size are not known beforehand. ReadRegularFile chains the
 * steps: OpenRegularFile opens and checks the descriptor, the size limit is tested on its fstat,
 * and ReadDescriptor takes the bytes. ReadDescriptor also serves callers that already hold a
 * descriptor, which it never closes. ListFolder stands apart and reads names only.
 */
#include "platform/RegularFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int OpenRegularFile(const std::string& path, const RegularFileOptions& options, std::string* error,
                    struct stat* info) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // c_str() would end at an embedded NUL, so a different, shorter path would be opened than the
  // one passed in.
  if (path.empty() || path.find('\0') != std::string::npos) {
    *error = "invalid path";
    return -1;
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    *error = errno == ELOOP && !options.followLinks ? "a symbolic link is not accepted"
                                                    : std::strerror(errno);
    return -1;
  }
  struct stat seen;
  if (fstat(fd, &seen) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(seen.st_mode)) {
    *error = "not a regular file";
    close(fd);
    return -1;
  }
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (info != nullptr) *info = seen;
  return fd;
}

bool ReadDescriptor(int fd, size_t maxSize, std::string* text, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::string bytes;
  // One allocation for a regular file instead of one for every doubling on the way.
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      (maxSize == 0 || static_cast<size_t>(info.st_size) <= maxSize))
    bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  off_t offset = 0;
  while (true) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    // Checked again while reading, because a file can grow after fstat. With a limit of 10,
    // exactly 10 bytes pass and an 11th fails; *text is untouched on failure.
    if (maxSize != 0 && bytes.size() + static_cast<size_t>(got) > maxSize) {
      *error = "larger than " + std::to_string(maxSize) + " bytes";
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  *text = std::move(bytes);
  return true;
}

bool ReadRegularFile(const std::string& path, const RegularFileOptions& options, std::string* text,
                     std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  struct stat info;
  const int fd = OpenRegularFile(path, options, error, &info);
  if (fd < 0) return false;
  bool ok = true;
  // Refuses an oversized file before a byte of it is read.
  if (options.maxSize != 0 && static_cast<size_t>(info.st_size) > options.maxSize) {
    *error = "larger than " + std::to_string(options.maxSize) + " bytes";
    ok = false;
  }
  if (ok) ok = ReadDescriptor(fd, options.maxSize, text, error);
  close(fd);
  return ok;
}

bool ListFolder(int folderFd, std::vector<std::string>* names, std::string* error) {
  names->clear();
  const int listFd = dup(folderFd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (dir == nullptr) {
    *error = std::strerror(errno);
    if (listFd >= 0) close(listFd);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return true;
}

}  // namespace platform
