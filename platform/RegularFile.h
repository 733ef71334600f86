#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Opening a file that came from outside (a bundle, an ESD, a user's folder) for reading. A FIFO
// or device planted at the path must neither block the opener nor be read: the open is
// non-blocking, the descriptor is checked with fstat, and only a regular file is kept (its
// descriptor back in blocking mode). It sits in the lowest layer because the settings loader
// needs it too.
struct RegularFileOptions {
  bool followLinks = false;   // false: O_NOFOLLOW, a link at the path is refused
  size_t maxSize = 0;         // ReadRegularFile only; 0: no limit
};

// The open descriptor (close-on-exec), or -1 with a reason in error. info, when given, holds the
// descriptor's fstat.
int OpenRegularFile(const std::string& path, const RegularFileOptions& options, std::string* error,
                    struct stat* info = nullptr);

// The whole file. False with a reason when it cannot be opened, is not a regular file, is larger
// than maxSize or a read fails.
bool ReadRegularFile(const std::string& path, const RegularFileOptions& options, std::string* text,
                     std::string* error);

// The whole content of an open descriptor, from offset 0 (pread: the offset may be shared).
bool ReadDescriptor(int fd, size_t maxSize, std::string* text, std::string* error);

// The names in an open folder, "." and ".." left out, read through a copy of the descriptor so
// the caller's stays as it was. False with a reason.
bool ListFolder(int folderFd, std::vector<std::string>* names, std::string* error);

}  // namespace platform
