// The clean-up copy of the installer, started at the end of a run.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

#include "ApplicationContext.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "PathUtils.h"
#include "ProcessUtils.h"
#include "SourceFiles.h"
#include "StringUtils.h"
#include "WorkflowManager.h"

namespace {

constexpr char kLogTag[] = "WorkflowManager";

}  // namespace

// Fails before anything is appended when no volume name is known, so the caller's vector is then
// unchanged. On success it holds two or three options, in a fixed order: the volume, this
// process's pid, and perhaps the disk image.
bool WorkflowManager::buildCleanupArguments(std::vector<std::string>& arguments) {
  if (context_.volumeName.empty()) {
    CoreLog(kLogTag, 30, "", "%s", "Could not get mount path for unmounting\n");
    return false;
  }
  const std::string volume = "--volumeName=" + context_.volumeName;
  CoreLog(kLogTag, 20, "", "mounted path %s\n", context_.volumeName.c_str());
  const std::string pid = std::to_string(getpid());
  arguments.push_back(volume);
  arguments.push_back("--parentPID=" + pid);
  // The image path is passed on only in install mode 0 and when one is known; in other modes the
  // copy gets no --deleteDmgPath at all.
  if (!context_.dmgPath.empty() && context_.installMode == 0)
    arguments.push_back("--deleteDmgPath=" + context_.dmgPath);
  CoreLog(kLogTag, 20, "", "self pid %s", pid.c_str());
  return true;
}

// Gives the path of the executable inside the copied bundle, or an empty string on failure, which
// the caller takes as "do not launch".
std::string WorkflowManager::copyInstallerToTempLocation() {
  // The copy runs as this process's user: a root run copies only a bundle that root alone can
  // change, or the copy would carry a user's files into root's folder.
  std::string refused;
  if (!SourceFiles::MayUseFolder(context_.bundlePath(), &refused)) {
    CoreLog(kLogTag, 50, "", "Not copying the app to run it as root: %s", refused.c_str());
    return "";
  }
  // The steps depend on each other and stop at the first failure: temporary folder, new GUID, the
  // two joined, then the folder created. The GUID gives each run a folder of its own, so the
  // bundle can keep its name inside it.
  std::string folder, guid;
  if (!FileUtils::GetFolderPath(FolderKind::Temp, folder) || !StringUtils::CreateGUIDString(guid) ||
      !FileUtils::AppendPathComponent(folder, guid) || !FileUtils::CreateOwnFolder(folder, 0755)) {
    CoreLog(kLogTag, 20, "", "%s", "failed to crate Temp Location for copying app");
    return "";
  }
  CoreLog(kLogTag, 20, "", "Temp Location for copying app is %s", folder.c_str());
  const std::string bundle = context_.bundlePath();
  CoreLog(kLogTag, 20, "", "app self path %s", bundle.c_str());
  std::string name;
  FileUtils::GetFileName(bundle, name);
  CoreLog(kLogTag, 20, "", "app name %s", name.c_str());
  std::string copy = folder;
  FileUtils::AppendPathComponent(copy, name);
  // Built before the copy because both outcomes log it. A bundle named X.app gives
  // <temp>/<guid>/X.app/Contents/MacOS/Install.
  const std::string executable = copy + "/Contents/MacOS/Install";
  if (FileUtils::CopyWithDitto(bundle, copy)) {
    CoreLog(kLogTag, 30, "", "Copying App Successful at temp location %s \n ", executable.c_str());
    return executable;
  }
  CoreLog(kLogTag, 50, "", "Error while copying app at temp location %s \n", executable.c_str());
  return "";
}

// The arguments come first because they are cheap to build and can fail: without a volume name no
// bundle is copied. An empty path from the copy step likewise ends here with nothing launched.
void WorkflowManager::relaunchInstallerCopy() {
  std::vector<std::string> arguments;
  if (!buildCleanupArguments(arguments)) return;
  const std::string path = copyInstallerToTempLocation();
  if (path.empty()) return;
  CoreLog(kLogTag, 20, "", "Launching the app at temp location %s", path.c_str());
  int64_t error = 0, status = 0;
  ProcessUtils::LaunchProcess(path, arguments, error, false, status, false, false, nullptr);
}
