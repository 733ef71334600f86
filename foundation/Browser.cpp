/*
 * Hands a web address or a local file to an external opener program as a single argument. Both
 * public entry points check their input before anything is started and then meet in RunOpener,
 * which picks the program, starts it as the right user and waits a limited time for its exit
 * status. A web address is checked after the extra query keys have been added, so the string that
 * was checked is the one that is passed on. No state is kept between calls.
 */
#include "Browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "StringUtils.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace quenta {

namespace {

const char* const kDefaultOpener = "/usr/bin/xdg-open";
// An opener that is still running after this long runs the browser in its own foreground; it
// got that far, which is all it reports.
constexpr int kOpenerWaitMs = 10000;

// Bytes from 0x80 up pass, so UTF-8 file names are accepted here and percent-encoded later.
bool HasControlBytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Works byte by byte: a space becomes "%20" and a two-byte UTF-8 letter becomes two escapes. The
// slash stays, so the folder structure survives. "%", "?" and "#" are encoded, since the opener
// could otherwise read them as an escape, a query or a fragment.
std::string PercentEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool RunOpener(const std::string& target) {
  const std::string opener = platform::ToolPath("opener", kDefaultOpener);
  // Only an absolute path will do, so the program chosen never depends on the working directory.
  if (opener.empty() || opener[0] != '/') return false;

  platform::SpawnRequest request;
  request.path = opener;
  request.arguments = {target};
  request.outputToNull = true;
  platform::SpawnResult result;
  bool started = false;
  if (geteuid() == 0) {
    // The browser belongs to the user at the console, never to root.
    const std::optional<platform::UserInfo> console = platform::ConsoleUser();
    // Without a usable console user a root process gives up; it does not fall back to opening as
    // root.
    if (!console || console->name == "loginwindow") return false;
    started = platform::SpawnAsUser(request, *console, false, &result);
  } else {
    started = platform::Spawn(request, false, &result);
  }
  if (!started) return false;
  // Copied out because result is handed to the wait to be filled in again, while the timeout
  // branch still needs the pid.
  const pid_t pid = result.pid;
  switch (platform::WaitForChildFor(pid, kOpenerWaitMs, &result)) {
    case platform::WaitOutcome::Ended:
      return result.exited && result.exitStatus == 0;
    case platform::WaitOutcome::TimedOut:
      platform::DetachChild(pid);
      return true;
    case platform::WaitOutcome::Failed:
      break;
  }
  return false;
}

}  // namespace

// A URL here is plain ASCII with no white space: anything else could be read differently by the
// opener than by us.
bool IsSafeWebURL(const std::string& url) {
  for (unsigned char c : url) {
    // Some URL parsers read a backslash as a slash, which would change where the host ends.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = ToLowerCopy(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  // With nothing after the colon, compare starts exactly at the end of the string, which is
  // allowed and gives a mismatch. Once "//" has matched, authorityStart cannot lie past the end,
  // so substr does not throw.
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  const size_t authorityStart = colon + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                         ? std::string::npos
                                                         : authorityEnd - authorityStart);
  // User information ends at the last "@". Dropping it first exposes a missing host: "user@:80"
  // leaves ":80", which is refused.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority[0] != ':';
}

bool OpenURLInBrowser(const std::string& url, bool addOriginKeys) {
  if (url.empty()) return false;
  std::string target = url;
  if (addOriginKeys) {
    const std::map<std::string, std::string> origin = {{"mv", "product"}, {"mv2", "zvlc"}};
    target = AddQueryParametersToURL(url, origin);
  }
  if (!IsSafeWebURL(target)) return false;
  return RunOpener(target);
}

bool OpenFileInBrowser(const std::string& path) {
  if (path.empty() || path[0] != '/' || HasControlBytes(path)) return false;
  struct stat info;
  // stat follows links, so a link to a regular file is accepted, while folders, FIFOs and devices
  // are refused.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return RunOpener("file://" + PercentEncodePath(path));
}

}  // namespace quenta
