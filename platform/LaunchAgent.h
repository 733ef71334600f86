#pragma once

#include <string>
#include <vector>

namespace platform {

// The program a launch agent's property list starts: its "ProgramArguments" array, the first
// item being the program. Nothing is started here; the caller starts it as the console user.
struct LaunchAgentProgram {
  std::string program;                 // absolute path of an existing regular executable file
  std::vector<std::string> arguments;  // the items after the program, never interpreted
};

// Reads the list at plistPath (a regular file, not a link, owned by root or this process's
// user, not writable by group or others; at most 1 MiB). False, with the reason in error (when
// given), for a list that cannot be read or parsed, that has no "ProgramArguments" array of
// strings, or whose program is relative, missing, not a regular file or not executable.
bool ReadLaunchAgent(const std::string& plistPath, LaunchAgentProgram* out, std::string* error);

}  // namespace platform
