#pragma once

// File and process facts the helper tool decides on. Everything it trusts is checked on an open
// descriptor or by lstat, never through a link.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace helper {

// Every folder from "/" down to the path, and the path itself, is owned by root, no link, and
// not writable by group or others unless sticky (the path itself never). False with the reason.
bool IsRootOnlyPath(const std::string& path, std::string* reason);

// Makes the folder (root's, 0755) when missing and checks it and its parents as above.
bool EnsureRootFolder(const std::string& path, std::string* reason);

// Copies the open regular file to <folder>/<name>: written to a mkstemp file in the folder, given
// the mode and renamed into place. False with the reason.
bool CopyDescriptorInto(int sourceFd, const std::string& folder, const std::string& name,
                        mode_t mode, std::string* reason);

// Writes the text to <folder>/<name> the same way.
bool WriteTextInto(const std::string& text, const std::string& folder, const std::string& name,
                   mode_t mode, std::string* reason);

// Opens a regular file without following a link at its last component; -1 otherwise.
int OpenRegularFile(const std::string& path, struct stat* info = nullptr);

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when the
// process is gone.
uint64_t ProcessStartTime(pid_t pid);

// The executable the process runs, as the kernel names it; empty when it cannot be read.
std::string ProcessExecutable(pid_t pid);

// Removes the path and everything below it, never following links.
void RemoveTree(const std::string& path);

}  // namespace helper
