/*
 * Judges whether a folder can take the installation by asking the volume interface a series of
 * questions, cheapest to explain first and stopping at the first failure. The free functions below
 * compare paths as text after lexical normalisation, so they resolve no symbolic links.
 */
#include "VLMOpenPanelDelegate.h"

#include <utility>

#include "FileUtils.h"
#include "platform/Folders.h"

VLMOpenPanelDelegate::VLMOpenPanelDelegate(platform::VolumeInfo& volumes, std::string home)
    : volumes_(volumes), home_(std::move(home)) {}

VLMOpenPanelDelegate& VLMOpenPanelDelegate::sharedDelegate() {
  // Must be declared before the delegate, which keeps a reference to it; statics are destroyed in
  // reverse order, so the reference stays valid.
  static platform::SystemVolumeInfo volumes;
  static VLMOpenPanelDelegate shared(volumes, platform::CurrentUserHome());
  return shared;
}

bool VLMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) {
  return FileUtils::PathExists(path) && !volumes_.isFilePackage(path);
}

bool VLMOpenPanelDelegate::isInstallableFile(const std::string& path, std::string& errorNumStr) {
  bool isFolder = false;
  bool immutable = false;
  // The order matters: PathExistsIsDir fills isFolder before it is tested, and immutable is read
  // here but only judged further down.
  if (path.empty() || !FileUtils::PathExistsIsDir(path, isFolder) || !isFolder ||
      !volumes_.immutable(path, &immutable) || volumes_.isFilePackage(path)) {
    errorNumStr = "7";
    return false;
  }

  // Local file systems without a device (tmpfs, overlay) have sources that do not begin with
  // "/", so only the type tells a network volume here.
  std::string source, type;
  if (volumes_.mountSource(path, &source, &type) && platform::IsNetworkFileSystemType(type)) {
    errorNumStr = "4";
    return false;
  }

  platform::VolumeProperties volume;
  const bool fixed = volumes_.properties(path, &volume) && !volume.unmountable &&
                     !volume.removable && volume.writable;
  // A volume that is not writable is not fixed, so outside the home folder it gives "3" and never
  // reaches the read-only test. An empty home exempts nothing.
  if (!fixed && (home_.empty() || !isPathInsideFolder(path, home_))) {
    errorNumStr = "3";
    return false;
  }

  bool readOnly = false;
  if (!volumes_.readOnly(path, &readOnly)) {
    errorNumStr = "7";
    return false;
  }
  if (immutable || readOnly) {
    errorNumStr = "6";
    return false;
  }

  bool caseSensitive = false;
  if (!volumes_.caseSensitive(path, &caseSensitive)) {
    errorNumStr = "7";
    return false;
  }
  if (caseSensitive) {
    errorNumStr = "5";
    return false;
  }

  bool mountPoint = false;
  // An unknown mount point does not refuse the folder.
  if (isVolumeMountPoint(volumes_, path, mountPoint) && mountPoint) {
    errorNumStr = "1";
    return false;
  }
  return true;
}

bool getMountPointOfPath(platform::VolumeInfo& volumes, const std::string& path,
                         std::string& mountPoint) {
  if (path.empty() || path[0] != '/') return false;
  return volumes.mountPoint(path, &mountPoint);
}

bool isVolumeMountPoint(platform::VolumeInfo& volumes, const std::string& path,
                        bool& isMountPoint) {
  std::string mountPoint;
  if (!getMountPointOfPath(volumes, path, mountPoint)) return false;
  isMountPoint = FileUtils::NormalizePathLexically(path) ==
                 FileUtils::NormalizePathLexically(mountPoint);
  return true;
}

bool isPathInsideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty() || path[0] != '/' || folder[0] != '/') return false;
  const std::string inner = FileUtils::NormalizePathLexically(path);
  const std::string outer = FileUtils::NormalizePathLexically(folder);
  // The root needs its own case, since the separator test below would fail for it: in "/Users" the
  // character at index 1 is "U".
  if (outer == "/" || inner == outer) return true;
  // For the folder "/Users/bob", ten characters long, "/Users/bobby" has "b" at index 10 and is
  // refused, while "/Users/bob/x" has "/" there and passes.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}
