#pragma once

#include <string>
#include <vector>

namespace platform {

// Disk images attached by the disk-image tool. The tool unpacks an image into a folder (its
// mount point, normally under the root prefix's /Volumes) and records it in a registry, a
// property list at <root>/private/var/db/velmora-diskimages.plist:
//   {"images": [{"image-path", "mount-point", "dev-entry", "volume-name", "removable"}, ...]}
// The registry is written only by the tool, atomically (temporary file + rename) while it holds
// the registry lock; readers take no lock.
struct AttachedImage {
  std::string imagePath;   // absolute, resolved
  std::string mountPoint;  // absolute
  std::string devEntry;    // "/dev/vdisk<N>": a name only, no device node exists
  std::string volumeName;
  bool removable = true;
};

struct MountedVolume {
  std::string path;  // the mount point
  bool removable = true;
  std::string imagePath;
};

// Attached images whose mount folder is still there, in the order they were attached.
std::vector<AttachedImage> AttachedImages();
// The volumes behind those images, for the volume queries.
std::vector<MountedVolume> MountedVolumes();

std::string DiskImageRegistryPath();

// ---- for the disk-image tool ----

// The whole registry as stored (stale records included). A missing file is an empty registry.
// False when the file is not a regular file, is writable by others, or does not parse.
bool ReadDiskImageRegistry(std::vector<AttachedImage>* out, std::string* error);
// Replaces the registry (mode 0644), creating its folder when missing. Call under the lock.
bool WriteDiskImageRegistry(const std::vector<AttachedImage>& images, std::string* error);

// Serialises the writers of the registry: an exclusive flock on a lock file beside it, held for
// the object's lifetime. Waits at most timeoutSeconds; check locked().
class DiskImageRegistryLock {
 public:
  explicit DiskImageRegistryLock(int timeoutSeconds = 60);
  ~DiskImageRegistryLock();
  DiskImageRegistryLock(const DiskImageRegistryLock&) = delete;
  DiskImageRegistryLock& operator=(const DiskImageRegistryLock&) = delete;
  bool locked() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace platform
