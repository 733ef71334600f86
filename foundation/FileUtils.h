#pragma once

// Everything under the FileUtils name: folder kinds, path helpers, file operations, bundles,
// library versions and disk images.
#include "BundleUtils.h"
#include "DiskImage.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "LibraryVersion.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
