#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// Resident memory of a running process in bytes (VmRSS of /proc/<pid>/status). False when the
// process is gone or holds no memory any more (a zombie).
bool ResidentBytes(pid_t pid, uint64_t* bytes);

// Ends a child of the caller at once (SIGKILL) and reaps it, waiting at most waitMs; a child
// that has not ended by then is handed to DetachChild so it never stays a zombie.
void KillAndReap(pid_t pid, int waitMs = 5000);

// The folder of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string ExecutableFolder();

}  // namespace platform
