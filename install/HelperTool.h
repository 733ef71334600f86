#pragma once

// The privileged helper tool and the Install Helper.

#include <cstdint>
#include <string>

#include "SeamSupport.h"

class HelperToolCommunicator {
 public:
  static constexpr int32_t kBlessSucceeded = 4;
  static constexpr int32_t kServiceUnavailable = 2;

  virtual ~HelperToolCommunicator() = default;
  virtual int32_t reBlessHelperToolUsingBTX() = 0;
};

// There is no helper-tool service to reach.
class NullHelperToolCommunicator : public HelperToolCommunicator {
 public:
  int32_t reBlessHelperToolUsingBTX() override {
    seams::LogNullCall("NullHelperToolCommunicator", "reBlessHelperToolUsingBTX");
    return kServiceUnavailable;
  }
};

class RecordingHelperToolCommunicator : public HelperToolCommunicator {
 public:
  seams::CallRecorder recorder;
  int32_t blessResult = kBlessSucceeded;
  int32_t reBlessHelperToolUsingBTX() override {
    recorder.record("reBlessHelperToolUsingBTX");
    return blessResult;
  }
};

class InstallHelperInterface {
 public:
  virtual ~InstallHelperInterface() = default;
  virtual bool launchInstallHelper(const std::string& pipeName) = 0;
  virtual bool performHandshake(const std::string& pipeName) = 0;
};

// No Install Helper to start: both steps fail, so the workflow reports it instead of waiting.
class NullInstallHelperInterface : public InstallHelperInterface {
 public:
  bool launchInstallHelper(const std::string&) override {
    log("launchInstallHelper");
    return false;
  }
  bool performHandshake(const std::string&) override {
    log("performHandshake");
    return false;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullInstallHelperInterface", method); }
};

class RecordingInstallHelperInterface : public InstallHelperInterface {
 public:
  seams::CallRecorder recorder;
  bool launchResult = true;
  bool handshakeResult = true;
  bool launchInstallHelper(const std::string& pipeName) override {
    recorder.record("launchInstallHelper", pipeName);
    return launchResult;
  }
  bool performHandshake(const std::string& pipeName) override {
    recorder.record("performHandshake", pipeName);
    return handshakeResult;
  }
};
