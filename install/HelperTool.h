#pragma once

// The privileged helper tool and the Install Helper.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Authorizer.h"

#include "SeamSupport.h"

// A (source, destination) pair the helper tool copies before it starts the program.
using HelperDependency = std::pair<std::string, std::string>;

// The client of the privileged helper tool, which starts programs as root.
class HelperToolCommunicator {
 public:
  // The helper tool's label: its service name and the name of its installed folder.
  static constexpr const char* kHelperLabel = "com.zorvo.zvl.installer.v2";
  // What the caller receives when no reply arrived.
  static constexpr const char* kDefaultReply = "<output><result>Fail</result></output>";

  // Results of a request.
  static constexpr int32_t kNoConnection = 0;
  static constexpr int32_t kTransportError = 1;
  static constexpr int32_t kRequestFailed = 2;
  static constexpr int32_t kReplyTimedOut = 3;
  static constexpr int32_t kRequestSucceeded = 4;
  // Results of reBlessHelperToolUsingBTX.
  static constexpr int32_t kBlessSucceeded = 4;
  static constexpr int32_t kServiceUnavailable = 2;

  virtual ~HelperToolCommunicator() = default;

  // Asks the helper tool to start path as root with the arguments, after copying the
  // dependencies; replyXml receives the reply (or kDefaultReply).
  virtual int32_t launchProcessViaHelperTool(const std::string& path,
                                             const std::vector<std::string>& arguments,
                                             bool waitForFinish, std::string& replyXml,
                                             const std::vector<HelperDependency>& files,
                                             const std::vector<HelperDependency>& folders) = 0;
  virtual int32_t sendMessageToHelperTool(const std::string& actionXml, std::string& replyXml,
                                          const std::string& label) = 0;
  // Installs the helper tool as root through the authorization, with a grant for this process's
  // next elevated-child request. status (when given) receives the authorization's status of the
  // last try: a cancelled or denied prompt ends the tries.
  virtual bool blessHelper(platform::Authorizer& authorization, int32_t* status) = 0;
  virtual bool isXPCSupported() = 0;
  // Makes the authorization and asks for the administrator right; the status of that.
  virtual int32_t getAuthorizationRef(std::unique_ptr<platform::Authorizer>& authorization) = 0;
  virtual int32_t reBlessHelperToolUsingBTX() = 0;
};

// There is no helper-tool service to reach.
class NullHelperToolCommunicator : public HelperToolCommunicator {
 public:
  int32_t launchProcessViaHelperTool(const std::string&, const std::vector<std::string>&, bool,
                                     std::string& replyXml, const std::vector<HelperDependency>&,
                                     const std::vector<HelperDependency>&) override {
    log("launchProcessViaHelperTool");
    replyXml = kDefaultReply;
    return kNoConnection;
  }
  int32_t sendMessageToHelperTool(const std::string&, std::string& replyXml,
                                  const std::string&) override {
    log("sendMessageToHelperTool");
    replyXml = kDefaultReply;
    return kNoConnection;
  }
  bool blessHelper(platform::Authorizer&, int32_t* status) override {
    log("blessHelper");
    if (status != nullptr) *status = platform::kAuthorizationInternal;
    return false;
  }
  bool isXPCSupported() override {
    log("isXPCSupported");
    return false;
  }
  int32_t getAuthorizationRef(std::unique_ptr<platform::Authorizer>& authorization) override {
    log("getAuthorizationRef");
    authorization.reset();
    return platform::kAuthorizationInternal;
  }
  int32_t reBlessHelperToolUsingBTX() override {
    log("reBlessHelperToolUsingBTX");
    return kServiceUnavailable;
  }

 private:
  static void log(const char* method) {
    seams::LogNullCall("NullHelperToolCommunicator", method);
  }
};

// Records every call and answers with the values set on it.
class RecordingHelperToolCommunicator : public HelperToolCommunicator {
 public:
  seams::CallRecorder recorder;
  int32_t blessResult = kBlessSucceeded;
  int32_t launchResult = kRequestSucceeded;
  std::string launchReply = "<output><result>Success</result><retCode>0</retCode></output>";
  bool blessHelperResult = true;
  int32_t blessHelperStatus = platform::kAuthorizationSuccess;
  bool xpcSupported = true;
  int32_t authorizationStatus = platform::kAuthorizationSuccess;

  int32_t launchProcessViaHelperTool(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     bool waitForFinish, std::string& replyXml,
                                     const std::vector<HelperDependency>& files,
                                     const std::vector<HelperDependency>& folders) override {
    recorder.record("launchProcessViaHelperTool", path, Join(arguments), waitForFinish,
                    Join(files), Join(folders));
    replyXml = launchReply;
    return launchResult;
  }
  int32_t sendMessageToHelperTool(const std::string& actionXml, std::string& replyXml,
                                  const std::string& label) override {
    recorder.record("sendMessageToHelperTool", actionXml, label);
    replyXml = launchReply;
    return launchResult;
  }
  bool blessHelper(platform::Authorizer&, int32_t* status) override {
    recorder.record("blessHelper");
    if (status != nullptr) *status = blessHelperStatus;
    return blessHelperResult;
  }
  bool isXPCSupported() override {
    recorder.record("isXPCSupported");
    return xpcSupported;
  }
  // Hands out an authorizer that runs nothing: it records each program on this recorder and
  // answers executeStatus.
  int32_t executeStatus = platform::kAuthorizationSuccess;
  int32_t getAuthorizationRef(std::unique_ptr<platform::Authorizer>& authorization) override {
    recorder.record("getAuthorizationRef");
    authorization = std::make_unique<RecordingAuthorizer>(*this);
    return authorizationStatus;
  }
  int32_t reBlessHelperToolUsingBTX() override {
    recorder.record("reBlessHelperToolUsingBTX");
    return blessResult;
  }

 private:
  class RecordingAuthorizer : public platform::Authorizer {
   public:
    explicit RecordingAuthorizer(RecordingHelperToolCommunicator& owner) : owner_(owner) {}
    int32_t CopyRights(const std::string& right) override {
      owner_.recorder.record("CopyRights", right);
      return owner_.authorizationStatus;
    }
    int32_t ExecuteWithPrivileges(const std::string& path,
                                  const std::vector<std::string>& arguments, bool wait,
                                  int32_t* exitStatus) override {
      owner_.recorder.record("ExecuteWithPrivileges", path, Join(arguments), wait);
      if (exitStatus != nullptr) *exitStatus = 0;
      return owner_.executeStatus;
    }

   private:
    RecordingHelperToolCommunicator& owner_;
  };

  static std::string Join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
  }
  static std::string Join(const std::vector<HelperDependency>& pairs) {
    std::string text;
    for (const auto& pair : pairs)
      text += (text.empty() ? "" : " ") + pair.first + "->" + pair.second;
    return text;
  }
};

class InstallHelperInterface {
 public:
  virtual ~InstallHelperInterface() = default;
  virtual bool launchInstallHelper(const std::string& pipeName) = 0;
  virtual bool performHandshake(const std::string& pipeName) = 0;
  // Tells the Install Helper, over the open channel, the pipe name it listens on next.
  virtual bool sendReinit(const std::string& pipeName) = 0;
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
  bool sendReinit(const std::string&) override {
    log("sendReinit");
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
  bool reinitResult = true;
  bool launchInstallHelper(const std::string& pipeName) override {
    recorder.record("launchInstallHelper", pipeName);
    return launchResult;
  }
  bool performHandshake(const std::string& pipeName) override {
    recorder.record("performHandshake", pipeName);
    return handshakeResult;
  }
  bool sendReinit(const std::string& pipeName) override {
    recorder.record("sendReinit", pipeName);
    return reinitResult;
  }
};
