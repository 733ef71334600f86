#pragma once

#include "platform/Authorizer.h"

namespace platform {

// The process is root already: every right is held and programs run directly.
class RootAuthorizer : public Authorizer {
 public:
  int32_t CopyRights(const std::string& right) override;
  int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& arguments,
                                bool wait, int32_t* exitStatus) override;
};

}  // namespace platform
