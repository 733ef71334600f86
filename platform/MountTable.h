#pragma once

#include <string>

namespace platform {

// The mount point of the mounted file system that holds a resolved absolute path (no links,
// no "." or ".."): the longest mount point that contains it, from the process's mount table
// and the attached disk images (whose folders stand for volumes). False when the mount table
// cannot be read.
bool MountPointOf(const std::string& resolvedPath, std::string* mountPoint);

}  // namespace platform
