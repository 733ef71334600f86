/*
 * Joins, normalizes and inspects paths, and judges whether one is a system location or reached
 * through links. Some functions work on text alone, others ask the file system, with stat where
 * links are followed and lstat where the link itself matters. ParentDirectory is the step of the
 * upward walks in GetMountPoint, GetNearestExistingAncestor and CheckPathSafety. IsSpecialPath
 * combines normalization, mount points, a fixed list and the console user's home.
 */
#include "PathUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "FolderKinds.h"
#include "LogCallback.h"
#include "StringUtils.h"
#include "platform/Folders.h"
#include "platform/MountTable.h"
#include "platform/SystemInfo.h"
#include "platform/Users.h"

namespace FileUtils {

namespace {

const char kTag[] = "FileUtils";

// Folders that must never be removed: the macOS system folders and their Linux counterparts.
const char* const kSystemPaths[] = {"/Applications",
                                    "/Library",
                                    "/Library/Application Support",
                                    "/Library/Preferences",
                                    "/System",
                                    "/Users",
                                    "/usr",
                                    "/var",
                                    "/bin",
                                    "/sbin",
                                    "/etc",
                                    "/private",
                                    "/usr/local",
                                    "/",
                                    "/boot",
                                    "/dev",
                                    "/home",
                                    "/lib",
                                    "/lib64",
                                    "/opt",
                                    "/proc",
                                    "/root",
                                    "/run",
                                    "/srv",
                                    "/sys",
                                    "/tmp"};

// Keeps empty parts: "/a//b/" gives "", "a", "", "b", "". JoinOutsidePath rejects them and
// NormalizePathLexically skips them.
std::vector<std::string> SplitComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool SamePath(const std::string& a, const std::string& b, bool caseSensitive) {
  if (caseSensitive) return a == b;
  return quenta::ToLowerCopy(a) == quenta::ToLowerCopy(b);
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

}  // namespace

bool AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  // Leading slashes of the component are dropped, so "/a" and "//b" give "/a/b". A component of
  // slashes alone adds just the separator.
  size_t skip = component.find_first_not_of('/');
  if (path.back() != '/') path += '/';
  if (skip != std::string::npos) path.append(component, skip, std::string::npos);
  return true;
}

bool JoinOutsidePath(const std::string& base, const std::string& relative, std::string& out) {
  if (base.empty() || relative.empty()) return false;
  // c_str() ends at a NUL, so lstat below would examine a shorter path than the one returned.
  if (relative.find('\0') != std::string::npos || base.find('\0') != std::string::npos)
    return false;
  if (relative[0] == '/') return false;
  std::vector<std::string> parts = SplitComponents(relative);
  for (const std::string& part : parts) {
    // Empty parts come from "a//b" or a trailing slash; ".." would climb out of base.
    if (part.empty() || part == "." || part == "..") return false;
  }
  std::string joined = base;
  if (joined.back() != '/') joined += '/';
  // Folders between base and the last component: an existing one must be a real folder, or a
  // link planted there (by an earlier entry, say) would carry later names out of base.
  std::string walk = joined;
  // The last component is left out: for "a/b/c" the folders a and a/b are examined, while c may be
  // of any type or not exist.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walk += parts[i];
    struct stat info;
    if (lstat(walk.c_str(), &info) != 0) {
      if (errno == ENOENT) break;  // nothing below exists either
      return false;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    walk += '/';
  }
  out = joined + relative;
  return true;
}

// Works in place on the text and ignores trailing and doubled slashes: "/a//b/" becomes "/a", "/a"
// becomes "/", and "a" becomes ".". Both "/" and "." are their own parents, so a loop that climbs
// must stop when the path no longer changes.
bool ParentDirectory(std::string& path) {
  if (path.empty()) return false;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    path = "/";
    return true;
  }
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) {
    path = ".";
    return true;
  }
  size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) {
    path = "/";
    return true;
  }
  path.resize(parentEnd + 1);
  return true;
}

// A trailing slash gives an empty name ("/a/b/" yields ""), unlike ParentDirectory, which skips
// it.
bool GetFileName(const std::string& path, std::string& name) {
  size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

bool PathExistsIsDir(const std::string& path, bool& isDirectory) {
  struct stat info;
  isDirectory = false;
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  isDirectory = S_ISDIR(info.st_mode);
  return true;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive) {
  // The volume of a path that does not exist cannot be asked.
  if (!PathExists(path)) return false;
  caseSensitive = platform::VolumesCaseSensitive();
  return true;
}

// Answers for paths not yet created, too: it climbs to the nearest existing ancestor and reports
// the volume that one lies on.
bool GetMountPoint(const std::string& path, std::string& mountPoint) {
  if (path.empty() || path[0] != '/') return false;
  std::string current = path;
  while (true) {
    struct stat info;
    if (stat(current.c_str(), &info) == 0) break;
    // Only a missing or overlong path may climb. After another error, such as denied access, the
    // parent's volume could be the wrong answer.
    if (errno != ENOENT && errno != ENAMETOOLONG) return false;
    std::string parent = current;
    if (!ParentDirectory(parent) || parent == current) return false;
    current = parent;
  }
  // Links are resolved first, since one can lead to another volume than its folder's. With a null
  // buffer realpath allocates, hence the free.
  char* resolved = realpath(current.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string real(resolved);
  free(resolved);
  return platform::MountPointOf(real, &mountPoint);
}

bool IsMountPoint(const std::string& path) {
  std::string mountPoint;
  return GetMountPoint(path, mountPoint) && mountPoint == path;
}

std::string GetNearestExistingAncestor(const std::string& path) {
  std::string current = path;
  while (!current.empty() && !PathExists(current)) {
    std::string parent = current;
    if (!ParentDirectory(parent) || parent == current) break;
    current = parent;
  }
  return current;
}

// Resolves "." and ".." without asking the file system: "/a/./b/../c/" becomes "/a/c" and "a/.."
// becomes ".". Where b is a link, the result can differ from what the kernel would open.
std::string NormalizePathLexically(const std::string& path) {
  if (path.empty()) return path;
  bool absolute = path[0] == '/';
  std::vector<std::string> kept;
  for (const std::string& part : SplitComponents(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last real name. With none left it is dropped in an absolute path, since
      // "/.." is "/", but kept in a relative one: "../x/.." becomes "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string joined = quenta::JoinStrings(kept, "/");
  if (absolute) return "/" + joined;
  return joined.empty() ? std::string(".") : joined;
}

// True for the listed folders themselves, not for what lies in them: "/usr" is special,
// "/usr/share" is not, unless it is a mount point or the user's home.
bool IsSpecialPath(const std::string& path, quenta::Logger* logger) {
  if (path.empty()) return false;
  // Relative paths are judged by where they lead from here.
  std::string normal = NormalizePathLexically(Absolute(path));
  if (IsMountPoint(normal)) {
    quenta::LibLog(logger, 40, kTag, "Path %s is a special path: Volume Root", path.c_str());
    return true;
  }
  bool caseSensitive = platform::VolumesCaseSensitive();
  for (const char* system : kSystemPaths) {
    if (SamePath(normal, NormalizePathLexically(system), caseSensitive) ||
        SamePath(normal, NormalizePathLexically(platform::RootPath(system)), caseSensitive)) {
      quenta::LibLog(logger, 40, kTag, "Path %s is a special path: System path", path.c_str());
      return true;
    }
  }
  // The console user's home as the switched query sees it, and as its account names it.
  std::vector<std::string> homes;
  std::string home;
  if (GetConsoleUserHome(home) && !home.empty()) homes.push_back(home);
  if (auto console = platform::ConsoleUser()) homes.push_back(platform::HomeFolderOf(*console));
  for (const std::string& candidate : homes) {
    if (SamePath(normal, NormalizePathLexically(candidate), caseSensitive)) {
      quenta::LibLog(logger, 40, kTag, "Path %s is a special path: User home folder", path.c_str());
      return true;
    }
  }
  return false;
}

// Returns 1 when the path itself is a link, 3 when it has two or more hard links, 2 when a folder
// above it is a link, else 0. The first hit wins, so with both checks on, a file with extra hard
// links below a linked folder gives 3.
int32_t CheckPathSafety(const std::string& path, bool checkParents, bool checkHardLinks) {
  if (IsSymbolicLink(path)) return 1;
  struct stat info;
  if (checkHardLinks && !path.empty() && lstat(path.c_str(), &info) == 0 && info.st_nlink >= 2)
    return 3;
  if (!checkParents) return 0;
  std::string current = path;
  while (true) {
    std::string parent = current;
    if (!ParentDirectory(parent)) return 0;
    // Reached at "/" or, for a relative path, at "."; without it the loop would not end.
    if (parent == current) return 0;
    // Below "/var" everything is accepted (on macOS it is itself a link into /private).
    if (parent == "/var") return 0;
    // The climb starts nearest the path: for "/var/a/b", "/var/a" is still tested before "/var"
    // ends the walk.
    if (IsSymbolicLink(parent)) return 2;
    current = parent;
  }
}

}  // namespace FileUtils
