/*
 * Answers questions about application bundles from their Contents/Info.plist: where the executable
 * lies, which short version it states and which installed application carries an identifier. All
 * of these go through ReadInfoPlist, which reads the file anew on every call, as nothing is
 * cached. The identifier search first lists candidate bundles folder by folder and then reads
 * their property lists in that order, so the listing order decides which of several copies wins.
 */
#include "BundleUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "SourceFiles.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"

namespace FileUtils {

namespace {

// Info.plist files are small; anything bigger is not one.
constexpr size_t kMaxInfoPlistSize = 4 * 1024 * 1024;

// Sets out only after the whole file has been read and parsed.
bool ReadInfoPlist(const std::string& bundlePath, platform::PlistValue* out) {
  // A link or a FIFO planted in place of the file is refused without blocking; a root process
  // takes only what root alone can change or its own bundle's seal vouches for.
  std::string bytes, error;
  if (!SourceFiles::Read(bundlePath + "/Contents/Info.plist", kMaxInfoPlistSize, &bytes, &error))
    return false;
  platform::PlistValue value;
  // A property list may have another type at its root, such as an array; the key lookups of the
  // callers need a dictionary.
  if (!platform::ParsePropertyList(bytes, &value, nullptr) || !value.IsDict()) return false;
  *out = std::move(value);
  return true;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}


// Appends in sorted order behind what is already in the list, so folders added earlier keep
// precedence. The ".app" ending is matched with exact case.
void AddApps(const std::string& folder, std::vector<std::string>* out) {
  for (const auto& name : platform::SortedFolderEntries(folder)) {
    std::string path = folder + "/" + name;
    if (EndsWith(name, ".app") && IsFolder(path)) out->push_back(path);
  }
}

// Sub-folders that are not bundles themselves.
std::vector<std::string> PlainSubfolders(const std::string& folder) {
  // Looks one level down only; callers decide whether to go deeper.
  std::vector<std::string> folders;
  for (const auto& name : platform::SortedFolderEntries(folder)) {
    std::string path = folder + "/" + name;
    if (!EndsWith(name, ".app") && IsFolder(path)) folders.push_back(path);
  }
  return folders;
}

bool InTrash(const std::string& path) {
  // The slashes on both sides make this match a whole folder name, not one that merely starts with
  // ".Trash".
  return path.find("/.Trash/") != std::string::npos || path.find("/.Trashes/") != std::string::npos;
}

}  // namespace

bool GetBundleExecutablePath(const std::string& bundlePath, std::string& executablePath) {
  if (bundlePath.empty() || !IsFolder(bundlePath)) return false;
  platform::PlistValue info;
  std::string name;
  if (!ReadInfoPlist(bundlePath, &info) || !info.GetString("CFBundleExecutable", &name))
    return false;
  // A single name inside Contents/MacOS, never a path leading elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  std::string path = bundlePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/Contents/MacOS/" + name;
  struct stat fileInfo;
  // Requires a regular file, reached through links if need be; whether it may be executed is not
  // tested.
  if (stat(path.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode)) return false;
  executablePath = path;
  return true;
}

bool GetBundleShortVersion(std::string bundlePath, std::string& version) {
  platform::PlistValue info;
  if (!ReadInfoPlist(bundlePath, &info)) return false;
  return info.GetString("CFBundleShortVersionString", &version);
}

bool GetAppPathForBundleID(const std::string& bundleId, std::string& appPath) {
  if (bundleId.empty()) return false;
  const std::string applications = platform::RootPath("/Applications");
  std::vector<std::string> candidates;
  AddApps(applications, &candidates);
  const std::string utilities = applications + "/Utilities";
  AddApps(utilities, &candidates);
  for (const auto& folder : PlainSubfolders(utilities)) AddApps(folder, &candidates);
  // The utilities folder is itself a plain sub-folder here and its applications are already
  // listed, so it is left out to avoid reading them twice.
  for (const auto& folder : PlainSubfolders(applications))
    if (folder != utilities) AddApps(folder, &candidates);

  for (const auto& candidate : candidates) {
    if (InTrash(candidate)) continue;
    platform::PlistValue info;
    std::string identifier;
    // A bundle with an unreadable property list or no identifier is passed over, so one damaged
    // application does not end the search.
    if (!ReadInfoPlist(candidate, &info) || !info.GetString("CFBundleIdentifier", &identifier))
      continue;
    // strncasecmp stops at a zero byte, so two names of equal length that differ only after one
    // would compare as equal. The find call rules that out.
    if (identifier.size() == bundleId.size() &&
        strncasecmp(identifier.c_str(), bundleId.c_str(), identifier.size()) == 0 &&
        identifier.find('\0') == std::string::npos) {
      appPath = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace FileUtils
