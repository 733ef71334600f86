#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Hardware.h"

namespace quenta {
class Logger;

// OS architecture value -> name in the summary; read with at(), so an unknown value throws.
extern const std::map<int32_t, std::string> OSArchitectureMap;

// One entry per display of each graphics device (a device without displays gives one entry
// with the defaults). openGLVersion is "0": no renderer can be asked without a window.
// False when no graphics device can be read.
bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& entries,
                   std::string& openGLVersion, Logger* logger);
// "name", "numberOfCores", "frequencyInGHz" for the values that could be read. Always true.
bool GetCPUDetails(std::map<std::string, std::string>& details, Logger* logger);
// Volume name -> free gigabytes ("%.2lf"). False when no volume could be read.
bool GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace);
// Installed memory in whole GiB.
bool GetMachineRAM(std::string& ramInGB);
// The name of the drive that holds the system.
bool GetSystemDrive(std::string& name);

}  // namespace quenta

namespace HardwareUtils {

// Describes the machine as one line of JSON (see the members below) and keeps a copy in
// "hardwareConfig.json" of the installer's log folder. A safe "HWCheckMarker.trace" in that
// folder replaces the whole summary. False only when an exception ended the summary; summary
// is then untouched. partial, when given, is set to true when any member's source failed.
bool FetchHardwareSummary(std::string& summary, quenta::Logger* logger, bool* partial);

// Adds "volumes", "ramInGB", "processor", "dpiRatio", "openGLVersion", "displays" and
// "zvlVersion", each when its source could be read.
void FetchAdditionalHardwareSummary(Json::Value& summary, quenta::Logger* logger, bool* partial);

// The instruction sets this processor lists, and its vendor text. Arm (architecture 2) gives
// true with nothing. False when neither leaf 1 nor leaf 0x80000001 could be read.
bool GetSIMDInstructionSets(int32_t architecture, std::vector<std::string>& names,
                            std::string& vendor);

// ---- building blocks, each usable on its own ----

// The CPUID source of DetectInstructionSets; false when the leaf cannot be read.
using CpuidReader = std::function<bool(uint32_t leaf, uint32_t subleaf,
                                       platform::CpuidRegisters* out)>;

// The instruction-set names in table order and the vendor text, from the given CPUID source.
bool DetectInstructionSets(const CpuidReader& cpuid, std::vector<std::string>& names,
                           std::string& vendor);

// Video memory text ("<number> <unit>") -> megabytes. "GB" is multiplied by 1000 as a number
// ("1.5 GB" -> "1500"), "KB" divided by 1000 with "%f", any other unit keeps the number text.
// False (nothing to report) for an empty text, a text that is not exactly two parts, or a GB
// or KB number that does not read as one.
bool ConvertVRAMToMB(const std::string& text, std::string& megabytes);

// "2560 x 1600" and "1920 x 1080 @ 60 Hz" -> width and height; both untouched unless both
// parts are found and not empty.
void ParseResolution(const std::string& text, std::string& width, std::string& height);

// The display entries of the graphics devices: the device's "gpuModelName" and "vRAMInMB"
// plus "widthInPixels", "heightInPixels" (default "0") and "isPrimary" (default "false").
void BuildDisplayEntries(const std::vector<platform::GpuDevice>& devices,
                         std::vector<std::map<std::string, std::string>>& entries);

// Whole GiB, truncated, as decimal text.
std::string RAMInGBFromBytes(uint64_t bytes);
// Bytes / 1e9 in single precision, "%.2lf".
std::string FreeSpaceInGB(uint64_t bytes);

// The one volume name of the list that is the system drive named driveName (exact name, or the
// folder that is the drive's own top folder); empty when none is.
std::string PrimaryVolumeName(const std::vector<std::string>& names, const std::string& driveName);

// What a marker file at the path counts as.
enum class MarkerState {
  Absent,      // nothing there
  Honoured,    // a safe regular file; its text is in out
  Unsafe,      // a link, not a regular file, a foreign owner, or writable by group or others
  Unreadable,  // safe, but it could not be read as text
};

// Reads the marker as the console user, refusing a link, a non-regular file, an owner other
// than root or the console user, and group or world write permission (checked on the open
// descriptor). reason tells why a marker was refused or unreadable.
MarkerState ReadMarkerFile(const std::string& path, std::string& out, std::string& reason);

// Writes content to folder/name as the console user: a temporary file made by mkstemp in the
// same folder, mode 0644, synced and renamed over the name. The folder is opened without
// following a link and must belong to root or the writer and not be writable by group or
// others (the writer's own folder is tightened). False, nothing replaced, on any failure.
bool WriteFileInFolder(const std::string& folder, const std::string& name,
                       const std::string& content, std::string& reason);

// Names of the installer's log folder and of its files.
extern const char* const kHardwareConfigFileName;  // "hardwareConfig.json"
extern const char* const kHardwareMarkerFileName;  // "HWCheckMarker.trace"

}  // namespace HardwareUtils
