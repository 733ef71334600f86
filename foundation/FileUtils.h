#pragma once

// Everything under the FileUtils name: folder kinds, path helpers and file operations.
#include "FileOperations.h"
#include "FolderKinds.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
