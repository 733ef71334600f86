#pragma once

// What the install location checks ask about a folder and the volume that holds it. Each answer
// is false when the question cannot be answered; the value is then left untouched.

#include <string>

namespace platform {

struct VolumeProperties {
  bool removable = false;    // a removable block device or an attached removable disk image
  bool writable = false;     // not mounted read-only
  bool unmountable = false;  // mounted under the root's /Volumes, /media or /run/media
};

class VolumeInfo {
 public:
  virtual ~VolumeInfo() = default;

  // A folder named "*.app": a bundle, shown and chosen as a file, not as a folder.
  virtual bool isFilePackage(const std::string& path) = 0;
  // The item's attributes can be read; immutable tells its immutable flag (a file system
  // without such flags has no immutable items).
  virtual bool immutable(const std::string& path, bool* isImmutable) = 0;
  // The mount's source and file-system type, read from the process's mount table.
  virtual bool mountSource(const std::string& path, std::string* source, std::string* type) = 0;
  virtual bool properties(const std::string& path, VolumeProperties* out) = 0;
  virtual bool readOnly(const std::string& path, bool* isReadOnly) = 0;
  virtual bool caseSensitive(const std::string& path, bool* isCaseSensitive) = 0;
  // The mount point of the volume holding the path, or its nearest existing ancestor.
  virtual bool mountPoint(const std::string& path, std::string* point) = 0;
};

// File-system types of volumes served over the network.
bool IsNetworkFileSystemType(const std::string& type);

// The machine's answers: statvfs, /proc/self/mountinfo, /sys/dev/block, the disk-image
// registry, FS_IOC_GETFLAGS and the platform settings.
class SystemVolumeInfo : public VolumeInfo {
 public:
  bool isFilePackage(const std::string& path) override;
  bool immutable(const std::string& path, bool* isImmutable) override;
  bool mountSource(const std::string& path, std::string* source, std::string* type) override;
  bool properties(const std::string& path, VolumeProperties* out) override;
  bool readOnly(const std::string& path, bool* isReadOnly) override;
  bool caseSensitive(const std::string& path, bool* isCaseSensitive) override;
  bool mountPoint(const std::string& path, std::string* point) override;
};

}  // namespace platform
