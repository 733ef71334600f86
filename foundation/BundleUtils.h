#pragma once

#include <string>

// Application bundles: their executable, their short version, and where an application with a
// given bundle identifier is installed.
namespace FileUtils {

// "<bundle>/Contents/MacOS/<CFBundleExecutable>" when Contents/Info.plist names an executable
// that exists there. False otherwise; the out path is then untouched.
bool GetBundleExecutablePath(const std::string& bundlePath, std::string& executablePath);

// The "CFBundleShortVersionString" string of "<bundle>/Contents/Info.plist".
bool GetBundleShortVersion(std::string bundlePath, std::string& version);

// The installed application with that bundle identifier (compared without regard to ASCII
// case), looked for in <root>/Applications/*.app, <root>/Applications/Utilities/*.app and
// <root>/Applications/Utilities/*/*.app (the suite's folders), then <root>/Applications/*/*.app.
// A copy in a trash folder (a path holding "/.Trash/" or "/.Trashes/") never counts. False for
// an empty identifier or when none is found; the out path is set only on success.
bool GetAppPathForBundleID(const std::string& bundleId, std::string& appPath);

}  // namespace FileUtils
