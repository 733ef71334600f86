#pragma once

#include <cstdint>

#include "DownloadErrorStatus.h"
#include "DownloadGlobalData.h"
#include "DownloadPreference.h"
#include "DownloadRequest.h"
#include "EngineMutex.h"
#include "IDleIntercept.h"

namespace dle {

// The engine object behind one downloader handle: its states and the handle operations. The
// download itself (segments, worker threads, monitor) is not part of this build: run refuses with
// status -9.
class FileDownloadManager {
 public:
  enum State : int32_t {
    kPauseRequested = 0,
    kPaused = 1,
    kStopping = 2,
    kIdle = 3,
    kRunning = 4,
    kDone = 5,
    kPublishFailed = 6,
    kFailed = 7,
  };

  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  // 0; 30 when not idle or already initialised; -1 when the request is refused (status tells).
  int32_t init(const DownloadRequest& request);
  // Always 0; a null intercept leaves status -10.
  int32_t addIntercept(int32_t kind, IDleIntercept* intercept);
  // 0 with the remote size and whether ranges are served; -4 when not initialised; -2 when the
  // size query fails (the status says why).
  int32_t getFileSize(uint64_t& size, bool& rangesSupported);
  // 0; -4 when not initialised; 20 while running.
  int32_t setPreference(const DownloadPreference& preference);
  // -4 when not initialised; 30 when neither idle nor done; otherwise -1 with status -9: not
  // available in this build.
  int32_t runThisThread();
  // 0 when paused; -4 when not initialised; 10 when not running.
  int32_t pause();
  // 0 when running again or when nothing was paused; -4 when not initialised.
  int32_t resume();
  // Always 0; the handle needs a new init afterwards.
  int32_t stop();
  // Always 0.
  int32_t getStatus(DownloadErrorStatus& status);

  int32_t state() const { return state_; }
  DownloadGlobalData& globalData() { return globalData_; }

 private:
  void stopDownload();
  void setState(int32_t state);

  bool initialized_ = false;
  EngineMutex managerLock_;
  DownloadGlobalData globalData_;
  int32_t state_ = kIdle;
};

}  // namespace dle
