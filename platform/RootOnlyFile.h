#pragma once

#include <string>

namespace platform {

// What a process running as root may trust without a signature: a regular file of root's that
// group and others cannot write, reached from "/" along its real path through folders that are
// root's and that nobody else can write (a sticky folder of root's, such as /tmp, counts above
// the file's own folder). Each folder is opened without following a link and checked on its
// descriptor, so nothing can be swapped in between the check and the open.

// The open file (close-on-exec, blocking), or -1. *absent is set when the file or a folder on
// the way is missing; otherwise *error says why it was refused.
int OpenRootOnlyFile(const std::string& path, bool* absent, std::string* error);

// Whether the folder and every folder above it are root's alone (the same rule, for a folder
// whose files are read one by one). False with the reason otherwise.
bool IsRootOnlyFolder(const std::string& folder, std::string* error);

// IsRootOnlyFolder, and below the folder every folder and file root's and not writable by group
// or others, with no link and nothing but folders and regular files: a tree whose files root may
// take one by one afterwards, since only root can change it. A missing folder passes.
bool IsRootOnlyTree(const std::string& folder, std::string* error);

}  // namespace platform
