#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DownloadErrorStatus.h"
#include "DownloadProgress.h"
#include "DownloadRequest.h"
#include "DownloadSettings.h"
#include "EngineMutex.h"
#include "IDleIntercept.h"
#include "ProxyManager.h"

namespace dle {

// The state of one download that the engine's manager and its helpers share: the settings, the
// client's intercepts, the progress and the last error.
class DownloadGlobalData {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData();
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  // Takes the request into the settings and reads the proxy settings; a refused request sets
  // status -10 with the reason.
  bool init(const DownloadRequest& request);
  // A new proxy manager in place of the old one: the proxy settings are read again.
  void renewProxyManager();
  ProxyManager* proxyManager() { return proxyManager_.get(); }
  bool isInitialized() const { return initialized_; }
  // Clears the initialised mark; always true.
  bool close();

  // Registers an intercept for the kind (after the earlier ones); a null one is refused with
  // status -10 "target object is null".
  bool addDLEIntercept(int32_t kind, IDleIntercept* intercept);
  // Calls the kind's intercepts in registration order, stopping after one that returns -5;
  // the last result, 0 when none is registered.
  int32_t notify(int32_t kind, void* data, uint64_t size);

  // Overwrites code, message, extended code and user retryable; wait and action stay.
  void setStatus(int32_t code, const std::string& message, int64_t extendedCode,
                 bool userRetryable);
  // Overwrites the whole status.
  void replaceStatus(const DownloadErrorStatus& status);
  DownloadErrorStatus copyStatus();

  DownloadSettings& settings() { return settings_; }
  DownloadProgress& progress() { return progress_; }

 private:
  DownloadSettings settings_;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts_;
  bool initialized_ = false;
  std::unique_ptr<ProxyManager> proxyManager_;
  DownloadProgress progress_;
  DownloadErrorStatus status_;
  // The status is written by the engine's threads and read by the client: copied whole under
  // this lock, never torn.
  EngineMutex statusLock_;
  EngineMutex interceptLock_;
};

}  // namespace dle
