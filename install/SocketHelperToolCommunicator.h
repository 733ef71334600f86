#pragma once

// The client of the privileged helper tool: a root daemon on a Unix socket under the settings'
// root, one framed request and one framed reply per connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HelperTool.h"
#include "foundation/Mutex.h"

class SocketHelperToolCommunicator : public HelperToolCommunicator {
 public:
  static constexpr int kDefaultReplyTimeoutMs = 60000;
  static constexpr int kBlessTries = 6;
  static constexpr int kBlessPauseMs = 100;
  // The helper tool's --install exit status when it refuses for trust (its anchor, the signature
  // tool, or a helper that does not verify): final, not tried again.
  static constexpr int kHelperRefusedExit = 77;

  struct Options {
    int replyTimeoutMs = kDefaultReplyTimeoutMs;
    // The helper tool the bless step installs; empty: the one in this process's bundle.
    std::string helperToolPath;
    // The pause between bless tries; empty: a real sleep.
    std::function<void(int milliseconds)> sleep;
  };

  SocketHelperToolCommunicator();
  explicit SocketHelperToolCommunicator(Options options);
  ~SocketHelperToolCommunicator() override;
  SocketHelperToolCommunicator(const SocketHelperToolCommunicator&) = delete;
  SocketHelperToolCommunicator& operator=(const SocketHelperToolCommunicator&) = delete;

  // The process-wide instance, made on first use.
  static SocketHelperToolCommunicator& getInstance();

  int32_t launchProcessViaHelperTool(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     bool waitForFinish, std::string& replyXml,
                                     const std::vector<HelperDependency>& files,
                                     const std::vector<HelperDependency>& folders) override;
  int32_t sendMessageToHelperTool(const std::string& actionXml, std::string& replyXml,
                                  const std::string& label) override;
  // Opens the connection when there is none: only to a socket in a folder of root's that
  // others cannot write, served by a root process.
  bool connectToHelperTool(const std::string& label);
  bool blessHelper(platform::Authorizer& authorization, int32_t* status) override;
  bool isXPCSupported() override;
  int32_t getAuthorizationRef(std::unique_ptr<platform::Authorizer>& authorization) override;
  int32_t reBlessHelperToolUsingBTX() override;

  // The action document of one process request; empty when it cannot be built.
  static std::string BuildActionXml(const std::string& path,
                                    const std::vector<std::string>& arguments,
                                    bool waitForFinish,
                                    const std::vector<HelperDependency>& files,
                                    const std::vector<HelperDependency>& folders);
  // <root>/private/var/run/<label>/socket
  static std::string SocketPathFor(const std::string& label);
  // The helper tool inside the bundle: Contents/Library/LaunchServices/<label>.
  static std::string BundledHelperToolPath();

 private:
  void closeConnection();

  Options options_;
  quenta::Mutex requestLock_;
  int connection_ = -1;
};
