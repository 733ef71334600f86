#include "FileDownloadManager.h"

#include "DownloadErrorCodes.h"
#include "EngineLog.h"
#include "HTTPLogRedaction.h"
#include "RequestIntake.h"

namespace dle {

namespace {
constexpr const char* kTag = "FileDownloadManager";
}  // namespace

FileDownloadManager::FileDownloadManager() { managerLock_.initialize(); }

FileDownloadManager::~FileDownloadManager() {
  stop();
  managerLock_.destroy();
}

void FileDownloadManager::setState(int32_t state) {
  state_ = state;
  globalData_.setProgressState(state);
}

int32_t FileDownloadManager::init(const DownloadRequest& request) {
  EngineLock hold(managerLock_);
  if (state_ != kIdle || initialized_) {
    EngineLog(10, kTag, "%s", "FileDownloadManager::init : already initialized");
    return 30;
  }
  if (!globalData_.init(request)) return -1;
  initialized_ = true;
  setState(kIdle);
  const DownloadSettings& settings = globalData_.settings();
  EngineLog(30, kTag, "The file to be downloaded is %s",
            quenta::RedactURLForLog(settings.serverFullPath).c_str());
  EngineLog(30, kTag, "Going to download the file at %s/%s", request.targetFolder.c_str(),
            settings.fileName.c_str());
  return 0;
}

int32_t FileDownloadManager::addIntercept(int32_t kind, IDleIntercept* intercept) {
  globalData_.addDLEIntercept(kind, intercept);
  return 0;
}

int32_t FileDownloadManager::getFileSize(uint64_t& size, bool& rangesSupported) {
  EngineLock hold(managerLock_);
  if (!initialized_) return -4;
  if (!globalData_.retrieveRemoteFileSize()) return -2;
  size = globalData_.remoteFileSize();
  rangesSupported = !globalData_.settings().singleStream;
  return 0;
}

int32_t FileDownloadManager::setPreference(const DownloadPreference& preference) {
  EngineLock hold(managerLock_);
  if (!initialized_) {
    globalData_.setStatus(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ == kRunning) {
    globalData_.setStatus(
        ERROR_INVALID_CONFIGURATION,
        "download is in running state. Should be paused before any preference can be set", 0,
        true);
    return 20;
  }
  ApplyPreference(globalData_.settings(), preference);
  const DownloadPreference& applied = globalData_.settings().preference;
  // The record's shape for the log; credentials only as "set" or not.
  EngineLog(30, kTag,
            "Preference applied: segment size %llu, threads %llu, single stream %d, "
            "custom headers %zu, proxy credentials %s",
            static_cast<unsigned long long>(applied.segmentSize),
            static_cast<unsigned long long>(applied.threadCount),
            applied.isSingleStreamFileDownload ? 1 : 0, applied.customHeaders.size(),
            applied.proxyUserName.empty() && applied.proxyPassword.empty() ? "not set" : "set");
  return 0;
}

int32_t FileDownloadManager::runThisThread() {
  EngineLock hold(managerLock_);
  EngineLog(10, kTag, "%s", "Starting download.");
  if (!initialized_) {
    globalData_.setStatus(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ != kIdle && state_ != kDone) {
    globalData_.setStatus(
        ERROR_INVALID_CONFIGURATION,
        "download is in running state. Should be paused before any preference can be set", 0,
        true);
    return 30;
  }
  DownloadErrorStatus status = globalData_.copyStatus();
  status.code = ERROR_UNKNOWN;
  status.extendedCode = 0;
  status.message = "Downloading is not available in this build";
  status.userRetryable = false;
  status.action = ErrorAction::kFatal;
  globalData_.replaceStatus(status);
  EngineLog(50, kTag, "%s", "Downloading is not available in this build");
  return -1;
}

int32_t FileDownloadManager::pause() {
  EngineLock hold(managerLock_);
  if (!initialized_) return -4;
  // Only a running download has threads to pause, and none runs in this build.
  EngineLog(10, kTag, "%s", "DLE is not running. so, cannot pause it now");
  return 10;
}

int32_t FileDownloadManager::resume() {
  EngineLock hold(managerLock_);
  if (!initialized_) return -4;
  globalData_.renewProxyManager();
  // Nothing is ever paused in this build.
  EngineLog(10, kTag, "%s", "dle is not paused. So, no need to resume");
  return 0;
}

int32_t FileDownloadManager::stop() {
  EngineLock hold(managerLock_);
  stopDownload();
  return 0;
}

void FileDownloadManager::stopDownload() {
  if (!initialized_) return;
  setState(kIdle);
  initialized_ = false;
}

int32_t FileDownloadManager::getStatus(DownloadErrorStatus& status) {
  status = globalData_.copyStatus();
  return 0;
}

}  // namespace dle
