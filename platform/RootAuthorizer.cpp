/*
 * Runs programs directly through Spawn, with no step that asks for rights. ExecuteWithPrivileges
 * resets the results of the previous run, builds the request, adds the tool settings and then
 * either waits and keeps the output or leaves the child to be reaped.
 */
#include "platform/RootAuthorizer.h"

#include "platform/PrivilegedRun.h"
#include "platform/Process.h"

namespace platform {

int32_t RootAuthorizer::CopyRights(const std::string&) { return kAuthorizationSuccess; }

int32_t RootAuthorizer::ExecuteWithPrivileges(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              bool wait, int32_t* exitStatus) {
  if (exitStatus != nullptr) *exitStatus = 0;
  lastOutput_.clear();
  if (path.empty() || path[0] != '/') return kAuthorizationToolExecuteFailure;
  SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.workingDirectory = "/";
  request.captureOutput = wait;
  request.mergeStderr = wait;
  request.outputToNull = !wait;
  // The child is not started when its settings cannot be attached.
  if (!AddToolSettings(&request)) return kAuthorizationInternal;
  SpawnResult result;
  if (!Spawn(request, wait, &result)) return kAuthorizationToolExecuteFailure;
  if (!wait) {
    ReapInBackground(result.pid);
    return kAuthorizationSuccess;
  }
  const std::string& output = result.output;
  // Keeps the tail: of 5000 bytes the first 904 are dropped.
  lastOutput_ = output.size() > kKeptOutput ? output.substr(output.size() - kKeptOutput) : output;
  if (exitStatus != nullptr) *exitStatus = result.exitStatus;
  return kAuthorizationSuccess;
}

}  // namespace platform
