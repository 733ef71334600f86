#pragma once

#include <cstdint>
#include <string>

#include "platform/Folders.h"

// Well-known folders by number. The numbers are shared with other modules and the elevated
// child, so they never change; the gaps are kinds that are not supported.
namespace FolderKind {

constexpr uint32_t LocalApplications = 0;
constexpr uint32_t LocalAppSupport = 2;
constexpr uint32_t LocalAppSupportAlt = 3;
constexpr uint32_t UserHome = 9;
constexpr uint32_t ConsoleUserHome = 10;
constexpr uint32_t UserDocuments = 11;
constexpr uint32_t UserAppSupport = 13;
constexpr uint32_t SharedUsers = 14;
constexpr uint32_t LocalUtilities = 16;
constexpr uint32_t LocalLaunchAgents = 17;
constexpr uint32_t Temp = 18;
constexpr uint32_t ProgramPath = 19;
constexpr uint32_t ProgramParentDir = 20;
constexpr uint32_t ZorvoAppSupport = 21;
constexpr uint32_t ZorvoAppSupportAlt = 22;
constexpr uint32_t ZorvoAppSupportAlt2 = 23;
constexpr uint32_t UserZorvoAppSupport = 24;
constexpr uint32_t SharedZorvo = 25;
constexpr uint32_t QuentaFolder = 26;
constexpr uint32_t UserQuentaFolder = 27;
constexpr uint32_t SharedQuentaFolder = 28;
constexpr uint32_t ApplicationManagerUtilities = 29;
constexpr uint32_t WexelFolder = 30;
constexpr uint32_t UserWexelFolder = 31;
constexpr uint32_t ApplicationManagerRefs = 32;
constexpr uint32_t DesktopCommonRefs = 33;
constexpr uint32_t DesktopCommonRefsAlt = 34;
constexpr uint32_t ZorvoDesktopCommon = 35;
constexpr uint32_t ZorvoDesktopCommonAlt = 36;
constexpr uint32_t VelmoraUtilities = 37;
constexpr uint32_t VelmoraUtilitiesAlt = 38;
constexpr uint32_t LocalPreferences = 39;
constexpr uint32_t UserPreferences = 40;
constexpr uint32_t UserLogs = 41;
constexpr uint32_t LocalLibrary = 42;
constexpr uint32_t UserLibrary = 43;
constexpr uint32_t UserDesktop = 44;
constexpr uint32_t UserDownloads = 45;

}  // namespace FolderKind

namespace FileUtils {

// Resolves a folder kind. False for an unsupported kind and when the base folder cannot be had
// (for the user-domain kinds also when the switch to the console user fails); `path` is then
// not to be used. User-domain folders are resolved as the console user.
bool GetFolderPath(uint32_t kind, std::string& path);

// Resolves the kind and creates the folder when it is missing. An existing folder is left as it
// is. setOwnerAndMode gives new folders the owner and group of their nearest existing ancestor
// (mode 0775); for kinds 24 and 27 it gives the last folder to the console user with mode 0755.
bool CreateFolderOfKind(uint32_t kind, std::string& path, bool setOwnerAndMode);

// The platform's standard folder of a domain, created when missing, as the thread's file user.
// On failure `path` is untouched.
bool GetSystemDirectory(platform::Domain domain, platform::StandardFolder folder,
                        std::string& path);

// The console user's home, its Application Support/Zorvo and its Library folder, each resolved
// as the console user (kinds 9, 24 and 43).
bool GetConsoleUserHome(std::string& path);
bool GetUserZorvoAppSupport(std::string& path);
bool GetUserLibrary(std::string& path);

// The running application bundle (".../Install.app"); outside a bundle the executable itself.
bool GetProgramPath(std::string& path);

// The same rule for a given executable path: the ".app" folder three levels up when the
// executable sits in its Contents/MacOS, else the executable path.
std::string ProgramPathForExecutable(const std::string& executablePath);

}  // namespace FileUtils
