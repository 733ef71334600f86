/*
 * Starts programs, kills running ones and lists them, with the spawning, waiting and process-table
 * reading done by the platform layer. The LaunchProcess variants all end in Launch, which checks
 * the path, spawns, and then either detaches the child or waits for it, so a started child is
 * always handled one way or the other. OpenApplication turns a bundle into its executable and
 * spawns that itself, without Launch. Killing and listing walk a snapshot of the process table and
 * ask about each pid afterwards, so a process may end between the two steps. No state is kept
 * between calls.
 */
#include "ProcessUtils.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "ArgumentMask.h"
#include "LogCallback.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/Users.h"

namespace ProcessUtils {

namespace {

const char* const kTag = "ProcessUtils";

// "/usr/bin/env" gives "env" and a bare "env" stays as it is, while a path that ends in "/" gives
// an empty string.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Plain text, not path components: "/opt/app" is also a prefix of "/opt/app2/run", so a caller
// that means a folder passes the closing "/". A text shorter than the prefix does not match, and
// an empty prefix matches everything.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// There is no window server to activate a window in; the search for the application still runs
// so that the log tells whether the program came up as one.
void BringToFront(pid_t pid, quenta::Logger* logger) {
  quenta::LibLog(logger, 30, kTag, "Searching for application with PID %d", static_cast<int>(pid));
  // A steady clock keeps the 5 seconds right when the system time is changed. The deadline is
  // tested after each look-up, so at least one look-up is made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    platform::ApplicationInfo info;
    if (platform::ProcessApplicationInfo(pid, &info)) {
      quenta::LibLog(logger, 30, kTag, "Bring application with PID %d to front",
                     static_cast<int>(pid));
      quenta::LibLog(logger, 40, kTag, "Bring to front failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (deadline < std::chrono::steady_clock::now()) {
      quenta::LibLog(logger, 50, kTag,
                     "Could not find any application running with PID %d. Cannot do bringToFront",
                     static_cast<int>(pid));
      return;
    }
  }
}

// LaunchProcess, run either with this process's identity (asUser null) or as the given user.
bool Launch(const std::string& path, const std::vector<std::string>& arguments,
            int64_t& errorCode, bool waitForExit, int64_t& exitStatus, bool bringToFront,
            quenta::Logger* logger, const platform::UserInfo* asUser, bool* switchFailed,
            bool passSettings, int64_t timeoutMs = 0) {
  if (path.empty()) {
    quenta::LibLog(logger, 50, kTag, "Inside LaunchProcess. Empty process path");
    errorCode = kLaunchErrorEmptyPath;
    return false;
  }
  // Follows links and asks only whether something is there; whether it can be executed shows at
  // the spawn. This return and the one above leave exitStatus as the caller set it.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    quenta::LibLog(logger, 50, kTag, "Inside LaunchProcess. Process does not exists at: %s",
                   path.c_str());
    errorCode = kLaunchErrorMissing;
    return false;
  }
  quenta::LibLog(logger, 20, kTag, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Arguments can carry secrets, so they reach the log only through the mask, while the child
    // gets them unmasked.
    quenta::LibLog(logger, 20, kTag, "Launch Process With Arg %d : %s", static_cast<int>(i),
                   quenta::MaskArgumentForLog(arguments[i]).c_str());
  }
  quenta::LibLog(logger, 30, kTag, "Launch Process With Task ");

  platform::SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  // Runs once path and arguments are in the request, and before the spawn, so a program that needs
  // the settings is never started without them.
  if (passSettings && !platform::AddToolSettings(&request)) {
    quenta::LibLog(logger, 50, kTag, "No settings to hand to %s", path.c_str());
    errorCode = kLaunchErrorNoTask;
    exitStatus = 0;
    return false;
  }
  platform::SpawnResult spawned;
  const bool started = asUser != nullptr ? platform::SpawnAsUser(request, *asUser, false, &spawned)
                                         : platform::Spawn(request, false, &spawned);
  if (!started) {
    exitStatus = 0;
    // Has to be tested before spawnError, which carries the errno of a failed switch too. In the
    // other order a failed switch would be reported as kLaunchErrorException and switchFailed
    // would stay false.
    if (spawned.userSwitchFailed) {
      if (switchFailed != nullptr) *switchFailed = true;
      quenta::LibLog(logger, 40, kTag, "Switch to user %s failed at %s: %s",
                     asUser != nullptr ? asUser->name.c_str() : "", spawned.failedStep.c_str(),
                     std::strerror(spawned.spawnError));
      errorCode = kLaunchErrorNoTask;
      return false;
    }
    if (spawned.spawnError != 0) {
      const std::string description = "launch of " + path + ": " + std::strerror(spawned.spawnError);
      quenta::LibLog(logger, 50, kTag, "launchedTaskWithLaunchPath failed with exception : %s",
                     description.c_str());
      errorCode = kLaunchErrorException;
      return false;
    }
    errorCode = kLaunchErrorNoTask;
    return false;
  }

  // Done before the child is detached or waited for: once it is reaped, its pid could belong to
  // another process.
  if (bringToFront) BringToFront(spawned.pid, logger);

  exitStatus = 0;
  if (!waitForExit) {
    platform::DetachChild(spawned.pid);
    return true;
  }
  if (timeoutMs > 0) {
    // The wait takes an int. Without the clamp a bound of 3000000000 ms would typically turn into
    // -1294967296; with it the wait is cut to 2147483647 ms, about 24.8 days.
    const int bound = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    const platform::WaitOutcome outcome = platform::WaitForChildFor(spawned.pid, bound, &spawned);
    if (outcome == platform::WaitOutcome::TimedOut) {
      // Still our unreaped child, so the pid cannot have been reused.
      quenta::LibLog(logger, 50, kTag, "Process %d at %s still running after %lld ms; ending it",
                     static_cast<int>(spawned.pid), path.c_str(),
                     static_cast<long long>(timeoutMs));
      // SIGKILL cannot be caught or ignored, so the unbounded wait that follows is for a process
      // already condemned. That wait is still needed to reap the child. The status reported is the
      // fixed 137 (128 + 9), whatever the wait stored in spawned.
      kill(spawned.pid, SIGKILL);
      platform::WaitForChild(spawned.pid, &spawned);
      exitStatus = 128 + SIGKILL;
      errorCode = kLaunchErrorTimeout;
      return false;
    }
    // True means that the program ran to its end, not that it succeeded: a child that exits with 3
    // gives true and exitStatus 3.
    if (outcome == platform::WaitOutcome::Ended) {
      exitStatus = static_cast<int32_t>(spawned.exitStatus);
      return true;
    }
    quenta::LibLog(logger, 50, kTag,
                   "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
    errorCode = kLaunchErrorWait;
    return false;
  }
  if (!platform::WaitForChild(spawned.pid, &spawned)) {
    quenta::LibLog(logger, 50, kTag,
                   "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
    errorCode = kLaunchErrorWait;
    return false;
  }
  exitStatus = static_cast<int32_t>(spawned.exitStatus);
  return true;
}

// The executable of a bundle: Contents/MacOS/<bundle name>, else the only file there.
bool BundleExecutable(const std::string& bundle, std::string* out) {
  const std::string folder = bundle + "/Contents/MacOS";
  std::string name = LastComponent(bundle);
  name.resize(name.size() - 4);  // ".app"
  struct stat info;
  const std::string named = folder + "/" + name;
  if (stat(named.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    *out = named;
    return true;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string only;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string candidate = folder + "/" + entry->d_name;
    // Links to regular files count as well, because stat follows them; subfolders do not.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      only = candidate;
      ++count;
    }
  }
  closedir(dir);
  // With two or more files there is no telling which one is the program, so none is picked.
  if (count != 1) return false;
  *out = only;
  return true;
}

}  // namespace

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int64_t& errorCode, bool waitForExit, int64_t& exitStatus, bool bringToFront,
                   bool /*unused*/, quenta::Logger* logger, bool passSettings) {
  return Launch(path, arguments, errorCode, waitForExit, exitStatus, bringToFront, logger, nullptr,
                nullptr, passSettings);
}

bool LaunchProcessWithTimeout(const std::string& path, const std::vector<std::string>& arguments,
                              int64_t timeoutMs, int64_t& errorCode, int64_t& exitStatus,
                              bool bringToFront, quenta::Logger* logger, bool passSettings) {
  // Waiting is fixed to true, since the bound is looked at only after the waitForExit test in
  // Launch.
  return Launch(path, arguments, errorCode, true, exitStatus, bringToFront, logger, nullptr, nullptr,
                passSettings, timeoutMs);
}

bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             int64_t& errorCode, bool waitForExit, int64_t& exitStatus,
                             bool bringToFront, quenta::Logger* logger, bool passSettings) {
  quenta::LibLog(logger, 30, kTag, "Launching process in de elevated mode %s", path.c_str());
  const std::optional<platform::UserInfo> console = platform::ConsoleUser();
  // "loginwindow" as the console user means that the login screen is showing and nobody has a
  // session. errorCode and exitStatus keep the caller's values on this return.
  if (!console || console->name == "loginwindow") return false;

  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  uid_t savedUid = 0;
  getresuid(&realUid, &effectiveUid, &savedUid);
  bool started = false;
  // All three ids must match. A process with real uid 0 and effective uid 501 is only partly the
  // user: it fails this test for user 501 and, not being effectively root, the next one too, so
  // nothing is started.
  if (realUid == console->uid && effectiveUid == console->uid && savedUid == console->uid) {
    started = Launch(path, arguments, errorCode, waitForExit, exitStatus, bringToFront, logger,
                     nullptr, nullptr, passSettings);
  } else if (effectiveUid == 0) {
    // Only adds the log line below for a refused identity; the result is false for every failed
    // launch.
    bool switchFailed = false;
    started = Launch(path, arguments, errorCode, waitForExit, exitStatus, bringToFront, logger,
                     &*console, &switchFailed, passSettings);
    if (switchFailed)
      quenta::LibLog(logger, 40, kTag, "Can not change the effective user ID of process.");
  } else {
    // Only root can take on another user's identity; running it as ourselves is no substitute.
    quenta::LibLog(logger, 40, kTag, "Can not change the effective user ID of process.");
    errorCode = kLaunchErrorNoTask;
  }
  if (!started) quenta::LibLog(logger, 50, kTag, "Launching the Process failed.");
  return started;
}

bool OpenApplication(const std::string& application, const std::vector<std::string>& arguments,
                     quenta::Logger* logger) {
  std::string bundle = application;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  // A name and a path are told apart by a "/" left after the trailing ones are gone, so "Foo.app/"
  // is still a name. "Foo" becomes "/Applications/Foo.app" under the root, "/opt/Foo.app" is taken
  // as it is, and the relative "Tools/Foo.app" is refused.
  const bool isPath = bundle.find('/') != std::string::npos;
  if (isPath) {
    if (bundle[0] != '/' || bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0)
      bundle.clear();
  } else if (!bundle.empty() && bundle != "." && bundle != "..") {
    // The length test comes first because size() - 4 would wrap around for a shorter name and make
    // compare throw. A name that already ends in ".app" does not get a second one.
    if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) bundle += ".app";
    bundle = platform::RootPath("/Applications/" + bundle);
  } else {
    bundle.clear();
  }
  std::string executable;
  if (bundle.empty() || !BundleExecutable(bundle, &executable)) {
    quenta::LibLog(logger, 50, kTag, "No application to launch for %s", application.c_str());
    return false;
  }
  quenta::LibLog(logger, 20, kTag, "Launching App using command -  %s ", executable.c_str());
  for (const std::string& argument : arguments)
    quenta::LibLog(logger, 20, kTag, " %s", quenta::MaskArgumentForLog(argument).c_str());

  platform::SpawnRequest request;
  request.path = executable;
  request.arguments = arguments;
  request.outputToNull = true;
  platform::SpawnResult spawned;
  if (!platform::Spawn(request, false, &spawned)) {
    quenta::LibLog(logger, 50, kTag, "Launching App failed: %s", std::strerror(spawned.spawnError));
    return false;
  }
  platform::DetachChild(spawned.pid);
  return true;
}

int32_t KillMatchingProcesses(const std::string& name, std::string& failedName,
                              const std::string& pathPrefix, bool skipNameMatch,
                              std::optional<int32_t> uidFilter) {
  // With neither a name nor a prefix to go by, every process would be selected, or every one of
  // the user in uidFilter.
  if (skipNameMatch && pathPrefix.empty()) return 0;
  std::vector<platform::ProcessEntry> table;
  // An empty table counts as a failed read, since at least the calling process must be in it.
  if (!platform::ReadProcessTable(&table) || table.empty()) return -1;

  int32_t count = 0;
  bool failed = false;
  for (const platform::ProcessEntry& process : table) {
    // Taken before anything is read about the process, so a pid reused meanwhile is noticed.
    platform::ProcessReference reference(process.pid);
    if (!reference.Valid()) continue;
    std::string path;
    if (!GetProcessPathForPID(process.pid, path)) continue;
    std::string processName = LastComponent(path);
    if (!skipNameMatch) {
      // An application may run under an executable of another name, so its application path gets a
      // second chance. When that path is used it also replaces path, and the prefix below is then
      // compared with it.
      if (processName != name) {
        std::string executable;
        if (GetProcessNameForPID(process.pid, executable)) {
          path = executable;
          processName = LastComponent(path);
        }
      }
      if (processName != name) continue;
    }
    const bool prefixMatches = pathPrefix.empty() || StartsWith(path, pathPrefix);
    // The test is whether a filter was given, not its value: a filter of 0 selects root's
    // processes.
    const bool selected = uidFilter ? process.effectiveUid == static_cast<uid_t>(*uidFilter) &&
                                          prefixMatches
                                    : prefixMatches;
    if (!selected) continue;
    const int error = reference.SendSignal(SIGKILL);
    // Ended on its own before the signal (or its pid was reused): nothing left to end.
    if (error == ESRCH) continue;
    // One refusal does not stop the loop, so the remaining matches are still signalled. The result
    // is then -1 whatever the count, and failedName holds the last process that failed.
    if (error != 0) {
      failed = true;
      failedName = processName;
    }
    ++count;
  }
  return failed ? -1 : count;
}

int32_t KillProcessByName(const std::string& name, const std::string& pathPrefix,
                          bool skipNameMatch, std::optional<int32_t> uidFilter) {
  std::string failedName;
  return KillMatchingProcesses(name, failedName, pathPrefix, skipNameMatch, uidFilter);
}

bool GetProcessPathForPID(int32_t pid, std::string& out) {
  out.clear();
  if (pid <= 0) return false;
  return platform::ProcessExecutablePath(static_cast<pid_t>(pid), &out);
}

bool GetProcessNameForPID(int32_t pid, std::string& out) {
  // Unlike GetProcessPathForPID, a failure leaves out as it was.
  if (pid <= 0) return false;
  platform::ApplicationInfo info;
  if (!platform::ProcessApplicationInfo(static_cast<pid_t>(pid), &info)) return false;
  out = info.executablePath;
  return true;
}

bool GetRunningApplications(std::vector<RunningAppInfo>& out) {
  out.clear();
  std::vector<platform::ProcessEntry> table;
  if (!platform::ReadProcessTable(&table)) return false;
  for (const platform::ProcessEntry& process : table) {
    platform::ApplicationInfo info;
    if (platform::ProcessApplicationInfo(process.pid, &info)) {
      RunningAppInfo app;
      app.pid = static_cast<int32_t>(process.pid);
      app.executablePath = info.executablePath;
      app.executableName = LastComponent(info.executablePath);
      app.displayName = info.bundleName.empty() ? app.executableName : info.bundleName;
      // An application without an executable name is left out altogether; the continue keeps it
      // from being listed as a plain process instead.
      if (!app.executableName.empty()) out.push_back(app);
      continue;
    }
    std::string path;
    // The result is not checked, because a process is listed even when its path cannot be read.
    platform::ProcessExecutablePath(process.pid, &path);
    std::string processName = process.shortName;
    // The kernel cuts command names; the executable's file name is the whole one.
    if (processName.size() == platform::kShortProcessNameLimit && !path.empty())
      processName = LastComponent(path);
    // Filled by position: pid, executableName, displayName, executablePath. The last three are all
    // strings, so reordering the fields of RunningAppInfo would mix them up without a compile
    // error.
    out.push_back({static_cast<int32_t>(process.pid), processName, processName, path});
  }
  return true;
}

}  // namespace ProcessUtils
