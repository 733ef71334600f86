/*
 * Checks whether the temporary folder can be used, and starts the desktop's task manager. The
 * constructors fix two paths, the temporary folder and its counterpart under /private, and an
 * empty path means that the folder could not be determined. The accessibility check first tries to
 * create a folder, and only if that fails does it compare the permissions of both paths with
 * expected values. Permissions are read afresh on every call.
 */
#include "YRTUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <utility>

#include "CoreLog.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "PathUtils.h"
#include "ProcessUtils.h"
#include "StringUtils.h"
#include "platform/Folders.h"
#include "platform/Settings.h"

namespace {

const char kTag[] = "YRTUtils";
const char kDefaultTaskManager[] = "/usr/bin/gnome-system-monitor";

std::string SystemTmpFolder() {
  std::string path;
  return FileUtils::GetFolderPath(FolderKind::Temp, path) ? path : std::string();
}

// An empty input gives an empty result, not the bare "/private" folder, whose permissions would
// otherwise be read as if they were the temporary folder's.
std::string PrivateFolderOf(const std::string& tmpFolder) {
  std::string path = platform::RootPath("/private");
  if (tmpFolder.empty() || !FileUtils::AppendPathComponent(path, tmpFolder)) return std::string();
  return path;
}

// Reads the permission text of one folder, logging as the named reader does.
bool ReadPermission(const std::string& path, const char* reader, const char* pathName,
                    const char* shownPath, std::string& permission) {
  // Cleared first, so after a failed read the caller holds an empty text and not an earlier value.
  permission.clear();
  if (path.empty()) {
    CoreLog(kTag, 50, "", "Inside %s. Error in fetching %s path", reader, pathName);
    return false;
  }
  std::string value;
  if (!FileUtils::GetPosixPermissions(path, value)) {
    CoreLog(kTag, 50, "", "Inside %s. Error in fetching %s permission", reader, pathName);
    return false;
  }
  permission = std::move(value);
  CoreLog(kTag, 30, "", "Inside %s. Permission of %s is %s", reader, shownPath,
          permission.c_str());
  return true;
}

}  // namespace

// The second path is built from the first member, so tmpFolder_ has to be declared before
// privateTmpFolder_ in the class.
YRTUtils::YRTUtils()
    : tmpFolder_(SystemTmpFolder()), privateTmpFolder_(PrivateFolderOf(tmpFolder_)) {}

YRTUtils::YRTUtils(std::string tmpFolder, std::string privateTmpFolder)
    : tmpFolder_(std::move(tmpFolder)), privateTmpFolder_(std::move(privateTmpFolder)) {}

YRTUtils::~YRTUtils() = default;

bool YRTUtils::getPrivateTmpDirectoryPermission(std::string& permission) {
  return ReadPermission(privateTmpFolder_, "getPrivateTmpDirectoryPermission", "privateTmp",
                        "/private/tmp", permission);
}

bool YRTUtils::getTmpDirectoryPermission(std::string& permission) {
  return ReadPermission(tmpFolder_, "getTmpDirectoryPermission", "tmp", "/tmp", permission);
}

// Compares decimal text: 1023 is octal 1777, and a text of "1777" would not match. Likewise, 493
// in the next check is octal 755.
bool YRTUtils::isExpectedPrivateTmpPermission(const std::string& permission) {
  return permission == "1023";
}

bool YRTUtils::isExpectedTmpPermission(const std::string& permission) {
  return permission == "493";
}

bool YRTUtils::isTmpAccessible() {
  std::string guid;
  std::string probe = tmpFolder_;
  // The probe is private while it exists and goes at once: the temporary folder is shared.
  if (!tmpFolder_.empty() && StringUtils::CreateGUIDString(guid) &&
      FileUtils::AppendPathComponent(probe, guid) && mkdir(probe.c_str(), 0700) == 0) {
    // A probe that cannot be removed is only logged, since creating it has already proved the
    // access.
    if (rmdir(probe.c_str()) != 0)
      CoreLog(kTag, 40, "", "Inside isTmpAccessible. Could not remove the probe folder %s",
              probe.c_str());
    return true;
  }

  std::string privateTmpPermission;
  std::string tmpPermission;
  // The results can be ignored: a failed read leaves an empty text, which matches neither expected
  // value.
  getPrivateTmpDirectoryPermission(privateTmpPermission);
  getTmpDirectoryPermission(tmpPermission);
  if (isExpectedPrivateTmpPermission(privateTmpPermission) &&
      isExpectedTmpPermission(tmpPermission))
    return true;
  CoreLog(kTag, 30, "",
          "Inside isTmpAccessible. /tmp(%s) & /private/tmp(%s) are inaccessible on the machine",
          tmpPermission.c_str(), privateTmpPermission.c_str());
  return false;
}

bool YRTUtils::openActivityMonitor() {
  const std::string program = platform::ToolPath("taskManager", kDefaultTaskManager);
  // A relative name would depend on the search path or the current folder, so only an absolute
  // path is started.
  if (program.empty() || program[0] != '/') {
    CoreLog(kTag, 40, "", "Inside openActivityMonitor. The task manager's path is not absolute: %s",
            program.c_str());
    return false;
  }
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  // The task manager is the user's, never root's; it stays open after we go.
  if (!ProcessUtils::LaunchProcessDeElevated(program, {}, errorCode, false, exitStatus, false,
                                             nullptr)) {
    CoreLog(kTag, 40, "", "Inside openActivityMonitor. Could not start %s (error %" PRId64 ")",
            program.c_str(), errorCode);
    return false;
  }
  return true;
}
