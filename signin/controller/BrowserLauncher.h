#pragma once

// How web sign-in starts a browser: a named browser from its argument vector, or the system's
// default browser. Never through a shell; tests put a recording launcher in its place.

#include <memory>
#include <string>
#include <vector>

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Runs argv[0] with the rest as its arguments and waits for it (bounded): its exit status, or
  // -1 when it could not be started.
  virtual int runCommand(const std::vector<std::string>& argv) = 0;
  // True when the default-browser opener reported success.
  virtual bool openInDefaultBrowser(const std::string& address) = 0;
};

class SystemBrowserLauncher : public BrowserLauncher {
 public:
  // A browser still running after this long runs in its own foreground: it was started, which
  // counts as exit status 0, and is left to end by itself.
  int commandWaitMs = 10000;

  int runCommand(const std::vector<std::string>& argv) override;
  bool openInDefaultBrowser(const std::string& address) override;
};
