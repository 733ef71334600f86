#include "platform/RootOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/RegularFile.h"

namespace platform {

namespace {

// A folder a root process may read a file through: root's, and nobody else may add, remove
// or rename its entries. Above the folder holding the file, a sticky folder of root's (/tmp) is
// as good: others cannot move or replace root's entries in it.
bool FolderIsRootOnly(const struct stat& info, bool holdsTheFile) {
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return !holdsTheFile && (info.st_mode & S_ISVTX) != 0;
}

// The folder, the file's name, and the components from "/" down to the folder, on the real path:
// the folder resolved when it exists, else the path as given (which must then have no "." or
// ".." to resolve).
bool SplitRealPath(const std::string& path, std::vector<std::string>* folders, std::string* name,
                   std::string* error) {
  std::string absolute = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = std::string("the working folder: ") + std::strerror(errno);
      return false;
    }
    absolute = std::string(cwd) + "/" + path;
  }
  const size_t slash = absolute.rfind('/');
  if (absolute.empty() || slash == std::string::npos || slash + 1 == absolute.size()) {
    *error = "not an absolute path to a file";
    return false;
  }
  *name = absolute.substr(slash + 1);
  std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  if (char* real = realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream parts(folder);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      *error = "a path with dot components";
      return false;
    }
    folders->push_back(part);
  }
  if (*name == "." || *name == "..") {
    *error = "a path with dot components";
    return false;
  }
  return true;
}

constexpr int kMaxTreeDepth = 32;

bool TreeIsRootOnly(int folderFd, const std::string& where, int depth, std::string* error) {
  if (depth > kMaxTreeDepth) {
    *error = where + ": folders nested too deep";
    return false;
  }
  std::vector<std::string> names;
  if (!ListFolder(folderFd, &names, error)) {
    *error = where + ": " + *error;
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    if (!ok) break;
    const std::string path = where + "/" + name;
    struct stat info;
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = path + ": " + std::strerror(errno);
      ok = false;
    } else if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
               !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
      *error = path + " can be changed by others than root, or is a link or special file";
      ok = false;
    } else if (S_ISDIR(info.st_mode)) {
      const int child =
          openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        *error = path + ": " + std::strerror(errno);
        ok = false;
      } else {
        ok = TreeIsRootOnly(child, path, depth + 1, error);
        close(child);
      }
    }
  }
  return ok;
}

}  // namespace

// A missing file (or folder on the way) counts as absent: for settings that means the defaults,
// which nobody chose (a bundle downloaded into the user's folder has no settings file).
int OpenRootOnlyFile(const std::string& path, bool* absent, std::string* error) {
  *absent = false;
  std::vector<std::string> folders;
  std::string name;
  if (!SplitRealPath(path, &folders, &name, error)) return -1;
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string where = "/";
  std::string untrusted;  // the first folder others than root can change
  for (size_t i = 0; dir >= 0; ++i) {
    struct stat info;
    if (fstat(dir, &info) != 0) {
      *error = where + ": " + std::strerror(errno);
      close(dir);
      return -1;
    }
    if (untrusted.empty() && !FolderIsRootOnly(info, i == folders.size())) untrusted = where;
    const bool last = i == folders.size();
    const std::string& part = last ? name : folders[i];
    const int next =
        last ? openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
             : openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int failure = errno;
    close(dir);
    where += (where.size() > 1 ? "/" : "") + part;
    if (next < 0) {
      if (failure == ENOENT) {
        *absent = true;
      } else if (!untrusted.empty()) {
        *error = untrusted + " can be changed by others than root";
      } else if (failure == ELOOP || failure == ENOTDIR) {
        *error = where + (last ? " is a link" : " is a link or not a folder");
      } else {
        *error = where + ": " + std::strerror(failure);
      }
      return -1;
    }
    if (last) {
      if (!untrusted.empty()) {
        *error = untrusted + " can be changed by others than root";
        close(next);
        return -1;
      }
      if (fstat(next, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
          (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = where + " is not a regular file that only root can write";
        close(next);
        return -1;
      }
      return next;
    }
    dir = next;
  }
  *error = std::string("/: ") + std::strerror(errno);
  return -1;
}

bool IsRootOnlyFolder(const std::string& folder, std::string* error) {
  std::vector<std::string> folders;
  std::string name;
  // The folders above a file that is never opened.
  if (!SplitRealPath(folder + "/x", &folders, &name, error)) return false;
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string where = "/";
  for (size_t i = 0; dir >= 0; ++i) {
    struct stat info;
    const bool ok = fstat(dir, &info) == 0 && FolderIsRootOnly(info, i == folders.size());
    if (!ok || i == folders.size()) {
      close(dir);
      if (!ok) *error = where + " can be changed by others than root";
      return ok;
    }
    const int next =
        openat(dir, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int failure = errno;
    close(dir);
    where += (where.size() > 1 ? "/" : "") + folders[i];
    if (next < 0) {
      *error = where + ": " + std::strerror(failure);
      return false;
    }
    dir = next;
  }
  *error = std::string("/: ") + std::strerror(errno);
  return false;
}

bool IsRootOnlyTree(const std::string& folder, std::string* error) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  // The folder's own chain first: once it is root's alone, nobody else can swap what is below.
  bool ok = IsRootOnlyFolder(folder, error);
  struct stat info;
  if (ok && (fstat(fd, &info) != 0 || info.st_uid != 0 ||
             (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    *error = folder + " can be changed by others than root";
    ok = false;
  }
  if (ok) ok = TreeIsRootOnly(fd, folder, 0, error);
  close(fd);
  return ok;
}

}  // namespace platform
