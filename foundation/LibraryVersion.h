#pragma once

#include <string>

#include "StringUtils.h"

namespace quenta {
class Logger;
}

// The "CFBundleVersion" of a dynamic library, read from the property list it carries: for
// Mach-O files the "__info_plist" section of the "__TEXT" segment, for ELF files (ours and the
// stand-ins') a section named "__info_plist". Parts the version text lacks keep the caller's
// values. Every read is checked against the file (and, for a universal file, against its first
// image): a truncated or malformed file gives false with the failure line, never a read outside.
namespace FileUtils {

bool GetDynamicLibraryVersion(const std::string& libraryPath, quenta::VersionNumber& version,
                              quenta::Logger* logger);

}  // namespace FileUtils

// The same for a universal file: the image of its first architecture record, whatever its
// processor.
bool GetUniversalDynamicLibraryVersion(const std::string& libraryPath,
                                       quenta::VersionNumber& version, quenta::Logger* logger);
