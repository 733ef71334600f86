#include "DownloadGlobalData.h"

#include "DownloadErrorCodes.h"
#include "EngineLog.h"
#include "RequestIntake.h"

namespace dle {

namespace {
constexpr const char* kTag = "DownloadGlobalData";
}  // namespace

DownloadGlobalData::DownloadGlobalData() {
  statusLock_.initialize();
  interceptLock_.initialize();
}

DownloadGlobalData::~DownloadGlobalData() {
  close();
  interceptLock_.destroy();
  statusLock_.destroy();
}

bool DownloadGlobalData::init(const DownloadRequest& request) {
  std::string reason;
  if (!TakeRequest(settings_, request, reason)) {
    setStatus(ERROR_INVALID_CONFIGURATION,
              "Input parameter structure contains invalid values as preference: " + reason, 0,
              true);
    EngineLog(40, kTag, "%s", "failed to init the pref of Varro");
    return false;
  }
  renewProxyManager();
  initialized_ = true;
  return true;
}

void DownloadGlobalData::renewProxyManager() { proxyManager_ = std::make_unique<ProxyManager>(); }

bool DownloadGlobalData::close() {
  initialized_ = false;
  return true;
}

bool DownloadGlobalData::addDLEIntercept(int32_t kind, IDleIntercept* intercept) {
  if (intercept == nullptr) {
    EngineLog(40, kTag, "%s",
              "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    setStatus(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
    return false;
  }
  EngineLock hold(interceptLock_);
  intercepts_[kind].push_back(intercept);
  return true;
}

int32_t DownloadGlobalData::notify(int32_t kind, void* data, uint64_t size) {
  EngineLock hold(interceptLock_);
  int32_t result = 0;
  for (IDleIntercept* intercept : intercepts_[kind]) {
    result = intercept->notify(kind, data, size);
    if (result == kInterceptStopDelivery) break;
  }
  return result;
}

void DownloadGlobalData::setStatus(int32_t code, const std::string& message, int64_t extendedCode,
                                   bool userRetryable) {
  EngineLock hold(statusLock_);
  status_.code = code;
  status_.message = message;
  status_.extendedCode = extendedCode;
  status_.userRetryable = userRetryable;
}

void DownloadGlobalData::replaceStatus(const DownloadErrorStatus& status) {
  EngineLock hold(statusLock_);
  status_ = status;
}

DownloadErrorStatus DownloadGlobalData::copyStatus() {
  EngineLock hold(statusLock_);
  return status_;
}

}  // namespace dle
