#include "BrowserChoice.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "Browser.h"
#include "BundleUtils.h"
#include "StringUtils.h"
#include "WebSSOHelper.h"
#include "platform/Settings.h"

namespace {

struct BrowserEntry {
  const char* setting;
  const char* bundleId;
  // Linux programs in order of preference; nullptr ends the list.
  const char* programs[3];
};

// Safari has no Linux program: supported, never installed here.
const BrowserEntry kBrowsers[] = {
    {"chrome", "com.google.Chrome", {"google-chrome", "chromium", nullptr}},
    {"firefox", "org.mozilla.firefox", {"firefox", "firefox-esr", nullptr}},
    {"safari", "com.apple.Safari", {nullptr}},
    {"opera", "com.operasoftware.Opera", {"opera", nullptr}},
    {"seamonkey", "org.mozilla.SeaMonkey", {"seamonkey", nullptr}},
};

// Never PATH: it is the caller's environment, and a root process must not take programs from it.
const char* const kProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/snap/bin"};

const BrowserEntry* FindBrowser(const WebSSOHelper* webSSO) {
  if (webSSO == nullptr) return nullptr;
  const std::string setting = quenta::ToLowerCopy(webSSO->browser);
  for (const BrowserEntry& entry : kBrowsers) {
    if (setting == entry.setting) return &entry;
  }
  return nullptr;
}

// A browser thrown away is not installed: macOS's trash folders, the desktop's trash of a home
// and of other volumes.
bool InTrash(const std::string& path) {
  for (const char* marker : {"/.Trash/", "/.Trashes/", "/.Trash-", ".local/share/Trash/"}) {
    if (path.find(marker) != std::string::npos) return true;
  }
  return false;
}

// An executable regular file outside any trash folder, whether named there or reached through
// links.
bool IsRunnableProgram(const std::string& path) {
  if (path.empty() || path[0] != '/' || InTrash(path)) return false;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    return false;
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved != nullptr && !InTrash(resolved.get());
}

// A program's setting in `tools` is where it is, and the only place looked at; without one the
// usual folders are.
bool FindProgram(const std::string& name, std::string& program) {
  const std::string configured = platform::ToolPath(name, "");
  if (!configured.empty()) {
    if (!IsRunnableProgram(configured)) return false;
    program = configured;
    return true;
  }
  for (const char* folder : kProgramFolders) {
    const std::string candidate = std::string(folder) + "/" + name;
    if (IsRunnableProgram(candidate)) {
      program = candidate;
      return true;
    }
  }
  return false;
}

// The installed bundle's executable first, then the browser's programs in order.
bool FindBrowserProgram(const BrowserEntry& entry, std::string& program) {
  std::string bundle;
  std::string executable;
  if (FileUtils::GetAppPathForBundleID(entry.bundleId, bundle) &&
      FileUtils::GetBundleExecutablePath(bundle, executable) && IsRunnableProgram(executable)) {
    program = executable;
    return true;
  }
  for (const char* const* name = entry.programs; *name != nullptr; ++name) {
    if (FindProgram(*name, program)) return true;
  }
  return false;
}

}  // namespace

bool checkBrowserInstalled(const WebSSOHelper* webSSO, std::string& error) {
  const BrowserEntry* entry = FindBrowser(webSSO);
  if (entry == nullptr) {
    error = "browser-not-supported";
    return false;
  }
  std::string program;
  if (!FindBrowserProgram(*entry, program)) {
    error = "browser-not-installed";
    return false;
  }
  return true;
}

bool openUrlInNamedBrowser(const WebSSOHelper* webSSO, const std::string& address,
                           std::vector<std::string>& command) {
  const BrowserEntry* entry = FindBrowser(webSSO);
  if (entry == nullptr || !quenta::IsSafeWebURL(address)) return false;
  std::string program;
  if (!FindBrowserProgram(*entry, program)) return false;
  command = {program, address};
  return true;
}
