#pragma once

#include <string>

namespace platform {

// The OS version in the numbering the installer's checks expect (the `osVersion` setting).
std::string OSVersionText();
// "x86_64" or "arm64": the `architecture` setting, else from uname.
std::string Architecture();
// What the volume checks report (the `caseSensitiveVolumes` setting).
bool VolumesCaseSensitive();
// The machine field of uname; empty when uname fails.
std::string MachineName();

}  // namespace platform
