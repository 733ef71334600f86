#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace helper {

// The exit status of an install refused for trust: the settings' pinned certificate or the
// signature tool is not root's alone, or the new helper does not verify (against the anchor, and
// against the certificate the installed helper was pinned with). The reason is on stderr.
constexpr int kInstallRefused = 77;

// What the bless step asks for, plus the daemon options a test may set.
struct InstallOptions {
  bool settingsGiven = false;              // the root parent handed its settings (--settings-fd)
  pid_t grantPid = 0;                      // 0: no grant
  std::vector<std::string> daemonOptions;  // passed on to the started daemon
};

// Installs this executable as the helper under the settings its root parent handed on, else the
// bundle's (root's alone; absent: the defaults). The pinned certificate is the file the settings
// name (root's alone) or the maker's built-in one, never the bundle's. The executable and its
// signature are copied into a new folder only root can reach and verified there, against that
// anchor and against the certificate an installed helper was pinned with; only then are the
// settings, the certificate, the signature and the executable put into
// <root>/Library/PrivilegedHelperTools/<label>/, so a refused helper leaves the installed one as
// it was. Then it stops the daemon that runs, starts the new one and returns once it serves.
// The exit status: 0 when it serves, kInstallRefused when refused for trust, else another.
int RunInstall(const InstallOptions& options);

// The installed folder and the run folder (socket and pid file) under the settings' root.
std::string InstalledFolder();
std::string RunFolder();

}  // namespace helper
