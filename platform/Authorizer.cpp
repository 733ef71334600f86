/*
 * Turns the authorizer setting into the object that asks for administrator rights; MakeAuthorizer
 * fills in this process's state and leaves the choice to MakeAuthorizerFor.
 */
#include "platform/Authorizer.h"

#include <unistd.h>

#include "platform/AuthorityAuthorizer.h"
#include "platform/ElevatingAuthorizer.h"
#include "platform/RootAuthorizer.h"
#include "platform/Settings.h"

namespace platform {

std::unique_ptr<Authorizer> MakeAuthorizerFor(const std::string& setting,
                                              const ElevationPrograms& programs) {
  static const std::string kAuthority = "authority:";
  // The socket must be an absolute path: "authority:/run/a" gives "/run/a", while "authority:" and
  // "authority:run/a" fall through to null.
  if (setting.compare(0, kAuthority.size(), kAuthority) == 0 &&
      setting.size() > kAuthority.size() && setting[kAuthority.size()] == '/')
    return std::make_unique<AuthorityAuthorizer>(setting.substr(kAuthority.size()));
  if (setting != "auto") return nullptr;
  if (programs.runningAsRoot) return std::make_unique<RootAuthorizer>();
  if (access(programs.pkexec.c_str(), X_OK) == 0)
    return std::make_unique<ElevatingAuthorizer>(ElevatingAuthorizer::Route::Pkexec,
                                                 programs.pkexec);
  // Returned without a look at the disk, so a missing sudo shows only when it is used.
  return std::make_unique<ElevatingAuthorizer>(ElevatingAuthorizer::Route::Sudo, programs.sudo);
}

std::unique_ptr<Authorizer> MakeAuthorizer() {
  ElevationPrograms programs;
  programs.runningAsRoot = geteuid() == 0;
  return MakeAuthorizerFor(GetSettings().authorizer, programs);
}

}  // namespace platform
