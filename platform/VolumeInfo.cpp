/*
 * Answers questions about a path and its volume by joining statvfs, the process's mount table,
 * sysfs and the registry of attached disk images. Queries that need the mount table resolve the
 * path first, since a symbolic link may lead to another volume. Results are gathered in locals,
 * and a failed step returns false before they are copied out.
 */
#include "platform/VolumeInfo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/Folders.h"
#include "platform/MountTable.h"
#include "platform/SystemInfo.h"
#include "platform/Volumes.h"

namespace platform {

namespace {

// Only absolute paths are taken, as realpath would resolve others against the working directory.
// It also fails when a component is missing, so callers get true only for existing items.
bool Resolve(const std::string& path, std::string* out) {
  if (path.empty() || path[0] != '/') return false;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *out = resolved;
  // realpath allocated this buffer because it was given a null one; it is ours to free.
  free(resolved);
  return true;
}

// Component-wise: "/a/b" is inside "/a" but "/ab" is not.
bool Inside(const std::string& folder, const std::string& path) {
  // The general test below would fail for the root: for "/media" it would look for a slash at
  // index 1 and find "m".
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool Contains(const std::string& folder, const std::string& path) {
  return folder == path || Inside(folder, path);
}

// The removable flag of a block device; a partition's flag is its disk's.
bool BlockDeviceRemovable(unsigned int major, unsigned int minor) {
  const std::string device = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // The sysfs entry of a partition such as 8:1 links into its disk's folder and has no removable
  // file, so the second name reads the disk's. A device without a sysfs entry matches neither and
  // counts as fixed.
  for (const std::string& file : {device + "/removable", device + "/../removable"}) {
    std::ifstream in(file);
    int flag = 0;
    if (in >> flag) return flag != 0;
  }
  return false;
}

// Mounts below these folders are the ones a user mounts and ejects.
bool UnderUserMountFolders(const std::string& mountPoint) {
  for (const char* folder : {"/Volumes", "/media", "/run/media"}) {
    const std::string path = RootPath(folder);
    std::string resolved;
    // Both spellings are tried, because the folder may itself be a link while the mount point is
    // given in resolved form. A mount directly on one of these folders does not count, only one
    // below it.
    if (Inside(path, mountPoint) || (Resolve(path, &resolved) && Inside(resolved, mountPoint)))
      return true;
  }
  return false;
}

bool Stat(const std::string& path, struct statvfs* info) {
  return !path.empty() && statvfs(path.c_str(), info) == 0;
}

}  // namespace

bool IsNetworkFileSystemType(const std::string& type) {
  for (const char* network : {"cifs", "smb3", "smbfs", "nfs", "nfs4", "afpfs", "fuse.sshfs", "9p"})
    if (type == network) return true;
  return false;
}

bool SystemVolumeInfo::isFilePackage(const std::string& path) {
  // Trailing slashes go first, so "/Applications/Foo.app/" is judged by "Foo.app". The name must
  // be longer than the suffix, which rules out a bare ".app", and the comparison is
  // case-sensitive.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) return false;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SystemVolumeInfo::immutable(const std::string& path, bool* isImmutable) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  bool flag = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. When the open fails, the answer is still true with
  // the flag reported as false.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    int flags = 0;
    // File systems without inode flags (vfat, older tmpfs) answer ENOTTY: nothing is immutable.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) flag = (flags & FS_IMMUTABLE_FL) != 0;
    close(fd);
  }
  *isImmutable = flag;
  return true;
}

bool SystemVolumeInfo::mountSource(const std::string& path, std::string* source, std::string* type) {
  std::string resolved;
  MountEntry entry;
  if (!Resolve(path, &resolved) || !FindMountEntry("/proc/self/mountinfo", resolved, &entry))
    return false;
  *source = entry.source;
  *type = entry.type;
  return true;
}

bool SystemVolumeInfo::properties(const std::string& path, VolumeProperties* out) {
  std::string resolved, point;
  MountEntry entry;
  struct statvfs info;
  if (!Resolve(path, &resolved) || !Stat(resolved, &info) ||
      !FindMountEntry("/proc/self/mountinfo", resolved, &entry) ||
      !MountPointOf(resolved, &point))
    return false;
  VolumeProperties facts;
  facts.writable = (info.f_flag & ST_RDONLY) == 0;
  facts.removable = BlockDeviceRemovable(entry.major, entry.minor);
  // An attached image is an unpacked folder, not a mount of its own, so the mount table describes
  // the volume beneath it. The registry can therefore only add removability, for the image's
  // folder and what lies in it.
  for (const MountedVolume& volume : MountedVolumes()) {
    std::string image;
    if (volume.removable && Resolve(volume.path, &image) && Contains(image, resolved))
      facts.removable = true;
  }
  facts.unmountable = UnderUserMountFolders(point);
  *out = facts;
  return true;
}

bool SystemVolumeInfo::readOnly(const std::string& path, bool* isReadOnly) {
  struct statvfs info;
  if (!Stat(path, &info)) return false;
  *isReadOnly = (info.f_flag & ST_RDONLY) != 0;
  return true;
}

bool SystemVolumeInfo::caseSensitive(const std::string& path, bool* isCaseSensitive) {
  // The same answer FileUtils gives: the volume must be there to be asked.
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  *isCaseSensitive = VolumesCaseSensitive();
  return true;
}

bool SystemVolumeInfo::mountPoint(const std::string& path, std::string* point) {
  // As FileUtils::GetMountPoint: a missing or too long name is asked of its parent.
  if (path.empty() || path[0] != '/') return false;
  std::string current = path;
  struct stat info;
  // Climbs one name per turn: if only "/Volumes/Disk" exists, "/Volumes/Disk/new/file" becomes
  // "/Volumes/Disk/new", then "/Volumes/Disk". Other errors, such as a denied search, end the
  // climb with false. The root is its own parent, which stops the loop there.
  while (stat(current.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENAMETOOLONG) return false;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    const size_t slash = current.rfind('/');
    const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    if (parent == current) return false;
    current = parent;
  }
  std::string resolved;
  return Resolve(current, &resolved) && MountPointOf(resolved, point);
}

}  // namespace platform
