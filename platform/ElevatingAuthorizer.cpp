#include "platform/ElevatingAuthorizer.h"

#include <signal.h>

#include <chrono>

#include "platform/PrivilegedRun.h"
#include "platform/Process.h"

namespace platform {

namespace {

// pkexec's own exit statuses when the program never started.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

constexpr int kPollMs = 50;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The kernel keeps the first 15 bytes of a process name.
  return (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 15);
}

}  // namespace

ElevatingAuthorizer::ElevatingAuthorizer(Route route, std::string program, int promptLimitMs)
    : route_(route), program_(std::move(program)), promptLimitMs_(promptLimitMs) {}

int32_t ElevatingAuthorizer::CopyRights(const std::string&) {
  if (route_ == Route::Pkexec) return kAuthorizationSuccess;
  // -v asks sudo whether this user may run as root without typing a password.
  pid_t pid = -1;
  int error = 0;
  if (!StartCleanProgram(program_, {"-n", "-v"}, true, &pid, &error))
    return kAuthorizationToolExecuteFailure;
  SpawnResult ended;
  if (!WaitForChild(pid, &ended)) return kAuthorizationInternal;
  return ended.exited && ended.exitStatus == 0 ? kAuthorizationSuccess : kAuthorizationDenied;
}

int32_t ElevatingAuthorizer::ExecuteWithPrivileges(const std::string& path,
                                                   const std::vector<std::string>& arguments,
                                                   bool wait, int32_t* exitStatus) {
  if (exitStatus != nullptr) *exitStatus = 0;
  if (path.empty() || path[0] != '/') return kAuthorizationToolExecuteFailure;
  return route_ == Route::Pkexec ? RunThroughPkexec(path, arguments, wait, exitStatus)
                                 : RunThroughSudo(path, arguments, wait, exitStatus);
}

int32_t ElevatingAuthorizer::RunThroughPkexec(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              bool wait, int32_t* exitStatus) {
  // pkexec takes no "--": the program is its first argument that is not one of its options, and
  // an absolute path never is.
  std::vector<std::string> front{path};
  front.insert(front.end(), arguments.begin(), arguments.end());
  pid_t pid = -1;
  int error = 0;
  if (!StartCleanProgram(program_, front, false, &pid, &error))
    return kAuthorizationToolExecuteFailure;

  // Once authorized, pkexec becomes the program (same process, new name); until then its exit
  // status is the prompt's answer. Watching the name tells the two apart without waiting for a
  // program that is meant to keep running.
  const std::string frontName = BaseName(program_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(promptLimitMs_);
  bool programStarted = false;
  while (true) {
    SpawnResult ended;
    const WaitOutcome outcome = WaitForChildFor(pid, kPollMs, &ended);
    if (outcome == WaitOutcome::Failed) return kAuthorizationInternal;
    if (outcome == WaitOutcome::Ended) {
      if (!programStarted && ended.exited && ended.exitStatus == kPkexecDismissed)
        return kAuthorizationCanceled;
      if (!programStarted && ended.exited && ended.exitStatus == kPkexecNotAuthorized)
        return kAuthorizationDenied;
      if (exitStatus != nullptr) *exitStatus = ended.exitStatus;
      return kAuthorizationSuccess;
    }
    if (!programStarted) {
      const std::string name = ProcessName(pid);
      programStarted = !name.empty() && name != frontName;
    }
    if (programStarted && !wait) {
      ReapInBackground(pid);
      return kAuthorizationSuccess;
    }
    if (!programStarted && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGTERM);
      ReapInBackground(pid);
      return kAuthorizationCanceled;
    }
  }
}

int32_t ElevatingAuthorizer::RunThroughSudo(const std::string& path,
                                            const std::vector<std::string>& arguments, bool wait,
                                            int32_t* exitStatus) {
  // sudo's own failures share exit statuses with the program's: ask first, then run.
  const int32_t granted = CopyRights(kAdministratorRight);
  if (granted != kAuthorizationSuccess) return granted;
  std::vector<std::string> front{"-n", "--", path};
  front.insert(front.end(), arguments.begin(), arguments.end());
  return RunCleanProgram(program_, front, wait, exitStatus);
}

}  // namespace platform
