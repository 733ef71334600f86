#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signin/base/LibraryComponents.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The content of one helper-tool command; each command fills the fields it uses.
struct TolvuCommandData {
  explicit TolvuCommandData(std::string commandMode) : mode(std::move(commandMode)) {}
  std::string mode;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string userGuid;
  std::string deviceToken;
  std::string deviceId;
  std::string userProfile;
  std::string resourceName;
  std::string key;
  std::string data;
};

// What UpdateIdentity needs from the identity connector. fetch gives the connector's status
// and, on 0, the token response text; invalidate runs the library's handling of a rejected
// device token. Unset parts count as unavailable.
struct TolvuIdentityHooks {
  std::function<int(const std::string& deviceToken, const std::string& deviceId,
                    std::string& userProfile)>
      fetch;
  std::function<void()> invalidate;
};

// Tells the library's helper tool about proxy credentials, a new identity and a sign-out, and
// hands it keychain work when that is routed to it. Each command is an XML file in a private
// folder made for it under the temporary folder; the tool gets the file's path, never a secret,
// on its command line. The folder goes once the tool has ended (or was killed at the time-out).
class TolvuCommands : public ITolvuCommands {
 public:
  static constexpr int kToolTimeoutMs = 30000;

  // One instance per process; the caller name of the first request is kept.
  static std::shared_ptr<TolvuCommands> GetInstance(const std::string& callerName);
  static void ResetInstance();
  static void SetIdentityHooks(TolvuIdentityHooks hooks);

  explicit TolvuCommands(std::string callerName);
  // Waits for the tools still running (each bounded by the time-out).
  ~TolvuCommands() override;
  TolvuCommands(const TolvuCommands&) = delete;
  TolvuCommands& operator=(const TolvuCommands&) = delete;

  int SetProxyCredentials(const std::string& user, const std::string& password) override;
  int UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                     const std::string& userProfile) override;
  int Signout(const std::string& userGuid) override;
  int TOLVUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                              std::string& data, KeyValuePairs* attributes) override;
  int TOLVUSaveToStorage(const std::string& resourceName, const std::string& key,
                         const std::string& data) override;
  int TOLVUDeleteItemFromStorage(const std::string& resourceName, const std::string& key) override;

  // The path of the written command file, or empty.
  std::string CreateXMLForModeAndData(const TolvuCommandData& data);
  // Removes a command file and the private folder it sits in.
  static void RemoveCommandFile(const std::string& path);

  void SetToolTimeout(std::chrono::milliseconds timeout) {
    timeoutMs_ = static_cast<int>(timeout.count());
  }
  const std::string& GetCallerName() const { return callerName_; }

 private:
  std::string WriteXMLDataToFile(const std::string& text);
  std::string FetchTolvuPath();
  int LaunchTOLVU(const std::string& mode, const std::string& path, int& toolStatus,
                  std::string& value, KeyValuePairs* attributes, bool wait, bool withFile);
  int RunWithoutWaiting(const std::string& mode, const std::string& path);
  int RunCommandWithoutAnswer(const char* operation, const TolvuCommandData& data);
  int RunKeychainCommand(const char* operation, const TolvuCommandData& data, std::string& value,
                         KeyValuePairs* attributes, bool keepValue);

  struct Reaper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinishedReapers(bool all);

  const char* tag_ = "TolvuCommands";
  std::string helperPath_;
  std::string callerName_;
  std::mutex pathMutex_;  // guards helperPath_
  std::atomic<int> timeoutMs_{kToolTimeoutMs};
  std::mutex reapersMutex_;
  std::vector<Reaper> reapers_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
