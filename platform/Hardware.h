#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Readers of the machine's hardware facts: processor, memory, volumes and graphics devices.
// Every reader that looks at /proc, /sys or /dev takes a base folder that is put in front of
// those paths ("" for the live machine), so tests can feed a fake tree.
namespace platform {

// ---- processor ----

struct CpuInfo {
  std::string brand;   // the processor's brand text ("model name")
  std::string vendor;  // the 12-character vendor text ("vendor_id"); empty when not given
  int cores = 0;       // physical cores; 0 when unknown
  int threads = 0;     // logical processors; 0 when unknown
  uint64_t frequencyHz = 0;  // nominal frequency; 0 when unknown
};

// From <base>/proc/cpuinfo, with the nominal frequency from
// <base>/sys/devices/system/cpu/cpu0/cpufreq (base_frequency, else the "@ x.xxGHz" of the brand
// text, else cpuinfo_max_freq, else the "cpu MHz" line). False when cpuinfo cannot be read.
bool ReadCpuInfo(CpuInfo* out, const std::string& base = "");

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// One CPUID query of this processor. False where the instruction does not exist (not x86).
bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out);

// ---- memory ----

// Installed memory in bytes: the online blocks of <base>/sys/devices/system/memory (which count
// what the firmware keeps for itself, as the installed size does), else MemTotal of
// <base>/proc/meminfo. False when neither can be read.
bool ReadPhysicalMemory(uint64_t* bytes, const std::string& base = "");

// ---- volumes ----

// The drive that holds the root prefix ("/" in production).
struct SystemDrive {
  std::string name;        // its label, else kDefaultSystemDriveName
  std::string rootPath;    // the root prefix, resolved
  std::string mountPoint;  // the mount point holding it
  std::string source;      // the mounted device ("/dev/vda1"); may be a pseudo name
  dev_t device = 0;        // st_dev of the root prefix
  ino_t inode = 0;         // st_ino of the root prefix
};

// The name a system drive without a label goes by, as on a fresh Mac.
extern const char* const kDefaultSystemDriveName;

// Reads the drive of the settings' root from <base>/proc/self/mountinfo and its label from
// <base>/dev/disk/by-label. False when the root cannot be resolved.
bool ReadSystemDrive(SystemDrive* out, const std::string& base = "");

struct VolumeSpace {
  std::string name;
  std::string path;
  uint64_t freeBytes = 0;   // available to unprivileged users
  uint64_t totalBytes = 0;
};

// The folders under <root>/Volumes (hidden names and non-folders left out) whose file-system
// sizes can be read, plus the system drive itself under its name unless one of those folders
// already stands for it. Sorted by name in byte order. False when the list is empty.
bool ListVolumes(const SystemDrive& drive, std::vector<VolumeSpace>* out);

// True when <root>/Volumes/<name> is the system drive's own top folder (the same st_dev and
// inode as the root prefix, links followed). A plain folder on the same device is not.
bool IsSystemDriveFolder(const std::string& volumeName, const SystemDrive& drive);

// The one volume of the list that is the system drive: the name equal to the drive's name,
// else the first name whose folder is the drive's top folder; empty when none is. Never more
// than one, and never by a partial name match.
std::string PrimaryVolumeName(const std::vector<std::string>& names, const SystemDrive& drive);

// ---- graphics ----

struct DisplayInfo {
  std::string connector;   // "eDP-1", "HDMI-A-1"
  std::string resolution;  // "1920 x 1080"; empty when the mode list is empty
  bool main = false;
};

struct GpuDevice {
  std::string card;   // "card0"
  std::string model;  // vendor and device name; empty when nothing identifies it
  std::string vram;   // "<n> MB"; empty when the driver does not report it
  std::vector<DisplayInfo> displays;  // connected displays only
};

// The DRM devices of <base>/sys/class/drm with their connected displays. Models are named
// from pci.ids (<base>/usr/share/misc, <base>/usr/share/hwdata) when one is there. The main
// display is the first connected one: built-in panels first, then cards in number order and
// connectors in name order. False when the folder cannot be read or holds no device.
bool ReadGpuDevices(std::vector<GpuDevice>* out, const std::string& base = "");

}  // namespace platform
