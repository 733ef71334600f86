#pragma once

#include <string>
#include <vector>

namespace platform {

// A macOS location ("/Library/...", "/Applications", "/Users", "/Volumes", "/private", "/var")
// under the root prefix of the settings. "/tmp" stays real.
std::string RootPath(const std::string& macPath);

enum class Domain { User, Local };
enum class StandardFolder { Applications, Library, Users, Documents, Desktop, ApplicationSupport, Downloads };

// The standard folder of a domain, created with its parents when missing (as the thread's file
// user). The user domain is the home of the thread's file user. False when it cannot be made.
bool GetStandardFolder(Domain domain, StandardFolder folder, std::string* out);

// mkdir -p with mode 0755 as the thread's file user; an existing folder counts, an existing
// non-folder does not.
bool MakeFolders(const std::string& path);

// The names in a folder other than "." and "..", sorted so that walks are repeatable; empty
// when it cannot be read.
std::vector<std::string> SortedFolderEntries(const std::string& path);

// The home folder of the thread's file user (no folder is created).
std::string CurrentUserHome();

}  // namespace platform
