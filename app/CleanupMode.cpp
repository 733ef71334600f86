/*
 * Runs the clean-up pass as one sequence in runCleanupMode: wait for the installer process, detach
 * its volume, delete the image, remove the folder the pass runs from. The order carries the
 * checks: the path of the image behind the volume is read while the volume is still attached, and
 * that path and the result of the detach then decide whether the image may be deleted. A refused
 * step does not stop the pass; it only turns the exit code to 1.
 */
#include "CleanupMode.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "ApplicationContext.h"
#include "DiskImage.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "platform/Folders.h"

namespace {

// The installer ends within this long after starting its clean-up copy.
constexpr int kParentWaitSeconds = 120;

constexpr char kLogTag[] = "Main";

// Accepts only 36 characters with hyphens at indexes 8, 13, 18 and 23 and upper-case hex digits
// elsewhere. Lower-case digits are refused, so whoever names the folder must write the GUID in
// upper case.
bool IsGuid(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Signal 0 delivers nothing and only tests the id; EPERM still means that the process exists,
// under another user.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// The folder argument is written before the checks, so it holds a path on refusal too, which
// removeRelaunchFolder logs.
bool isRelaunchFolderOf(const std::string& bundlePath, std::string& folder) {
  folder = bundlePath;
  if (!FileUtils::ParentDirectory(folder)) return false;
  std::string name, bundleName;
  FileUtils::GetFileName(folder, name);
  FileUtils::GetFileName(bundlePath, bundleName);
  std::string parent = folder;
  FileUtils::ParentDirectory(parent);
  std::string tmp;
  if (!FileUtils::GetFolderPath(FolderKind::Temp, tmp) || parent != tmp || !IsGuid(name))
    return false;
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
    return false;
  const auto entries = platform::SortedFolderEntries(folder);
  return entries.size() == 1 && entries[0] == bundleName;
}

bool removeRelaunchFolder() {
  std::string bundle, folder;
  if (!FileUtils::GetFolderPath(FolderKind::ProgramPath, bundle)) return false;
  if (!isRelaunchFolderOf(bundle, folder)) {
    CoreLog(kLogTag, 50, "", "Refusing to remove %s: not this installer's own temporary copy", folder.c_str());
    return false;
  }
  return FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
}

bool deleteInstallerDmg(const std::string& path, const std::string& backingImage) {
  if (path.empty() || !FileUtils::PathExists(path)) {
    CoreLog(kLogTag, 40, "", "Invalid installer dmg location : %s", path.c_str());
    return false;
  }
  struct stat info;
  // With a null buffer realpath allocates its result, hence the free. On failure the resolved path
  // stays empty and cannot equal the non-empty backingImage demanded below.
  char* real = realpath(path.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : "";
  free(real);
  // backingImage must be in resolved form: on macOS "/tmp/a.dmg" resolves to "/private/tmp/a.dmg",
  // and only that text matches.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      !EndsWith(path, ".dmg") || backingImage.empty() || resolved != backingImage) {
    CoreLog(kLogTag, 50, "", "Refusing to delete %s: not the image of the detached installer volume",
        path.c_str());
    return false;
  }
  if (FileUtils::DeleteFile(path)) {
    CoreLog(kLogTag, 30, "", "%s", "Successfully deleted installer dmg file");
    return true;
  }
  CoreLog(kLogTag, 50, "", "Unable to delete installer dmg at location : %s", path.c_str());
  return false;
}

int runCleanupMode(const std::string& parentPid, const std::string& volumeName,
                   const std::string& deleteDmgPath) {
  bool ok = true;
  std::string backingImage;
  bool detached = false;
  if (!volumeName.empty()) {
    // Only a positive id names one process: 0 and negative ids reach whole groups, so they
    // mean "no installer to wait for", never "nothing to do".
    const int pid = StringUtils::StringToInt(parentPid);
    if (pid > 0) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(kParentWaitSeconds);
      while (ProcessExists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::seconds(1));
      if (ProcessExists(pid)) CoreLog(kLogTag, 40, "", "Installer %d still runs; detaching anyway", pid);
    } else {
      CoreLog(kLogTag, 40, "", "No installer to wait for (parent id \"%s\")", parentPid.c_str());
    }

    std::string volume = FileUtils::NormalizePathLexically(volumeName);
    const std::string volumes = platform::RootPath("/Volumes");
    // With "/Volumes" as the root, "/Volumes/Foo" passes, while "/VolumesX" lacks the prefix and
    // "/Volumes/Foo/bar" has a further slash, so both are refused.
    if (volume.compare(0, volumes.size() + 1, volumes + "/") != 0 ||
        volume.find('/', volumes.size() + 1) != std::string::npos) {
      CoreLog(kLogTag, 50, "", "Refusing to detach %s: not a volume of the disk images", volumeName.c_str());
      ok = false;
    } else {
      FileUtils::FindImageForVolume(volume, backingImage);
      detached = FileUtils::UnmountDiskImage(volume + "/", nullptr);
      if (!detached) CoreLog(kLogTag, 50, "", "Could not detach %s", volume.c_str());
      ok = ok && detached;
    }
  } else {
    CoreLog(kLogTag, 40, "", "%s", "No volume named: nothing is detached");
  }
  // Without a successful detach, which includes the case that no volume was named, a requested
  // deletion is skipped and counts as failed.
  if (!deleteDmgPath.empty()) {
    CoreLog(kLogTag, 30, "", "%s", "Invoking auto delete of installer dmg file");
    // Only once its volume is gone, and only the image that was behind it.
    ok = detached && deleteInstallerDmg(deleteDmgPath, backingImage) && ok;
  }
  // The call stands before ok so that it runs whatever happened earlier. It comes last because the
  // running bundle lives in this folder.
  ok = removeRelaunchFolder() && ok;
  return ok ? 0 : 1;
}
