// The library's folders and well-known files. The library may run as root while its per-user
// folders live in the console user's home: those folders are made as that user (so a link on the
// way leads root nowhere the user could not go) and private, existing folders are never loosened,
// and links are never followed into place.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/Folders.h"
#include "platform/Settings.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Paths composed with a format hold at most this many bytes (with the terminator).
constexpr size_t kPathBuffer = 512;
constexpr mode_t kPrivateFolderMode = 0700;
const char kHelperTail[] = "zorvo_tolvu_helper.app/Contents/MacOS/zorvo_tolvu_helper";
const char kKeychainRouteMarker[] = "KeychainRouteToTOLVU.CONFIG";

// base + tail, refused when it would not fit the path buffer.
bool Compose(const std::string& base, const char* tail, std::string& out) {
  std::string path = base + tail;
  if (path.size() >= kPathBuffer) return false;
  out = path;
  return true;
}

// The console user when the path lies inside that user's home.
std::optional<platform::UserInfo> ConsoleOwnerOf(const std::string& path) {
  auto user = platform::ConsoleUser();
  if (!user) return std::nullopt;
  const std::string home = platform::HomeFolderOf(*user) + "/";
  if (path.compare(0, home.size(), home) != 0) return std::nullopt;
  return user;
}

// Makes one folder level, as the console user inside that user's home. A level made here gets
// exactly the mode and, when given, the owner, both set on the open folder; an existing folder
// is left alone; a link or a non-folder fails.
bool MakeLevel(const std::string& path, mode_t mode,
               const std::optional<platform::UserInfo>& owner) {
  platform::UserFiles asUser(path);
  if (!asUser.ok()) return false;
  if (mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  FileDescriptorHolder holder(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (owner && (info.st_uid != owner->uid || info.st_gid != owner->gid) &&
      fchown(fd, owner->uid, owner->gid) != 0)
    return false;
  return fchmod(fd, mode) == 0;
}

bool MakePerUserFolder(const std::string& path) {
  return MakeLevel(path, kPrivateFolderMode, platform::ConsoleUser());
}

std::string ParentOf(const std::string& path) {
  std::string copy = path;
  return dirname(&copy[0]);
}

bool IsTrustedOwner(const struct stat& info) {
  return info.st_uid == 0 || info.st_uid == geteuid();
}

}  // namespace

bool OSUtils::CreateDirectory(const std::string& path) { return CreateDirectoryTree(path) == 0; }

int OSUtils::CreateDirectoryTree(const std::string& path, mode_t mode) {
  if (path.empty()) return 1;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : 1;
  if (errno != ENOENT) return 1;
  const std::string parent = ParentOf(path);
  if (parent != path) {
    if (lstat(parent.c_str(), &info) != 0) {
      if (errno != ENOENT || CreateDirectoryTree(parent, mode) != 0) return 1;
    } else if (!S_ISDIR(info.st_mode)) {
      return 1;  // a link or a file where a folder should be
    }
  }
  auto owner = ConsoleOwnerOf(path);
  // The Library folder of a home is private whichever operation makes it first.
  if (owner && path == platform::HomeFolderOf(*owner) + "/Library") mode = kPrivateFolderMode;
  return MakeLevel(path, mode, owner) ? 0 : 1;
}

bool OSUtils::GetConsoleUserHomeFolder(std::string& path) {
  // The user database gives any user's home: no change of the process's ids is needed.
  auto user = platform::ConsoleUser();
  std::string home = user ? platform::HomeFolderOf(*user) : platform::CurrentUserHome();
  if (home.empty()) return false;
  path = home;
  return true;
}

int OSUtils::ChownToConsoleUser(const std::string& path) {
  auto user = platform::ConsoleUser();
  if (!user) return 1;
  // As the user: only what the user already owns is theirs to be given.
  platform::UserFiles asUser(path);
  if (!asUser.ok()) return 1;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  FileDescriptorHolder holder(fd);
  return fchown(fd, user->uid, static_cast<gid_t>(-1)) == 0 ? 0 : 1;
}

int OSUtils::GetUserLogsFolder(std::string& path) {
  std::string home, library, logs;
  if (!GetConsoleUserHomeFolder(home) || !Compose(home, "/Library", library) ||
      !Compose(home, "/Library/Logs", logs))
    return 1;
  if (!MakePerUserFolder(library) || !MakePerUserFolder(logs)) return 1;
  path = logs;
  return 0;
}

int OSUtils::GetLibraryLogFolder(std::string& path) {
  std::string logs, folder;
  if (GetUserLogsFolder(logs) != 0 || !Compose(logs, "/TOLV", folder)) return 1;
  if (!MakePerUserFolder(folder)) return 1;
  path = folder;
  return ChownToConsoleUser(folder);
}

int OSUtils::GetLibraryDataFolder(std::string& path) {
  std::string home, library, data;
  if (!GetConsoleUserHomeFolder(home) || !Compose(home, "/Library", library) ||
      !Compose(home, "/Library/TOLV", data))
    return 1;
  if (!MakePerUserFolder(library) || !MakePerUserFolder(data)) return 1;
  path = data;
  return 0;
}

int OSUtils::GetUserAppSupportFolder(std::string& path) {
  std::string home;
  if (!GetConsoleUserHomeFolder(home)) return 1;
  path = home + "/Library/Application Support";
  return 0;
}

int OSUtils::GetZorvoAppSupportFolder(std::string& path) {
  std::string folder = platform::RootPath("/Library/Application Support");
  if (folder.empty()) return 1;
  path = folder + "/" + "Zorvo" + "/";
  return 0;
}

int GetOperatingConfigsFolder(std::string& path) {
  std::string maker;
  int status = OSUtils::GetZorvoAppSupportFolder(maker);
  if (status != 0) return status;
  path = maker + "OperatingConfigs";
  return 0;
}

int OSUtils::GetTempDirectory(std::string& path) {
  // The real /tmp, never TMPDIR: the environment does not steer a root process.
  path = "/tmp/";
  return 0;
}

int GetSSOFlagFileCandidates(std::vector<std::string>& paths) {
  std::string support;
  if (OSUtils::GetUserAppSupportFolder(support) != 0) return 1;
  const std::string folder = support + "/" + "Zorvo";
  if (!OSUtils::DirectoryExists(folder) && !OSUtils::CreateDirectory(folder)) return 1;
  paths.push_back(folder + "/" + ".zorvoauthnotification");
  return 0;
}

bool IsTrustedFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !IsTrustedOwner(info) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  std::string folder = path;
  do {
    folder = ParentOf(folder);
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !IsTrustedOwner(info))
      return false;
    bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if (othersWrite && !rootSticky) return false;
  } while (folder != "/");
  return true;
}

int GetTolvuHelperPath(std::string& path) {
  // A path from the settings is the only candidate when it is given: a refused one must not
  // silently give way to another program.
  const auto& tools = platform::GetSettings().tools;
  auto configured = tools.find("tolvu");
  if (configured != tools.end() && !configured->second.empty()) {
    if (IsTrustedFile(configured->second)) {
      path = configured->second;
      return 0;
    }
    path.clear();
    return 1;
  }
  std::string maker;
  int status = OSUtils::GetZorvoAppSupportFolder(maker);
  if (status != 0) {
    path.clear();
    return status;
  }
  const std::string candidates[] = {
      maker + "Zorvo Desktop Common" + "/" + "DWK" + "/" + kHelperTail,
      maker + "Quenta" + "/" + "Wexel" + "/" + "R4" + "/" + kHelperTail,
  };
  for (const std::string& candidate : candidates) {
    if (IsTrustedFile(candidate)) {
      path = candidate;
      return 0;
    }
  }
  path.clear();
  return 1;
}

bool GetKeychainRouteConfigPath() {
  std::string configs;
  if (GetOperatingConfigsFolder(configs) != 0) return false;
  return IsTrustedFile(configs + "/" + kKeychainRouteMarker);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
