#include "platform/RootAuthorizer.h"

#include "platform/PrivilegedRun.h"
#include "platform/Process.h"

namespace platform {

int32_t RootAuthorizer::CopyRights(const std::string&) { return kAuthorizationSuccess; }

int32_t RootAuthorizer::ExecuteWithPrivileges(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              bool wait, int32_t* exitStatus) {
  if (exitStatus != nullptr) *exitStatus = 0;
  if (path.empty() || path[0] != '/') return kAuthorizationToolExecuteFailure;
  pid_t pid = -1;
  int error = 0;
  if (!StartCleanProgram(path, arguments, false, &pid, &error))
    return kAuthorizationToolExecuteFailure;
  if (!wait) {
    ReapInBackground(pid);
    return kAuthorizationSuccess;
  }
  SpawnResult ended;
  if (!WaitForChild(pid, &ended)) return kAuthorizationInternal;
  if (exitStatus != nullptr) *exitStatus = ended.exitStatus;
  return kAuthorizationSuccess;
}

}  // namespace platform
