/*
 * Starts a browser as a child process and waits a limited time for it, or hands an address to the
 * default-browser opener.
 */
#include "BrowserLauncher.h"

#include <unistd.h>

#include <optional>

#include "foundation/Browser.h"
#include "platform/Process.h"
#include "platform/Users.h"

int SystemBrowserLauncher::runCommand(const std::vector<std::string>& argv) {
  // Only an absolute path is accepted, so a bare name like "firefox" gives -1. The check also
  // guarantees the first element that the argument copy below skips.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  platform::SpawnRequest request;
  request.path = argv[0];
  request.arguments.assign(argv.begin() + 1, argv.end());
  request.outputToNull = true;
  platform::SpawnResult result;
  bool started = false;
  if (geteuid() == 0) {
    // The browser belongs to the user at the console, never to root.
    const std::optional<platform::UserInfo> console = platform::ConsoleUser();
    // As root with nobody at the console there is no user to run the browser for, so nothing is
    // started.
    if (!console) return -1;
    started = platform::SpawnAsUser(request, *console, false, &result);
  } else {
    started = platform::Spawn(request, false, &result);
  }
  if (!started) return -1;
  // Kept apart because result is passed to the wait again, and detaching still needs the pid.
  const pid_t pid = result.pid;
  switch (platform::WaitForChildFor(pid, commandWaitMs, &result)) {
    case platform::WaitOutcome::Ended:
      return result.exitStatus;
    case platform::WaitOutcome::TimedOut:
      platform::DetachChild(pid);
      return 0;
    case platform::WaitOutcome::Failed:
      break;
  }
  return -1;
}

bool SystemBrowserLauncher::openInDefaultBrowser(const std::string& address) {
  return quenta::OpenURLInBrowser(address, false);
}
