#pragma once

#include <sys/types.h>

#include "platform/Authorizer.h"

namespace platform {

// A user's process that becomes root through a front program: pkexec (its own prompt comes with
// the first privileged run, so CopyRights holds nothing back) or sudo -n (no prompt: a password
// that would be needed is a denial).
class ElevatingAuthorizer : public Authorizer {
 public:
  enum class Route { Pkexec, Sudo };

  // program: the front program's absolute path. promptLimitMs bounds how long a pkexec prompt
  // may stay open; one left longer is taken as cancelled and the prompt ended.
  ElevatingAuthorizer(Route route, std::string program, int promptLimitMs = 300000);

  int32_t CopyRights(const std::string& right) override;
  int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& arguments,
                                bool wait, int32_t* exitStatus) override;

 private:
  int32_t RunThroughPkexec(const std::string& path, const std::vector<std::string>& arguments,
                           bool wait, int32_t* exitStatus);
  int32_t RunThroughSudo(const std::string& path, const std::vector<std::string>& arguments,
                         bool wait, int32_t* exitStatus);

  Route route_;
  std::string program_;
  int promptLimitMs_;
};

}  // namespace platform
