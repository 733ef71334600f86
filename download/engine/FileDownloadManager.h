#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DownloadErrorStatus.h"
#include "DownloadGlobalData.h"
#include "DownloadPreference.h"
#include "DownloadRequest.h"
#include "EngineMutex.h"
#include "IDleIntercept.h"
#include "WorkerThread.h"
#include "WorkerThreadManager.h"

namespace dle {

// Waits of the engine that tests may shorten: the watchdog's silence limit and dead-connection
// count, the back-off waits the server or the error handler ask for, and the limits of a HEAD
// and of the size query.
struct EngineTimings {
  uint64_t watchdogSilenceMs = 100000;
  int32_t deadConnectionLimit = 100;
  // Milliseconds waited per second of back-off.
  uint64_t backoffMsPerSecond = 1000;
  // Wait between two attempts to move the finished file to its name.
  uint64_t publishRetryMs = 1000;
  // A single stream's reader rests this long after handing a full chunk to the writer (0 in
  // use; tests let the writer finish a chunk before the reader reads on).
  uint64_t chunkHandOverRestMs = 0;
  // The writer rests this long after counting off a written segment (0 in use; tests let a
  // restarted single stream take its first chunk meanwhile).
  uint64_t writtenSegmentRestMs = 0;
  // A HEAD must end within this; a GET has no limit (the download's watchdog ends hung ones).
  uint64_t headLimitMs = 60000;
  // The size query's attempts are retried only while they have taken no longer than this.
  uint64_t sizeQueryWindowMs = 120000;
};
void SetEngineTimingsForTests(const EngineTimings& timings);
// A copy: tests may set new timings while an engine thread reads them.
EngineTimings CurrentEngineTimings();

class DownloadMonitor;

// The engine object behind one downloader handle: its states, the handle operations, the
// segment plan and the threads (downloaders, serializer, monitor) of a running download.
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
  // 0; -4 when not initialised; 20 while running or while a pause waits for the monitor.
  int32_t setPreference(const DownloadPreference& preference);
  // Sets the download up, plans its segments and starts its threads: 0 when it runs; -4 when not
  // initialised; 30 when neither idle nor done; -1 or -2 when it cannot start (status tells).
  int32_t runThisThread();
  // 0 when paused, once the monitor has seen it (it reads no settings until resumed); -4 when
  // not initialised; 10 when not running, or no longer once the monitor answered (ended, stopped
  // or resumed meanwhile).
  int32_t pause();
  // 0 when running again or when nothing was paused; -4 when not initialised; -2 when the file's
  // ETag cannot be had; -999 when the file changed on the server (it stays paused).
  int32_t resume();
  // Always 0; the handle needs a new init afterwards.
  int32_t stop();
  // Always 0.
  int32_t getStatus(DownloadErrorStatus& status);

  int32_t state() const { return state_.load(); }
  DownloadGlobalData& globalData() { return globalData_; }
  WorkerThreadManager& workers() { return workers_; }

 private:
  friend class DownloadMonitor;

  int32_t planFreshSegments();
  int32_t planFromResumeFile();
  // Reads a complete segment of an earlier run back and lets the intercepts judge it; false
  // when they reject it (it is then downloaded again).
  bool completeSegmentStillValid(Segment* segment, uint64_t fileOffset);
  bool fetchETAGValueFromServer(std::string& etag);
  int32_t stopWorkers();
  // Ends the threads and closes the download; workersRunning: the download had not finished.
  void stopDownload(bool workersRunning);
  void setState(int32_t state);
  // Stores the state and wakes the waits that look at it.
  void storeState(int32_t state);
  // The monitor's answer to a pause request (none asked: nothing happens).
  void acknowledgePause();
  void notifyProgress();
  // Waits up to milliseconds, less when stop or a pause is asked; true when one was.
  bool waitUnlessStopped(uint64_t milliseconds);
  double millisecondsSinceStart() const;

  std::thread monitorThread_;
  bool initialized_ = false;
  EngineMutex managerLock_;
  std::atomic<int32_t> deadConnections_{0};
  std::atomic<uint64_t> adaptiveSteps_{0};
  DownloadGlobalData globalData_;
  WorkerThreadManager workers_{&globalData_};
  std::unique_ptr<WorkerThread> serializer_;
  std::chrono::steady_clock::time_point startTime_;
  std::atomic<int32_t> state_{kIdle};
  std::atomic<bool> stopRequested_{false};
  // Whether the monitor thread is inside its loop: a pause waits for it only then.
  std::atomic<bool> monitorRunning_{false};
  // Signalled on a stop request, on every state change and when the monitor ends.
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
};

}  // namespace dle
