#pragma once

// Decides whether a folder can take the installation, and hides bundles from the panel.

#include <string>

#include "platform/VolumeInfo.h"

class VLMOpenPanelDelegate {
 public:
  // home is the user's home folder: folders inside it pass the volume test.
  VLMOpenPanelDelegate(platform::VolumeInfo& volumes, std::string home);

  // The one delegate of the panels, on the machine's volumes and the user's home.
  static VLMOpenPanelDelegate& sharedDelegate();
  // Called when a panel has been used; nothing is held between panels.
  static void finalize() {}

  // False for a missing path and for a file package.
  bool restrictFileOrPackage(const std::string& path);
  bool shouldShowFilename(const std::string& path) { return restrictFileOrPackage(path); }
  bool isValidFilename(const std::string& path) { return restrictFileOrPackage(path); }

  // True when the folder can take the installation; otherwise false with the reason's code:
  // "7" not an existing readable folder or a bundle, "4" network volume, "3" removable,
  // read-only or ejectable volume outside the home folder, "6" immutable folder or read-only
  // volume, "5" case-sensitive volume, "1" the folder is a volume's mount point.
  bool isInstallableFile(const std::string& path, std::string& errorNumStr);

 private:
  platform::VolumeInfo& volumes_;
  std::string home_;
};

// The mount point of the volume holding an absolute path (missing names are asked of their
// parent). False for an empty or relative path.
bool getMountPointOfPath(platform::VolumeInfo& volumes, const std::string& path,
                         std::string& mountPoint);
// Whether the path is its volume's mount point, both lexically normalised ("/mnt/disk/" is
// "/mnt/disk"). False when the mount point is unknown.
bool isVolumeMountPoint(platform::VolumeInfo& volumes, const std::string& path,
                        bool& isMountPoint);
// Whether path is folder or lies inside it, compared component by component after lexical
// normalisation ("/Users/bob" does not hold "/Users/bobby").
bool isPathInsideFolder(const std::string& path, const std::string& folder);
