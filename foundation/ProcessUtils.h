#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenta {
class Logger;
}

// Starting other programs and finding or ending running ones. Log tag "ProcessUtils".
namespace ProcessUtils {

struct RunningAppInfo {
  int32_t pid = 0;
  std::string executableName;
  std::string displayName;
  std::string executablePath;
};

// Error codes of LaunchProcess.
enum LaunchError : int64_t {
  kLaunchErrorEmptyPath = 1,
  kLaunchErrorMissing = 2,
  kLaunchErrorNoTask = 3,
  kLaunchErrorException = 4,
  kLaunchErrorWait = 5,
  kLaunchErrorTimeout = 6,
};

// Starts the executable with the arguments (the child inherits environment, working folder and
// standard streams). errorCode is written only on failure; exitStatus is not written for codes 1
// and 2, and is the child's termination status with waitForExit, else 0. bringToFront waits up to
// 5 seconds for the child to show up as an application; it never changes the result. `unused`
// has no effect. passSettings: the program is one of the suite's own and runs under the settings
// in force, handed over as tools get them (platform::AddToolSettings).
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int64_t& errorCode, bool waitForExit, int64_t& exitStatus, bool bringToFront,
                   bool unused, quenta::Logger* logger, bool passSettings = false);

// As LaunchProcess waiting for the exit, but for at most timeoutMs (above 0): a program still
// running then is ended by its pid (SIGKILL) and reaped, and the call fails with
// kLaunchErrorTimeout (exitStatus 128 + 9). A bound of 0 or less waits without limit.
bool LaunchProcessWithTimeout(const std::string& path, const std::vector<std::string>& arguments,
                              int64_t timeoutMs, int64_t& errorCode, int64_t& exitStatus,
                              bool bringToFront, quenta::Logger* logger, bool passSettings = false);

// As LaunchProcess, but the program runs as the console user. A root process starts it with the
// console user's identity (ids, groups, HOME); a process that already runs as the console user
// starts it directly. False, and nothing is started, when nobody is logged in or the identity
// cannot be taken on: a program is never started with the caller's identity instead.
bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             int64_t& errorCode, bool waitForExit, int64_t& exitStatus,
                             bool bringToFront, quenta::Logger* logger,
                             bool passSettings = false);

// Starts an application bundle given by name (<root>/Applications/<name>.app) or by the path of
// its ".app" folder: the executable in Contents/MacOS named like the bundle (or the only one
// there), with the arguments; output to /dev/null, not waited for. True when it was started.
bool OpenApplication(const std::string& application, const std::vector<std::string>& arguments,
                     quenta::Logger* logger);

// Sends SIGKILL to the processes whose executable is named `name` (byte for byte; skipped with
// skipNameMatch) and whose path begins with pathPrefix (empty: any); with uidFilter only those
// of that effective user. A pid reused by another process is never signalled. The count of
// processes signalled, or -1 when a kill failed (failedName gets its name) or the process table
// could not be read. skipNameMatch with an empty prefix does nothing and gives 0.
int32_t KillMatchingProcesses(const std::string& name, std::string& failedName,
                              const std::string& pathPrefix, bool skipNameMatch,
                              std::optional<int32_t> uidFilter);
int32_t KillProcessByName(const std::string& name, const std::string& pathPrefix,
                          bool skipNameMatch, std::optional<int32_t> uidFilter);

// The executable path of a process; out is emptied first.
bool GetProcessPathForPID(int32_t pid, std::string& out);

// The executable path an application process is known by; false for other processes.
bool GetProcessNameForPID(int32_t pid, std::string& out);

// Every running process: applications with their bundle's name as display name, other
// processes with their command name. False when the process table cannot be read.
bool GetRunningApplications(std::vector<RunningAppInfo>& out);

}  // namespace ProcessUtils
