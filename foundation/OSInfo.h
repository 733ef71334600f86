#pragma once

#include <cstdint>
#include <string>

namespace quenta {

struct OSVersionInfo {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// Values of GetCurrentOSArchitecture.
enum OSArchitecture : int32_t {
  kOSArchX86 = 0,
  kOSArchX64 = 1,    // the process runs natively
  kOSArchArm64 = 2,  // the process runs translated on an arm64 machine
};

// 32 for an i386-class machine, else 64; false only when uname fails.
bool GetCurrentOSBitness(int32_t& bitness);

// The OS version in the numbering the installer's checks expect ("major.minor" or
// "major.minor.patch"). False, out untouched, when the text does not read as a version.
bool GetCurrentOSVersion(OSVersionInfo& version);

// "Mac OS <major>.<minor>.<patch>"; always true.
bool GetCurrentOSName(const OSVersionInfo& version, std::string& name);

// kOSArchArm64 on an arm64 machine, else kOSArchX64; never kOSArchX86. Always true.
bool GetCurrentOSArchitecture(int32_t& architecture);

// "major.minor.patch"; always true.
bool GetOSVersionStringFromOSVersion(const OSVersionInfo& version, std::string& out);

// The current version as dotted text, with ":<bitness>" appended when withBitness. False (out
// untouched) when the version cannot be read; false with the dotted text when the bitness
// cannot.
bool GetOSVersionString(std::string& out, bool withBitness);

// -1, 0 or 1: major, then minor, then patch.
int CompareOSVersions(const OSVersionInfo& a, const OSVersionInfo& b);

// The program is built for 64-bit only.
bool Is64BitProcess();

}  // namespace quenta
