/*
 * Maps macOS-style locations to real paths under the configured root and creates folders there.
 * GetStandardFolder picks a base, either RootPath for the local domain or the file user's home,
 * appends a fixed suffix and passes the result to MakeFolders. Its output is written only once the
 * folder exists.
 */
#include "platform/Folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>

#include "platform/Settings.h"
#include "platform/Users.h"

namespace platform {

bool MakeFolders(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t next = path.find('/', pos);
    std::string part = path.substr(0, next);
    // Each prefix is made in turn, "/a" and then "/a/b". EEXIST also comes back for a plain file,
    // so the stat after the loop decides whether the last part is a folder.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> SortedFolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

const char* FolderName(StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Applications: return "/Applications";
    case StandardFolder::Library: return "/Library";
    case StandardFolder::Users: return "/Users";
    case StandardFolder::Documents: return "/Documents";
    case StandardFolder::Desktop: return "/Desktop";
    case StandardFolder::ApplicationSupport: return "/Library/Application Support";
    case StandardFolder::Downloads: return "/Downloads";
  }
  return "";
}

}  // namespace

std::string RootPath(const std::string& macPath) {
  const std::string& root = GetSettings().root;
  // The slash in "/tmp/" matters: "/tmp/x" stays as it is, but with root "/r" the path "/tmpx"
  // becomes "/r/tmpx".
  if (root == "/" || macPath == "/tmp" || macPath.rfind("/tmp/", 0) == 0) return macPath;
  return root + macPath;
}

std::string CurrentUserHome() {
  auto user = LookupUserById(ThreadFileUserId());
  // An unknown user gives an empty string, which GetStandardFolder turns into a failure; otherwise
  // the suffix alone would name a folder at the real root.
  if (!user) return std::string();
  return HomeFolderOf(*user);
}

bool GetStandardFolder(Domain domain, StandardFolder folder, std::string* out) {
  std::string path;
  if (domain == Domain::Local) {
    // The local domain has no Documents, Desktop or Downloads.
    if (folder == StandardFolder::Documents || folder == StandardFolder::Desktop ||
        folder == StandardFolder::Downloads)
      return false;
    path = RootPath(FolderName(folder));
  } else {
    if (folder == StandardFolder::Users) return false;
    std::string home = CurrentUserHome();
    if (home.empty()) return false;
    path = home + FolderName(folder);
  }
  if (!MakeFolders(path)) return false;
  *out = path;
  return true;
}

}  // namespace platform
