/*
 * Turns folder numbers into absolute paths and, on request, creates the folder behind a number.
 * GetFolderPath picks a case and mostly delegates to LocalQuery or UserQuery, which both run
 * Query: ask the platform for a standard folder, then append a fixed suffix. For the user's
 * folders the query runs under a LoginUserSwitcher, so the console user's folders are found even
 * when the process works as somebody else. CreateFolderOfKind resolves first, returns early when
 * the path exists, and otherwise creates it by one of two routes, depending on who is to own the
 * result.
 */
#include "FolderKinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "FileOperations.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
#include "platform/Users.h"

namespace FileUtils {

namespace {

using platform::Domain;
using platform::StandardFolder;

// One standard-folder query, optionally as the console user, with a suffix appended unchanged.
bool Query(Domain domain, StandardFolder folder, bool asConsoleUser, const char* suffix,
           std::string& path) {
  // Filled before `path` is touched, so a failed switch or query leaves the caller's string as it
  // was.
  std::string base;
  if (asConsoleUser) {
    // The switch has to succeed before the query; without the Ok() test a failed switch would give
    // the folder of whichever user the thread happens to be.
    LoginUserSwitcher switcher;
    if (!switcher.Ok() || !platform::GetStandardFolder(domain, folder, &base)) return false;
  } else if (!platform::GetStandardFolder(domain, folder, &base)) {
    return false;
  }
  // Plain concatenation, so the suffix brings its own slash: a base of "/a" and "/Zorvo" give
  // "/a/Zorvo".
  path = base + suffix;
  return true;
}

bool LocalQuery(StandardFolder folder, const char* suffix, std::string& path) {
  return Query(Domain::Local, folder, false, suffix, path);
}

bool UserQuery(StandardFolder folder, const char* suffix, std::string& path) {
  return Query(Domain::User, folder, true, suffix, path);
}

// Removes the last path component the way the platform's path strings do.
std::string DeleteLastPathComponent(const std::string& path) {
  // Trailing slashes go first: "/a/b/" and "/a/b" both give "/a". "/a" gives "/", "/" stays "/",
  // and a name without a slash gives an empty string.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// One level only, so the parent has to exist. An entry already there counts as success and keeps
// its mode.
bool MakeFolder(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Made as the console user: a folder root left in the user's home would lock the user out of it.
bool ConsoleUserLogs(std::string& path) {
  LoginUserSwitcher switcher;
  std::string home;
  if (!switcher.Ok() || !GetConsoleUserHome(home)) return false;
  std::string library = home + "/Library";
  std::string logs = library + "/Logs";
  // Library comes before Logs because mkdir makes no parents. Mode 0700 keeps new folders private
  // to the user, and `path` is set once both calls have succeeded.
  if (!MakeFolder(library, 0700) || !MakeFolder(logs, 0700)) return false;
  path = logs;
  return true;
}

// Looks the home up from the console user's identity, without switching the thread. With no
// console user or no home on record it falls back to GetConsoleUserHome, which does switch.
bool ConsoleUserHomeByName(std::string& path) {
  std::string home;
  if (auto console = platform::ConsoleUser()) home = platform::HomeFolderOf(*console);
  if (home.empty()) return GetConsoleUserHome(path);
  path = home;
  return true;
}

}  // namespace

bool GetSystemDirectory(platform::Domain domain, platform::StandardFolder folder,
                        std::string& path) {
  // A local receives the platform's answer, which keeps `path` unchanged on failure whatever that
  // call does to its output.
  std::string found;
  if (!platform::GetStandardFolder(domain, folder, &found)) return false;
  path = found;
  return true;
}

bool GetConsoleUserHome(std::string& path) {
  LoginUserSwitcher switcher;
  if (!switcher.Ok()) return false;
  // Asked after the switch, so the current user is the console user here. An empty home counts as
  // failure.
  std::string home = platform::CurrentUserHome();
  if (home.empty()) return false;
  path = home;
  return true;
}

bool GetUserZorvoAppSupport(std::string& path) {
  return UserQuery(StandardFolder::ApplicationSupport, "/Zorvo", path);
}

bool GetUserLibrary(std::string& path) { return UserQuery(StandardFolder::Library, "", path); }

// "/Apps/Install.app/Contents/MacOS/Install" loses its last component, then the marker, and gives
// "/Apps/Install.app". If either the marker or the ".app" ending is absent, the executable path
// comes back unchanged.
std::string ProgramPathForExecutable(const std::string& executablePath) {
  const std::string marker = "/Contents/MacOS";
  std::string folder = DeleteLastPathComponent(executablePath);
  if (folder.size() > marker.size() &&
      folder.compare(folder.size() - marker.size(), marker.size(), marker) == 0) {
    std::string bundle = folder.substr(0, folder.size() - marker.size());
    const std::string suffix = ".app";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as
    // the name.
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    // Strictly longer, so a folder called just ".app" is no bundle.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return bundle;
  }
  return executablePath;
}

bool GetProgramPath(std::string& path) {
  // Resolves the link to the running executable. With a null buffer realpath allocates the result,
  // which is copied into a string and then freed.
  char* resolved = realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return false;
  std::string executable(resolved);
  free(resolved);
  path = ProgramPathForExecutable(executable);
  return true;
}

bool GetFolderPath(uint32_t kind, std::string& path) {
  switch (kind) {
    case FolderKind::LocalApplications:
      return LocalQuery(StandardFolder::Applications, "", path);
    case FolderKind::LocalAppSupport:
    case FolderKind::LocalAppSupportAlt:
      return LocalQuery(StandardFolder::ApplicationSupport, "", path);
    case FolderKind::UserHome:
      return GetConsoleUserHome(path);
    case FolderKind::ConsoleUserHome:
      return ConsoleUserHomeByName(path);
    case FolderKind::UserDocuments:
      return UserQuery(StandardFolder::Documents, "", path);
    case FolderKind::UserAppSupport:
      return UserQuery(StandardFolder::ApplicationSupport, "", path);
    case FolderKind::SharedUsers:
      return LocalQuery(StandardFolder::Users, "/Shared", path);
    case FolderKind::LocalUtilities:
      return LocalQuery(StandardFolder::Applications, "/Utilities", path);
    case FolderKind::LocalLaunchAgents:
      // Climbs out of the Application Support folder to its sibling. The ".." and the final slash
      // stay in the result, so compare it with other paths only after normalizing.
      return LocalQuery(StandardFolder::ApplicationSupport, "/../LaunchAgents/", path);
    case FolderKind::Temp:
      path = "/tmp";
      return true;
    case FolderKind::ProgramPath:
      return GetProgramPath(path);
    case FolderKind::ProgramParentDir: {
      std::string program;
      if (!GetProgramPath(program)) return false;
      // For a bundle this is the folder that holds it: "/Apps/Install.app" gives "/Apps".
      path = DeleteLastPathComponent(program);
      return true;
    }
    case FolderKind::ZorvoAppSupport:
    case FolderKind::ZorvoAppSupportAlt:
    case FolderKind::ZorvoAppSupportAlt2:
      return LocalQuery(StandardFolder::ApplicationSupport, "/Zorvo", path);
    case FolderKind::UserZorvoAppSupport:
      return GetUserZorvoAppSupport(path);
    case FolderKind::SharedZorvo:
      return LocalQuery(StandardFolder::Users, "/Shared/Zorvo", path);
    case FolderKind::QuentaFolder:
      return LocalQuery(StandardFolder::ApplicationSupport, "/Zorvo/QUENTA", path);
    case FolderKind::UserQuentaFolder:
      return UserQuery(StandardFolder::ApplicationSupport, "/Zorvo/QUENTA", path);
    case FolderKind::SharedQuentaFolder:
      return LocalQuery(StandardFolder::Users, "/Shared/Zorvo/QUENTA", path);
    case FolderKind::ApplicationManagerUtilities:
      return LocalQuery(StandardFolder::Applications, "/Utilities/Zorvo Application Manager/",
                        path);
    case FolderKind::WexelFolder:
      return LocalQuery(StandardFolder::ApplicationSupport, "/Zorvo/QUENTA/Wexel", path);
    case FolderKind::UserWexelFolder:
      return UserQuery(StandardFolder::ApplicationSupport, "/Zorvo/QUENTA/Wexel", path);
    case FolderKind::ApplicationManagerRefs:
      return LocalQuery(StandardFolder::ApplicationSupport,
                        "/Zorvo/ZorvoApplicationManager/ZAMRefs", path);
    case FolderKind::DesktopCommonRefs:
    case FolderKind::DesktopCommonRefsAlt:
      return LocalQuery(StandardFolder::ApplicationSupport, "/Zorvo/ZDCRefs", path);
    case FolderKind::ZorvoDesktopCommon:
    case FolderKind::ZorvoDesktopCommonAlt:
      return LocalQuery(StandardFolder::ApplicationSupport, "/Zorvo/Zorvo Desktop Common", path);
    case FolderKind::VelmoraUtilities:
    case FolderKind::VelmoraUtilitiesAlt:
      return LocalQuery(StandardFolder::Applications, "/Utilities/Zorvo Velmora/", path);
    case FolderKind::LocalPreferences:
      return LocalQuery(StandardFolder::Library, "/Preferences", path);
    case FolderKind::UserPreferences:
      return UserQuery(StandardFolder::Library, "/Preferences", path);
    case FolderKind::UserLogs:
      // Unlike a plain lookup, resolving this kind also creates the user's Library and Logs
      // folders.
      return ConsoleUserLogs(path);
    case FolderKind::LocalLibrary:
      return LocalQuery(StandardFolder::Library, "", path);
    case FolderKind::UserLibrary:
      return GetUserLibrary(path);
    case FolderKind::UserDesktop:
      return UserQuery(StandardFolder::Desktop, "", path);
    case FolderKind::UserDownloads:
      return UserQuery(StandardFolder::Downloads, "", path);
    // Numbers in the gaps, such as 1 or 12, end here with `path` untouched.
    default:
      return false;
  }
}

bool CreateFolderOfKind(uint32_t kind, std::string& path, bool setOwnerAndMode) {
  // `path` is filled from here on, even when creating the folder fails later.
  if (!GetFolderPath(kind, path)) return false;
  if (PathExists(path)) return true;
  // For these two kinds the flag means the console user as owner, not the ancestor's owner. Kind
  // 26 with the flag inherits from its ancestor; kind 24 without it is created plainly, with no
  // switch of user.
  bool userOwned = kind == FolderKind::UserZorvoAppSupport || kind == FolderKind::UserQuentaFolder;
  if (!userOwned || !setOwnerAndMode)
    return CreateDirectoryWithParentPermissions(path, nullptr, setOwnerAndMode && !userOwned);
  // Made and finished as the user: root working inside folders the user controls could be led
  // elsewhere by a link the user swaps in.
  LoginUserSwitcher switcher;
  if (!switcher.Ok() || !CreateDirectoryWithParentPermissions(path, nullptr, false)) return false;
  // Only the last folder gets the mode and owner; opened without following a link planted there.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Mode and owner are best effort: the folder exists by now, so a failed open, fchmod or fchown
  // still ends in true. Working on the descriptor means both changes hit the folder that was
  // opened, even if the path is swapped meanwhile.
  if (fd >= 0) {
    (void)fchmod(fd, 0755);
    if (auto console = platform::ConsoleUser()) (void)fchown(fd, console->uid, console->gid);
    close(fd);
  }
  return true;
}

}  // namespace FileUtils
