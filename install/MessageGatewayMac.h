#pragma once

// Starts the elevated child of an interactive run: asks for administrator rights, installs the
// helper tool and has it start this installer's own executable as root; when that route fails,
// runs the child through the authorization itself. Also the bless step alone.

#include <memory>
#include <string>
#include <vector>

#include "ElevatedChildLauncher.h"
#include "HelperTool.h"
#include "MessageGateway.h"
#include "platform/Authorizer.h"

class ApplicationContext;

class MessageGatewayMac : public ElevatedChildLauncher {
 public:
  // executable: what the child runs; empty means this process's own executable (/proc/self/exe,
  // resolved), which is the only program the helper tool starts as the child.
  MessageGatewayMac(ApplicationContext& context, HelperToolCommunicator& communicator,
                    std::string executable = "");

  // Clears the list, makes a new channel name ("<GUID>/<GUID>"), prepares its private folder,
  // stores the name in the gateway and fills the list: the pipe name, the context's locale and
  // the test option when this process was given one. False, with the list empty and the gateway
  // unchanged, when no sound command line could be made.
  bool buildChildArguments(MessageGateway& gateway, std::vector<std::string>& arguments);

  bool launchElevatedChild(MessageGateway& gateway) override;

  // Runs the child as root through the authorization itself, under a new channel name; the
  // folder of the name it replaces is removed, so a child already given that name cannot join.
  bool elevateAndLaunchProcessFallback(MessageGateway& gateway,
                                       platform::Authorizer& authorization);

  bool blessHelperTool() override;

  const std::string& executable() const { return executable_; }

 private:
  // The authorization with the administrator right; null after the failure was logged.
  std::unique_ptr<platform::Authorizer> obtainAuthorization();
  // The helper tool's route: true when it reported the child started.
  bool launchViaHelperTool(const std::vector<std::string>& arguments);
  // The launch failed: the channel prepared for it goes.
  void abandonChannel(MessageGateway& gateway);

  ApplicationContext& context_;
  HelperToolCommunicator& communicator_;
  std::string executable_;
};
