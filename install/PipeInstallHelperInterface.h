#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "CommBridge.h"
#include "HelperTool.h"

// The Install Helper over a CommBridge channel: this side owns the channel (context 1), the
// Install Helper joins it. Log tag "InstallHelperInterface".
class PipeInstallHelperInterface : public InstallHelperInterface {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 120000;
  static constexpr uint32_t kSyncTimeoutMs = 3600000;
  static constexpr uint32_t kAuthRespTimeoutMs = 600000;
  // Type of every packet this side sends.
  static constexpr int32_t kPacketType = 10;

  // clock: what the token's time text is made of; empty means time().
  explicit PipeInstallHelperInterface(uint32_t connectTimeoutMs = kConnectTimeoutMs,
                                      uint32_t syncTimeoutMs = kSyncTimeoutMs,
                                      uint32_t authRespTimeoutMs = kAuthRespTimeoutMs,
                                      std::function<time_t()> clock = nullptr);
  ~PipeInstallHelperInterface() override;

  bool launchInstallHelper(const std::string& pipeName) override;
  bool performHandshake(const std::string& pipeName) override;
  bool sendReinit(const std::string& pipeName) override;

  // Where the Install Helper may lie, in the order tried: above the installer's own folder,
  // then the desktop suite's common folder.
  virtual std::vector<std::string> installHelperCandidates();
  // The first candidate that passes the trusted-location check; false (and the WARN line) when
  // none does.
  bool locateInstallHelper(std::string& path);

  // A "<GUID>/<GUID>" channel name whose private folder this process owns already.
  static bool makePipeName(std::string& name);

 protected:
  bool readPacket(std::string& payload, uint32_t timeoutMs);
  bool validateSyncPacket(const std::string& payload);
  bool sendAuthPacket();
  void computeAuthTokens(std::string& token, std::string& token2);
  std::string buildAuthMessage(const std::string& token, const std::string& token2, pid_t pid);
  void getTimeString(std::string& text);
  bool validateAuthRespPacket(const std::string& payload);

  // The channel's own reads and writes, so the steps above can be watched.
  virtual int32_t readFromChannel(quenta::CBPacket& packet);
  virtual int32_t writeToChannel(const quenta::CBPacket& packet);

 private:
  // Opens the channel; while an Install Helper started here runs, its early end stops the wait.
  bool openChannel(const std::string& pipeName);
  int32_t sendMessage(const std::string& xml);

  quenta::CommBridge bridge_;
  uint32_t connectTimeoutMs_;
  uint32_t syncTimeoutMs_;
  uint32_t authRespTimeoutMs_;
  std::function<time_t()> clock_;
  pid_t launchedPid_ = -1;
};
