#pragma once

// How the user's process gets its elevated child started, and how a root process installs the
// helper tool. The gateway calls it; tests give the gateway a fake.

#include "MessageGateway.h"

class ElevatedChildLauncher {
 public:
  virtual ~ElevatedChildLauncher() = default;
  // Asks for administrator rights and starts the child; stores the channel name of the child
  // that was started in the gateway. True when the child was started.
  virtual bool launchElevatedChild(MessageGateway& gateway) = 0;
  // Installs the helper tool (a root process outside the updater mode). True when installed.
  virtual bool blessHelperTool() = 0;
};
