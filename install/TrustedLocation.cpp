/*
 * Decides whether a program file lies where only root can change it and carries the publisher's
 * signature, or makes a checked private copy when the location cannot be relied on. Check tests
 * the location first and the signature second, and CheckAndLog adds a log line around it.
 * CopyVerified skips the location test and verifies the copy instead of the source; its caller
 * owns the result and hands it to RemoveCopy when done.
 */
#include "TrustedLocation.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CoreLog.h"
#include "CryptUtils.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "PathUtils.h"

namespace {

bool Fail(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// Root-owned and not writable by group or others; a root-owned sticky folder (like /tmp) passes,
// since nobody else can replace what root put in it.
bool RootOnly(const struct stat& info, bool isFolder) {
  // A root-owned folder of mode 1777 passes, while mode 0775 fails for file and folder alike; the
  // sticky bit does not help a file.
  if (info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return isFolder && (info.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool TrustedLocation::IsRootOnlyWritable(const std::string& path, std::string* reason) {
  if (path.empty() || path[0] != '/') return Fail(reason, "not an absolute path");
  struct stat info {};
  // lstat sees the link itself, so a dangling link gets past this line and fails below as "cannot
  // be resolved", not as "missing".
  if (::lstat(path.c_str(), &info) != 0) return Fail(reason, "missing");
  // The folders are checked on the resolved path: a link is only as safe as what it leads to.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail(reason, "cannot be resolved");
  if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode))
    return Fail(reason, "not a regular file");
  if (!RootOnly(info, false)) return Fail(reason, "not owned by root or writable by others");
  std::string folder = resolved;
  while (true) {
    const size_t slash = folder.rfind('/');
    // For "/opt/app/tool" the loop checks "/opt/app", "/opt" and "/"; a slash at index 0 must give
    // "/", since the substring would be empty.
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return Fail(reason, folder + " is not a folder");
    if (!RootOnly(info, true)) return Fail(reason, folder + " is not owned by root or writable by others");
    if (folder == "/") break;
  }
  // The unresolved path's own links must be root's too, or their owner could turn them.
  std::string walk = path;
  while (walk.size() > 1) {
    if (::lstat(walk.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != 0)
      return Fail(reason, walk + " is a link not owned by root");
    const size_t slash = walk.rfind('/');
    walk = slash == 0 ? "/" : walk.substr(0, slash);
  }
  return true;
}

bool TrustedLocation::Check(const std::string& path, std::string* reason) {
  if (!IsRootOnlyWritable(path, reason)) return false;
  std::string chain;
  if (!CryptUtils::HasTrustedPublisherSignature(path, chain))
    return Fail(reason, "not signed by the publisher");
  return true;
}

bool TrustedLocation::CheckAndLog(const std::string& path, const char* what, const char* logTag) {
  std::string reason;
  if (Check(path, &reason)) return true;
  // Compares the exact text set by IsRootOnlyWritable, so the two must change together.
  if (reason != "missing")
    CoreLog(logTag, 40, "", "%s at '%s' is not trusted: %s", what, path.c_str(), reason.c_str());
  return false;
}

std::string TrustedLocation::CopyVerified(const std::string& path, std::string* reason) {
  std::string folder;
  if (!FileUtils::GetFolderPath(FolderKind::Temp, folder) ||
      !FileUtils::AppendPathComponent(folder, "velmora-verified-XXXXXX")) {
    Fail(reason, "no temporary folder");
    return std::string();
  }
  // mkdtemp overwrites the six X characters in place, so from here folder names the new directory.
  if (::mkdtemp(&folder[0]) == nullptr) {
    Fail(reason, folder + ": " + std::strerror(errno));
    return std::string();
  }
  const size_t slash = path.rfind('/');
  std::string copy = folder;
  std::string chain;
  if (slash == std::string::npos ||
      !FileUtils::AppendPathComponent(copy, path.substr(slash + 1)) ||
      !FileUtils::CopyRegularFile(path, copy) ||
      !FileUtils::CopyRegularFile(path + ".p7s", copy + ".p7s")) {
    Fail(reason, "the program or its signature cannot be copied");
  } else if (!CryptUtils::HasTrustedPublisherSignature(copy, chain)) {
    Fail(reason, "not signed by the publisher");
  } else {
    return copy;
  }
  // Both failures above end here, so a partial or rejected copy is removed with its folder.
  FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, false);
  return std::string();
}

void TrustedLocation::RemoveCopy(const std::string& copy) {
  // Deletes the whole parent folder, so pass only a path CopyVerified returned; its empty failure
  // result is ignored.
  const size_t slash = copy.rfind('/');
  if (copy.empty() || slash == std::string::npos || slash == 0) return;
  FileUtils::DeleteDirectoryAtPath(copy.substr(0, slash), true, false, nullptr, false, false);
}
