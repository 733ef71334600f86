/*
 * Starts programs with a fixed environment and working folder on top of Spawn. RunCleanProgram
 * either waits for the child or hands its pid to ReapInBackground, so a started child is collected
 * both ways.
 */
#include "platform/PrivilegedRun.h"

#include <fstream>
#include <thread>

#include "platform/Authorizer.h"
#include "platform/Process.h"

namespace platform {

bool StartCleanProgram(const std::string& path, const std::vector<std::string>& arguments,
                       bool outputToNull, pid_t* pid, int* error) {
  SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  request.outputToNull = outputToNull;
  // Nothing of the caller's environment reaches a program that runs as root.
  request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.workingDirectory = "/";
  SpawnResult result;
  // Spawn does not wait here, so the caller receives a pid that it must have collected.
  if (!Spawn(request, false, &result)) {
    *error = result.spawnError;
    return false;
  }
  *pid = result.pid;
  *error = 0;
  return true;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    SpawnResult ended;
    WaitForChild(pid, &ended);
  }).detach();
}

std::string ProcessName(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The kernel cuts this name to 15 characters; a file that cannot be opened leaves it empty.
  std::getline(file, name);
  return name;
}

int32_t RunCleanProgram(const std::string& path, const std::vector<std::string>& arguments,
                        bool wait, int32_t* exitStatus) {
  pid_t pid = -1;
  int error = 0;
  if (!StartCleanProgram(path, arguments, true, &pid, &error))
    return kAuthorizationToolExecuteFailure;
  if (!wait) {
    ReapInBackground(pid);
    return kAuthorizationSuccess;
  }
  SpawnResult ended;
  // False means that waiting failed. A program that ran and ended with a nonzero status still
  // gives success.
  if (!WaitForChild(pid, &ended)) return kAuthorizationInternal;
  if (exitStatus != nullptr) *exitStatus = ended.exitStatus;
  return kAuthorizationSuccess;
}

}  // namespace platform
