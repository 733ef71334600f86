/*
 * Describes the machine from the settings in force, with uname as the fallback for an empty
 * architecture setting.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>

#include "platform/Settings.h"

namespace platform {

std::string OSVersionText() { return GetSettings().osVersion; }

std::string MachineName() {
  struct utsname name;
  if (uname(&name) != 0) return std::string();
  return name.machine;
}

std::string Architecture() {
  const std::string& configured = GetSettings().architecture;
  if (!configured.empty()) return configured;
  std::string machine = MachineName();
  // Both spellings become "arm64"; another name passes through unchanged, and a failed uname
  // counts as "x86_64".
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine.empty() ? std::string("x86_64") : machine;
}

bool VolumesCaseSensitive() { return GetSettings().caseSensitiveVolumes; }

}  // namespace platform
