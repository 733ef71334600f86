#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace helper {

// What the bless step asks for, plus the daemon options a test may set.
struct InstallOptions {
  pid_t grantPid = 0;                      // 0: no grant
  std::vector<std::string> daemonOptions;  // passed on to the started daemon
};

// Copies this executable, its signature, the bundle's settings and the pinned certificate into
// <root>/Library/PrivilegedHelperTools/<label>/, verifies the copy there, stops the daemon that
// runs and starts the new one, and returns once it serves. The exit status: 0 when it serves.
int RunInstall(const InstallOptions& options);

// The installed folder and the run folder (socket and pid file) under the settings' root.
std::string InstalledFolder();
std::string RunFolder();

}  // namespace helper
