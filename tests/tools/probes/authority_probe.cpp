// Asks the test authority as whatever user runs it, and prints "<status> <exit status>".
//   authority_probe SOCKET copy-rights
//   authority_probe SOCKET run PATH [ARGUMENT...]
#include <cstdio>
#include <string>
#include <vector>

#include "platform/AuthorityAuthorizer.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  platform::AuthorityAuthorizer authorizer(argv[1], 10000);
  const std::string verb = argv[2];
  int32_t status = 0;
  int32_t exitStatus = 0;
  if (verb == "copy-rights") {
    status = authorizer.CopyRights(platform::kAdministratorRight);
  } else if (verb == "run" && argc >= 4) {
    std::vector<std::string> arguments(argv + 4, argv + argc);
    status = authorizer.ExecuteWithPrivileges(argv[3], arguments, true, &exitStatus);
  } else {
    return 64;
  }
  std::printf("%d %d\n", status, exitStatus);
  return 0;
}
