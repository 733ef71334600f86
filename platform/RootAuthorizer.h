#pragma once

#include "platform/Authorizer.h"

namespace platform {

// The process is root already: every right is held and programs run directly, as every route
// runs them (argument vector, fixed PATH, "/" as working folder), with this process's own
// settings handed on descriptor 3 ("--settings-fd 3" in front of the arguments): a root child
// never reads the settings beside a program a user may have copied. With wait the program's
// output is kept for LastOutput; without, it goes nowhere.
class RootAuthorizer : public Authorizer {
 public:
  // The end of a program's output that LastOutput keeps.
  static constexpr size_t kKeptOutput = 4096;

  int32_t CopyRights(const std::string& right) override;
  int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& arguments,
                                bool wait, int32_t* exitStatus) override;
  bool RunsAsThisProcess() const override { return true; }
  std::string LastOutput() const override { return lastOutput_; }

 private:
  std::string lastOutput_;
};

}  // namespace platform
