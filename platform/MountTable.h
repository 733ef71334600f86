#pragma once

#include <string>

namespace platform {

struct MountEntry {
  std::string point;   // where it is mounted
  std::string source;  // the mounted device or source, as the table names it
  std::string type;    // the file-system type, e.g. "ext4" or "fuse.sshfs"
  unsigned int major = 0;
  unsigned int minor = 0;
};

// The entry of a mountinfo table (normally "/proc/self/mountinfo"; tests pass fixtures) whose
// mount point is the longest that contains the resolved path. False when the table cannot be
// read or no entry contains the path.
bool FindMountEntry(const std::string& mountinfoPath, const std::string& resolvedPath,
                    MountEntry* out);

// The mount point of the mounted file system that holds a resolved absolute path (no links,
// no "." or ".."): the longest mount point that contains it, from the process's mount table
// and the attached disk images (whose folders stand for volumes). False when the mount table
// cannot be read.
bool MountPointOf(const std::string& resolvedPath, std::string* mountPoint);

}  // namespace platform
