#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Statuses of an authorization, in the numbering the installer's callers expect.
constexpr int32_t kAuthorizationSuccess = 0;         // granted, or the program ran
constexpr int32_t kAuthorizationDenied = -60005;     // the user may not become administrator
constexpr int32_t kAuthorizationCanceled = -60006;   // the user dismissed the prompt
constexpr int32_t kAuthorizationInternal = -60008;   // the authorization route itself failed
constexpr int32_t kAuthorizationToolExecuteFailure = -60031;  // the program could not be started

// The one right the installer asks for.
constexpr const char* kAdministratorRight = "system.privilege.admin";

// How a user's process obtains administrator rights and runs a program as root.
class Authorizer {
 public:
  virtual ~Authorizer() = default;

  // Asks for the right (a prompt where the route has one). kAuthorizationSuccess when granted.
  virtual int32_t CopyRights(const std::string& right) = 0;

  // Runs the program (absolute path) as root with exactly these arguments, a cleared environment
  // and no shell. With wait the call returns after the program ended and exitStatus (when given)
  // holds its exit status (128 + signal when killed); without, it returns once the program runs
  // and the program is reaped when it ends. kAuthorizationSuccess when it ran.
  virtual int32_t ExecuteWithPrivileges(const std::string& path,
                                        const std::vector<std::string>& arguments, bool wait,
                                        int32_t* exitStatus) = 0;

  // True when programs run as this very process (it is root already), so nothing between it and
  // the program checks what runs: the caller must run only what it has checked itself.
  virtual bool RunsAsThisProcess() const { return false; }

  // What the last program run with wait wrote (standard output and error, the end kept), where
  // the route sees it: root's own route does; the others give nothing.
  virtual std::string LastOutput() const { return std::string(); }
};

// Where the routes of "auto" are looked for; tests point them at stand-ins.
struct ElevationPrograms {
  bool runningAsRoot = false;
  std::string pkexec = "/usr/bin/pkexec";
  std::string sudo = "/usr/bin/sudo";
};

// The authorizer for a value of the `authorizer` setting: "auto" is root when already root, else
// pkexec when it is installed, else sudo -n; "authority:<socket>" the client of the test
// authority. Null for any other value (the settings refuse those).
std::unique_ptr<Authorizer> MakeAuthorizerFor(const std::string& setting,
                                              const ElevationPrograms& programs);

// The authorizer the platform settings name, for this process.
std::unique_ptr<Authorizer> MakeAuthorizer();

}  // namespace platform
