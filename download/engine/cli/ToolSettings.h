#pragma once

// The platform settings of the engine's command-line tools: a folder that stands for the
// system's root, so the engine log and every system path land under it, and trusted CA
// certificates added to the system store.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Settings.h"

namespace dle_cli {

// The absolute path of an existing file or folder, or "" (errno tells why).
inline std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Makes root when missing and installs the settings; false with the reason on standard error.
inline bool InstallToolSettings(const char* tool, const std::string& root,
                                const std::string& caFile) {
  mkdir(root.c_str(), 0755);
  platform::Settings settings;
  settings.root = Absolute(root);
  if (settings.root.empty()) {
    std::fprintf(stderr, "%s: cannot use %s as root: %s\n", tool, root.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (!caFile.empty()) {
    settings.caFile = Absolute(caFile);
    if (settings.caFile.empty()) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", tool, caFile.c_str(), std::strerror(errno));
      return false;
    }
  }
  platform::InstallSettings(settings);
  return true;
}

}  // namespace dle_cli
