#pragma once

#include <json/value.h>

#include "platform/Authorizer.h"

namespace platform {

// The client of the test authority (tools/authority): a root process that answers for the
// authorization and runs the programs its script allows. It is trusted only when its socket's
// folder is root's and closed to others and the process serving the socket is root.
class AuthorityAuthorizer : public Authorizer {
 public:
  // replyLimitMs bounds the wait for each answer (a run that waits for its program included).
  explicit AuthorityAuthorizer(std::string socketPath, int replyLimitMs = 300000);

  int32_t CopyRights(const std::string& right) override;
  int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& arguments,
                                bool wait, int32_t* exitStatus) override;

 private:
  // The reply to one request; false when there was none to trust.
  bool Ask(const Json::Value& request, Json::Value* reply);

  std::string socketPath_;
  int replyLimitMs_;
};

}  // namespace platform
