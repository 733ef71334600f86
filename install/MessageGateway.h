#pragma once

// The channel between the user's process and the elevated child.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SeamSupport.h"

class MessageGateway {
 public:
  // Connection states of isOtherProcessActive.
  static constexpr int32_t kNoChannel = 0;
  static constexpr int32_t kWaitingForOtherProcess = 1;
  static constexpr int32_t kConnected = 2;
  static constexpr int32_t kNotInitialised = -4;

  virtual ~MessageGateway() = default;

  virtual bool InitMessageGateway(const std::map<std::string, std::string>& commandLine) = 0;
  virtual bool waitForIPCChannelToTerminate() = 0;
  virtual int32_t sendPacket(int32_t type, const std::string& payload) = 0;
  virtual void dispatchPacket(int32_t type, const std::string& payload) = 0;
  virtual void sendInitPacket() = 0;
  virtual void sendProxyData() = 0;
  virtual int32_t sendZvlVersion(const std::string& version) = 0;
  virtual void sendFeaturesData(const std::string& text) = 0;
  virtual void startHrvWorkflow() = 0;
  virtual void blessHelperTool() = 0;
  // Ends the channel and joins the listener; the context calls it before any manager the
  // listener calls goes. Safe to call more than once.
  virtual void shutDown() {}
  // A page message for the other process's mediator: fromView true carries one from the page
  // to the child, false one for the page to the parent.
  virtual int32_t sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                                 bool fromView) = 0;

  std::atomic<int32_t> isOtherProcessActive{kNoChannel};

  // Appended to "OtherProcessInactive"; set by the listener, read by the workflow.
  std::string failureReason() const { return failureReason_.get(); }
  void setFailureReason(const std::string& reason) { failureReason_.set(reason); }

  // The channel's name: the child's pipename option, or the one made for the child it started.
  std::string pipeName() const { return pipeName_.get(); }
  void setPipeName(const std::string& name) { pipeName_.set(name); }

 private:
  seams::SharedText failureReason_;
  seams::SharedText pipeName_;
};

// No elevated child can be launched here. A process with administrator rights that is not
// the child needs no channel, so it initialises; any other process fails with a reason.
class NullMessageGateway : public MessageGateway {
 public:
  NullMessageGateway(bool isAdministrator, bool isElevatedChild)
      : NullMessageGateway([isAdministrator] { return isAdministrator; },
                           [isElevatedChild] { return isElevatedChild; }) {}
  // The process's flags are asked when the gateway is set up: they are decided after the
  // gateway is made.
  NullMessageGateway(std::function<bool()> isAdministrator, std::function<bool()> isElevatedChild)
      : isAdministrator_(std::move(isAdministrator)),
        isElevatedChild_(std::move(isElevatedChild)) {}

  bool InitMessageGateway(const std::map<std::string, std::string>&) override {
    log("InitMessageGateway");
    const bool child = isElevatedChild_();
    if (isAdministrator_() && !child) return true;
    setFailureReason(child ? "-listenIPCThreadFailed" : "-processLaunchFailed");
    return false;
  }
  bool waitForIPCChannelToTerminate() override {
    log("waitForIPCChannelToTerminate");
    return true;
  }
  int32_t sendPacket(int32_t, const std::string&) override {
    log("sendPacket");
    return 0;
  }
  void dispatchPacket(int32_t, const std::string&) override { log("dispatchPacket"); }
  void sendInitPacket() override { log("sendInitPacket"); }
  void sendProxyData() override { log("sendProxyData"); }
  int32_t sendZvlVersion(const std::string&) override {
    log("sendZvlVersion");
    return 0;
  }
  void sendFeaturesData(const std::string&) override { log("sendFeaturesData"); }
  void startHrvWorkflow() override { log("startHrvWorkflow"); }
  void blessHelperTool() override { log("blessHelperTool"); }
  int32_t sendMessageToOtherViewMediator(const std::string&, const std::string&, bool) override {
    log("sendMessageToOtherViewMediator");
    return kNotInitialised;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullMessageGateway", method); }
  std::function<bool()> isAdministrator_;
  std::function<bool()> isElevatedChild_;
};

// Records every call; packets are also kept as (type, payload) for the workflow's tests.
class RecordingMessageGateway : public MessageGateway {
 public:
  seams::CallRecorder recorder;
  bool initResult = true;
  int32_t sendResult = 0;

  bool InitMessageGateway(const std::map<std::string, std::string>& commandLine) override {
    recorder.record("InitMessageGateway", commandLine);
    return initResult;
  }
  bool waitForIPCChannelToTerminate() override {
    recorder.record("waitForIPCChannelToTerminate");
    return true;
  }
  int32_t sendPacket(int32_t type, const std::string& payload) override {
    recorder.record("sendPacket", type, payload);
    return sendResult;
  }
  void dispatchPacket(int32_t type, const std::string& payload) override {
    recorder.record("dispatchPacket", type, payload);
  }
  void sendInitPacket() override { recorder.record("sendInitPacket"); }
  void sendProxyData() override { recorder.record("sendProxyData"); }
  int32_t sendZvlVersion(const std::string& version) override {
    recorder.record("sendZvlVersion", version);
    return sendResult;
  }
  void sendFeaturesData(const std::string& text) override {
    recorder.record("sendFeaturesData", text);
  }
  void startHrvWorkflow() override { recorder.record("startHrvWorkflow"); }
  void blessHelperTool() override { recorder.record("blessHelperTool"); }
  int32_t sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                         bool fromView) override {
    recorder.record("sendMessageToOtherViewMediator", name, data, fromView);
    return sendResult;
  }
};
