/*
 * Fills an open folder from a disk image and deletes folder trees, working from open descriptors
 * so that links inside the tree are not followed. UnpackImage takes entries from the reader one at
 * a time, reopens each entry's parent from the root, and creates a folder, file or link there.
 * Folders stay writable until every entry is in place, then get their final modes in reverse
 * order. A failure leaves the partly filled folder behind, and RemoveTree is how a caller clears
 * it.
 */
#include "Tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>
#include "platform/UniqueFd.h"

namespace diskimage {

namespace {

// Bounds the recursion in RemoveContents, where the starting folder is depth 0 and each level
// keeps a descriptor open.
constexpr int kMaxDepth = 4096;

// Reads errno, so call it before anything else can change it.
std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

using Fd = platform::UniqueFd;

// The folder that holds the last part, opened one part at a time below the root.
int OpenParent(int rootFd, const std::vector<std::string>& parts) {
  // Works on a duplicate because the loop closes each descriptor as it moves down, while rootFd
  // stays with the caller. For "a/b/c" it opens a, then b, and returns b; for a single part it
  // returns the duplicate of the root.
  int fd = dup(rootFd);
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

bool WriteContent(ImageReader& reader, const Entry& entry, int fd) {
  char buffer[65536];
  for (uint64_t done = 0; done < entry.contentSize;) {
    // The minimum is taken in 64 bits before the cast. A content of 150000 bytes goes out as
    // 65536, 65536 and 18928.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, entry.contentSize - done));
    if (!reader.Read(entry.contentOffset + done, buffer, chunk)) return false;
    for (size_t written = 0; written < chunk;) {
      // write may accept fewer bytes than asked, so the inner loop continues from where it
      // stopped.
      ssize_t n = write(fd, buffer + written, chunk - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    done += chunk;
  }
  return true;
}

bool RemoveContents(int dirFd, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "folder tree too deep to remove";
    return false;
  }
  fchmod(dirFd, 0700);  // a read-only folder cannot lose its entries otherwise
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and dirFd
  // stays usable for the removals below.
  int listFd = dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    *error = ErrnoText("opendir");
    return false;
  }
  // All names are collected before anything is removed, so deletions cannot disturb the listing.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const auto& name : names) {
    // A link to a folder is seen as a link here, so it is unlinked and its target is left alone.
    struct stat info;
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = ErrnoText(name);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        *error = ErrnoText(name);
        return false;
      }
      if (!RemoveContents(sub.get(), depth + 1, error)) return false;
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
        *error = ErrnoText(name);
        return false;
      }
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
      *error = ErrnoText(name);
      return false;
    }
  }
  return true;
}

}  // namespace

bool UnpackImage(ImageReader& reader, int rootFd, std::string* error) {
  std::vector<std::pair<std::vector<std::string>, uint32_t>> folders;
  Entry entry;
  // The loop ends both on a malformed entry and after the last one. Only the error text tells them
  // apart below, so the caller must pass in an empty string.
  while (reader.Next(&entry, error)) {
    std::vector<std::string> parts;
    if (!SplitEntryPath(entry.path, &parts)) {
      *error = "an entry path that would leave the volume: " + entry.path;
      return false;
    }
    Fd parent(OpenParent(rootFd, parts));
    if (parent.get() < 0) {
      *error = ErrnoText("the folder of " + entry.path);
      return false;
    }
    const std::string& name = parts.back();
    // Keeps read and execute bits only: 0755 becomes 0555 and 0644 becomes 0444.
    const mode_t readOnly = static_cast<mode_t>(entry.mode & 0555);
    if (entry.type == 'd') {
      // Writable while it is being filled; made read-only at the end.
      if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        *error = ErrnoText(entry.path);
        return false;
      }
      folders.emplace_back(parts, readOnly);
    } else if (entry.type == 'f') {
      Fd file(openat(parent.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.get() < 0 || !WriteContent(reader, entry, file.get()) ||
          fchmod(file.get(), readOnly) != 0) {
        *error = ErrnoText(entry.path);
        return false;
      }
    } else {
      std::string target(static_cast<size_t>(entry.contentSize), '\0');
      // A NUL inside the target would make c_str() cut it short, and the link would differ from
      // what the image holds.
      if (!reader.Read(entry.contentOffset, &target[0], target.size()) ||
          target.find('\0') != std::string::npos || target.empty()) {
        *error = "a link with an unusable target: " + entry.path;
        return false;
      }
      if (symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) {
        *error = ErrnoText(entry.path);
        return false;
      }
    }
  }
  if (!error->empty()) return false;
  // Deepest folders first, so each is still writable while its children change mode.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Fd parent(OpenParent(rootFd, it->first));
    Fd folder(parent.get() < 0 ? -1
                               : openat(parent.get(), it->first.back().c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || fchmod(folder.get(), it->second) != 0) {
      *error = ErrnoText("folder mode");
      return false;
    }
  }
  return true;
}

bool RemoveTree(const std::string& path, std::string* error) {
  Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    *error = ErrnoText(path);
    return false;
  }
  if (!RemoveContents(folder.get(), 0, error)) return false;
  folder.Reset(-1);
  if (rmdir(path.c_str()) != 0) {
    *error = ErrnoText(path);
    return false;
  }
  return true;
}

}  // namespace diskimage
