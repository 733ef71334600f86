#pragma once

// The channel between the user's process and its elevated child: starts the child when this
// process needs one, then reads the peer's packets on a listener thread and hands each to its
// handler. Every received field is checked before it is used; payloads are never logged (page
// messages and the proxy packet carry the proxy password).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CommBridge.h"
#include "ElevatedChildLauncher.h"
#include "MessageGateway.h"

class ApplicationContext;

class ChannelMessageGateway : public MessageGateway {
 public:
  // Packet types on the channel.
  enum PacketType : int32_t {
    kInit = 1,
    kViewMessageFromView = 2,
    kViewMessageToView = 3,
    kError = 4,
    kTerminate = 5,
    kWorkflowState = 6,
    kProxyData = 7,
    kProgress = 8,
    kZvlVersion = 9,
    kHrvManifestUrl = 16,
    kStartHrv = 17,
  };

  struct Timeouts {
    uint32_t connectMs = 60000;    // the peer opens its end within this
    uint32_t roundMs = 100;        // the listener's pause between rounds
    uint32_t sendWaitRounds = 10;  // sendPacket waits this many pauses for the channel to open
    uint32_t sendWaitMs = 100;
  };

  // sendMessageToOtherViewMediator: a name the other process does not take; nothing sent.
  static constexpr int32_t kRefusedMessage = -7;

  ChannelMessageGateway(ApplicationContext& context,
                        std::unique_ptr<ElevatedChildLauncher> launcher);
  ChannelMessageGateway(ApplicationContext& context,
                        std::unique_ptr<ElevatedChildLauncher> launcher, Timeouts timeouts);
  ~ChannelMessageGateway() override;

  ChannelMessageGateway(const ChannelMessageGateway&) = delete;
  ChannelMessageGateway& operator=(const ChannelMessageGateway&) = delete;

  bool InitMessageGateway(const std::map<std::string, std::string>& commandLine) override;
  bool waitForIPCChannelToTerminate() override;
  int32_t sendPacket(int32_t type, const std::string& payload) override;
  // Handles one received packet as the listener does.
  void dispatchPacket(int32_t type, const std::string& payload) override;
  void sendInitPacket() override;
  void sendProxyData() override;
  int32_t sendZvlVersion(const std::string& version) override;
  void sendFeaturesData(const std::string& manifestUrl) override;
  void startHrvWorkflow() override;
  void blessHelperTool() override;
  void shutDown() override;
  int32_t sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                         bool fromView) override;

  // The init packet's text as this process would send it.
  std::string buildInitXml();

  bool isInitialised() const { return initialised_; }
  // The most packets one listener round handled, and the rounds that handled any.
  size_t mostPacketsInOneRound() const { return mostInOneRound_; }
  size_t busyRounds() const { return busyRounds_; }

 private:
  bool isChildRole() const;
  bool startListenerThread();
  void listenerThreadProc();
  // False when the conversation ends.
  bool handlePacket(int32_t type, const std::string& payload);
  bool takesPacket(int32_t type) const;
  void parseInitPacket(const std::string& payload);
  void receiveViewMessage(const std::string& payload, bool fromView);
  void receiveProxyData(const std::string& payload);
  void receiveZvlVersion(const std::string& payload);
  void receiveManifestUrl(const std::string& payload);
  void receiveStartHrv(const std::string& payload);
  // Writes on an open channel without the initialisation check (the listener's own sends).
  int32_t writeOnChannel(int32_t type, const std::string& payload);
  // Lets a listener that still waits for its peer finish opening, so it sees the stop.
  void releaseConnectWait();
  void sleepRound();

  ApplicationContext& context_;
  std::unique_ptr<ElevatedChildLauncher> launcher_;
  const Timeouts timeouts_;

  quenta::CommBridge bridge_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> launching_{false};
  std::atomic<bool> connecting_{false};

  std::mutex listenerMutex_;  // the thread object and the stop flag
  std::condition_variable stopSignal_;
  std::condition_variable listenerEnded_;
  std::thread listener_;
  bool listenerFinished_ = true;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};

  std::atomic<size_t> mostInOneRound_{0};
  std::atomic<size_t> busyRounds_{0};
};
