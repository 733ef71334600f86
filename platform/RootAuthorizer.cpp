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
  return RunCleanProgram(path, arguments, wait, exitStatus);
}

}  // namespace platform
