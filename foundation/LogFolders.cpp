#include "LogFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FolderKinds.h"
#include "LoginUserSwitcher.h"
#include "platform/Users.h"

namespace quenta {

namespace {

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolder(const std::string& path, bool mayCreate) {
  if (mayCreate && mkdir(path.c_str(), 0700) == 0) return true;
  return IsFolder(path);
}

// Made as the console user: folders a root caller left in the user's home would lock the user
// out, and root creating entries where the user can plant links is the classic way to be led
// elsewhere. When this thread cannot become the user, only folders that already exist count.
bool MakeLogsFolders(const std::string& home, std::string& path) {
  if (home.empty()) return false;
  LoginUserSwitcher switcher;
  const std::string library = home + "/Library";
  const std::string logs = library + "/Logs";
  if (!MakeFolder(library, switcher.Ok()) || !MakeFolder(logs, switcher.Ok())) return false;
  path = logs;
  return true;
}

}  // namespace

bool GetConsoleUserHomeForLogs(std::string& path) {
  auto console = platform::ConsoleUser();
  if (console && geteuid() != console->uid) {
    LoginUserSwitcher switcher;
    if (!switcher.Ok()) return false;
    return FileUtils::GetFolderPath(FolderKind::UserHome, path);
  }
  return FileUtils::GetFolderPath(FolderKind::UserHome, path);
}

bool GetUserLogsFolder(std::string& path) {
  std::string home;
  if (!GetConsoleUserHomeForLogs(home)) return false;
  return MakeLogsFolders(home, path);
}

bool GetConsoleUserLogsFolder(std::string& path) {
  std::string home;
  if (!FileUtils::GetFolderPath(FolderKind::ConsoleUserHome, home)) return false;
  return MakeLogsFolders(home, path);
}

}  // namespace quenta
