/*
 * Runs one download: init takes the request, runThisThread plans segments as queued jobs and
 * starts the serializer, the workers and the monitor thread, and pause, resume and stop steer
 * them. managerLock_ orders the steps that change the run, while stopLock_ with stopSignal_ guards
 * the changes that waiting threads watch. A running monitor may need managerLock_, so pause and
 * stop let it go before they wait for it. The plan comes from the resume file or, failing that,
 * from the sizes alone. After a stop, init is needed again.
 */
#include "FileDownloadManager.h"

#include <chrono>
#include <thread>

#include "DownloadErrorCodes.h"
#include "DownloadMonitor.h"
#include "EngineLog.h"
#include "HTTPLogRedaction.h"
#include "HttpCommunicator.h"
#include "RequestIntake.h"

namespace dle {

namespace {
constexpr const char* kTag = "FileDownloadManager";
// Downloads in the front of the queue when the tail is asked for first.
constexpr uint64_t kTailSegments = 5;

std::mutex g_timingsLock;
EngineTimings g_timings;
}  // namespace

void SetEngineTimingsForTests(const EngineTimings& timings) {
  std::lock_guard<std::mutex> hold(g_timingsLock);
  g_timings = timings;
}

EngineTimings CurrentEngineTimings() {
  std::lock_guard<std::mutex> hold(g_timingsLock);
  return g_timings;
}

FileDownloadManager::FileDownloadManager() { managerLock_.initialize(); }

FileDownloadManager::~FileDownloadManager() {
  // stop takes managerLock_ and joins the monitor, which uses this object, so it must run before
  // the lock is destroyed.
  stop();
  managerLock_.destroy();
}

// Also passes the state on to the progress record. The passing states kPauseRequested and
// kStopping go through storeState alone and are not passed on.
void FileDownloadManager::setState(int32_t state) {
  storeState(state);
  globalData_.setProgressState(state);
}

void FileDownloadManager::storeState(int32_t state) {
  {
    // Locked although state_ is atomic: a waiter that has tested its condition but does not sleep
    // yet would otherwise miss the notify.
    std::lock_guard<std::mutex> hold(stopLock_);
    state_.store(state);
  }
  stopSignal_.notify_all();
}

void FileDownloadManager::notifyProgress() {
  DownloadProgress progress = globalData_.progress();
  globalData_.notify(kInterceptProgress, &progress, sizeof(progress));
}

void FileDownloadManager::acknowledgePause() {
  {
    std::lock_guard<std::mutex> hold(stopLock_);
    int32_t requested = kPauseRequested;
    // Goes to kPaused only from kPauseRequested, so a stop that came in between is not
    // overwritten.
    if (!state_.compare_exchange_strong(requested, kPaused)) return;
    // Set before the lock is released, so the thread woken in pause finds progress and state in
    // agreement.
    globalData_.setProgressState(kPaused);
  }
  stopSignal_.notify_all();
}

// True when a stop or a pause request ended the wait, false when the whole time passed. A request
// that is already there returns at once.
bool FileDownloadManager::waitUnlessStopped(uint64_t milliseconds) {
  std::unique_lock<std::mutex> hold(stopLock_);
  return stopSignal_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] {
    return stopRequested_.load() || state_.load() == kPauseRequested;
  });
}

double FileDownloadManager::millisecondsSinceStart() const {
  // The steady clock does not jump when the system time is changed.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startTime_)
      .count();
}

int32_t FileDownloadManager::init(const DownloadRequest& request) {
  EngineLock hold(managerLock_);
  // initialized_ is tested as well, because the state is kIdle both before init and between init
  // and the start.
  if (state_.load() != kIdle || initialized_) {
    EngineLog(10, kTag, "%s", "FileDownloadManager::init : already initialized");
    return 30;
  }
  // A refused request leaves initialized_ false, so init can be called again with another one.
  if (!globalData_.init(request)) return -1;
  initialized_ = true;
  stopRequested_.store(false);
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
  const int32_t current = state_.load();
  // While a pause is only requested the monitor may still be reading the settings, so that state
  // is refused like a running one.
  if (current == kRunning || current == kPauseRequested) {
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
  const int32_t current = state_.load();
  // kDone is accepted too, so a finished download can be started again without a new init.
  if (current != kIdle && current != kDone) {
    globalData_.setStatus(
        ERROR_INVALID_CONFIGURATION,
        "download is in running state. Should be paused before any preference can be set", 0,
        true);
    return 30;
  }
  // A finished run's monitor only reports once it has set kDone, and needs the lock no more:
  // it ends before this run changes what it reads.
  if (current == kDone && monitorThread_.joinable()) monitorThread_.join();
  // A failure here leaves initialized_ true, so the start can be tried again. The later failures
  // go through stopDownload, which clears it and makes a new init necessary.
  if (!globalData_.initializeFileDownload()) {
    EngineLog(50, kTag, "%s", "failed to init the global file data for downloading");
    return -1;
  }

  DownloadSettings& settings = globalData_.settings();
  int32_t plan = 0;
  if (settings.freshStart) {
    plan = planFreshSegments();
  } else {
    plan = planFromResumeFile();
    // Any nonzero result drops the resume plan as a whole. Segments it had counted as done are
    // fetched again, so progress goes back to 0 with the queue.
    if (plan != 0) {
      // What the resume plan queued is discarded; the next plan starts from nothing.
      globalData_.destroyQueuedJobs();
      globalData_.setProgressBytes(0);
      if (!globalData_.resumeFile().reset()) {
        EngineLog(10, kTag, "%s", "Failed to reset the zamd file");
      }
      // The reset file describes the download again, so a later run can resume from it.
      globalData_.writeNewResumeFile();
      plan = planFreshSegments();
      // Set only once the second plan holds, so the settings then tell of a fresh start and not of
      // a resume.
      if (plan == 0) settings.freshStart = true;
    }
  }
  if (plan != 0) {
    // Copied, changed and put back, so that fields not set here keep their values.
    DownloadErrorStatus status = globalData_.copyStatus();
    status.code = ERROR_UNKNOWN;
    status.action = ErrorAction::kFatal;
    status.message = "Failed to create the download jobs for the current file. Some unknown error.";
    globalData_.replaceStatus(status);
    stopDownload(false);
    return plan;
  }

  // Started ahead of the workers, so the serializer is already there when the first segment
  // arrives.
  serializer_ = std::make_unique<WorkerThread>();
  if (!serializer_->init(SERIALIZATION_JOB, &globalData_)) {
    EngineLog(50, kTag, "%s", "failed to init file serializer thread");
    stopDownload(false);
    return -1;
  }
  if (!serializer_->start()) {
    stopDownload(false);
    return -1;
  }
  serializer_->resume();
  EngineLog(10, kTag, "file serializer thread id is %d", serializer_->id());

  const int32_t jobs = globalData_.getQueueLength(DOWNLOAD_JOB);
  // No more workers than queued jobs: 8 threads asked for and 3 jobs give 3. The lower number is
  // stored in the preference and stays there.
  const uint64_t threads = std::min<uint64_t>(settings.preference.threadCount,
                                              static_cast<uint64_t>(jobs));
  settings.preference.threadCount = threads;
  globalData_.resetConnectionStats(static_cast<int32_t>(threads));
  EngineLog(10, kTag, "Number of downloader threads are %d", static_cast<int>(threads));
  globalData_.notify(kInterceptDownloadStarted, nullptr, 0);

  if (!workers_.createWorkers(static_cast<int32_t>(threads))) {
    EngineLog(10, kTag, "%s", "failed to init thread pool");
    stopDownload(false);
    return -1;
  }
  if (monitorThread_.joinable()) {
    EngineLog(10, kTag, "%s",
              "FileDownloadManager::runThisThread thread is already running. Closing it first");
    monitorThread_.join();
  }
  deadConnections_.store(0);
  adaptiveSteps_.store(0);
  // Cleared before the monitor exists, so that a stop request from an earlier run cannot end this
  // one at once.
  stopRequested_.store(false);
  // Set with no monitor running: the one before has been joined above.
  startTime_ = std::chrono::steady_clock::now();
  setState(kRunning);
  EngineLog(10, kTag, "%s", "starting the mac thread");
  // Set here and not in the new thread: a pause that came before the thread first ran would
  // otherwise see no monitor and stop waiting for it.
  monitorRunning_.store(true);
  try {
    monitorThread_ = std::thread([this] {
      DownloadMonitor monitor(*this);
      monitor.run();
      {
        // Changed under stopLock_, because pause waits on this flag and could otherwise miss the
        // change.
        std::lock_guard<std::mutex> hold(stopLock_);
        monitorRunning_.store(false);
      }
      stopSignal_.notify_all();
    });
  } catch (const std::system_error& error) {
    // Taken back because no thread was made and nothing else would clear it.
    monitorRunning_.store(false);
    EngineLog(50, kTag, "failed to create the file download thread. Fatal Error. %d",
              error.code().value());
    stopDownload(false);
    return -1;
  }
  return 0;
}

// Cuts the range into whole segments and a shorter last one, and queues a job for each. For 1050
// bytes in segments of 100, whole is 10 and rest is 50: 11 jobs, the last from first + 1000.
// segmentSize must not be 0 when the division is reached.
int32_t FileDownloadManager::planFreshSegments() {
  DownloadSettings& settings = globalData_.settings();
  SegmentPool& pool = globalData_.segmentPool();
  const uint64_t total = globalData_.bytesToDownload();
  const uint64_t size = settings.preference.segmentSize;
  const uint64_t first = globalData_.downloadStartAddress();
  const bool tailFirst = settings.preference.downloadTailFirst;

  // Without a total, or with a single stream, there is nothing to cut: one segment with the range
  // 0, 0, 0 stands for the whole download.
  if (total == 0 || settings.singleStream) {
    pool.resize(1);
    Segment* segment = pool.createAndGetSegmentFromPool(0);
    if (segment == nullptr) {
      EngineLog(50, kTag, "%s", "failed to create a new segment");
      return -2;
    }
    segment->setRange(0, 0, 0);
    if (!globalData_.createAndAddDownloadingJob(segment, 0, 0, false)) {
      pool.freeSegmentInPool(0);
      return -2;
    }
    EngineLog(10, kTag, "number of segments created %d", 1);
    globalData_.setOutstandingSegments(1);
    return 0;
  }

  EngineLog(10, kTag, "Segment Size for current session is %d", static_cast<int>(size));
  const uint64_t whole = total / size;
  const uint64_t rest = total - whole * size;
  // One slot more than the whole segments, for the rest; it stays unused when the division leaves
  // none.
  if (!pool.resize(whole + 1)) return -2;
  int32_t result = 0;
  uint64_t queued = 0;
  for (uint64_t i = 0; i < whole; ++i) {
    Segment* segment = pool.createAndGetSegmentFromPool(i);
    if (segment == nullptr) {
      EngineLog(50, kTag, "%s", "failed to create a new segment");
      return -2;
    }
    segment->setRange(first + i * size, size, i);
    // Of 20 whole segments those from 15 on go to the front, since 15 + 5 >= 20. It is written as
    // a sum because whole - 5 would wrap when there are fewer than 5.
    const bool front = tailFirst && i + kTailSegments >= whole;
    if (globalData_.createAndAddDownloadingJob(segment, static_cast<int32_t>(i), 0, front)) {
      ++queued;
    } else {
      pool.freeSegmentInPool(i);
      // The loop goes on, but the nonzero result makes runThisThread give up the plan.
      result = -2;
    }
  }
  if (rest != 0) {
    Segment* segment = pool.createAndGetSegmentFromPool(whole);
    if (segment == nullptr) {
      EngineLog(50, kTag, "%s", "failed to create the last segment");
      return -2;
    }
    segment->setRange(first + whole * size, rest, whole);
    if (globalData_.createAndAddDownloadingJob(segment, static_cast<int32_t>(whole), 0,
                                               tailFirst)) {
      ++queued;
    } else {
      pool.freeSegmentInPool(whole);
      result = -2;
    }
  }
  EngineLog(10, kTag, "number of segments created %d", static_cast<int>(queued));
  // Counts the jobs that were queued, not the segments that were planned.
  globalData_.setOutstandingSegments(queued);
  return result;
}

// Lets the client judge a segment that the resume file calls complete. Without an in-memory
// intercept there is no one to ask and the counter is believed. Otherwise the bytes are read back
// from disk and handed over, and a nonzero answer rejects them.
bool FileDownloadManager::completeSegmentStillValid(Segment* segment, uint64_t fileOffset) {
  if (!globalData_.hasIntercept(kInterceptSegmentInMemory)) return true;
  if (!segment->allocateBuffer()) return false;
  // A short read makes the segment invalid, so one that the file does not fully hold is downloaded
  // again.
  size_t got = 0;
  if (!globalData_.outputFile().readAt(fileOffset, segment->buffer(),
                                       static_cast<uint32_t>(segment->size()), &got) ||
      got != segment->size()) {
    return false;
  }
  SegmentNotice notice{segment->size(), segment->index(), segment->buffer()};
  if (globalData_.notify(kInterceptSegmentInMemory, &notice, sizeof(notice)) != 0) return false;
  // Accepted bytes on disk are announced as written ones are.
  return globalData_.notify(kInterceptSegmentWritten, &notice, sizeof(notice)) == 0;
}

// Sorts segments by their stored counters: full ones become progress, partial ones get their bytes
// back from disk and a job for the remainder, and untouched ones get a job from the first byte.
// With segments of 100 and counters 100, 40 and 0, two jobs are queued, the first of them starting
// after 40 bytes.
int32_t FileDownloadManager::planFromResumeFile() {
  SegmentPool& pool = globalData_.segmentPool();
  ZAMDFileManager& resumeFile = globalData_.resumeFile();
  const DownloadSettings& settings = globalData_.settings();
  const uint64_t total = globalData_.bytesToDownload();
  const uint64_t size = settings.preference.segmentSize;
  const uint64_t first = globalData_.downloadStartAddress();
  const uint64_t whole = total / size;
  const uint64_t rest = total - whole * size;
  if (!pool.resize(whole + 1)) return -2;
  EngineLog(10, kTag, "num of jobs to be created is %d", static_cast<int>(whole));

  int32_t result = 0;
  uint64_t queued = 0;
  const uint64_t count = rest != 0 ? whole + 1 : whole;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = i < whole ? size : rest;
    Segment* segment = pool.createAndGetSegmentFromPool(i);
    if (segment == nullptr) {
      EngineLog(50, kTag, "%s",
                i < whole ? "failed to create a new segment" : "failed to create the last segment");
      return -2;
    }
    // The range counts from first, but the output file starts at 0. With first 5000 and size 100,
    // segment 2 has the range start 5200 and lies at 200 in the file, hence i * size in the reads.
    segment->setRange(first + i * size, length, i);
    // Starts at 0, so a counter that the read leaves untouched means a full download of the
    // segment.
    uint64_t counter = 0;
    resumeFile.readSegmentCounter(i, counter);
    // A counter past its own segment is damage: the segment is fetched again.
    if (counter > length) counter = 0;
    if (counter == length && completeSegmentStillValid(segment, i * size)) {
      EngineLog(10, kTag, "already downloaded bytes for segment %d is %d", static_cast<int>(i),
                static_cast<int>(counter));
      globalData_.addProgressBytes(counter);
      // No job will own this segment, so its slot is given back here.
      pool.freeSegmentInPool(i);
      continue;
    }
    if (counter == length) {
      // Rejected on disk: downloaded again from its first byte.
      segment->release();
      // The stored counter goes back to 0 too, or a run ended early would leave the rejected
      // segment marked as complete.
      resumeFile.writeSegmentCounter(i, 0);
      counter = 0;
    }
    if (counter > 0) {
      EngineLog(10, kTag, "partially downloaded bytes for segment %d is %d", static_cast<int>(i),
                static_cast<int>(counter));
      segment->setDownloaded(counter);
      size_t got = 0;
      // The buffer must hold the earlier bytes before the job adds the remainder. If they cannot
      // all be read, -2 makes runThisThread plan afresh.
      if (!segment->allocateBuffer() ||
          !globalData_.outputFile().readAt(i * size, segment->buffer(),
                                           static_cast<uint32_t>(counter), &got) ||
          got != counter) {
        return -2;
      }
    }
    if (globalData_.createAndAddDownloadingJob(segment, static_cast<int32_t>(i), counter, false)) {
      ++queued;
    } else {
      pool.freeSegmentInPool(i);
      result = -2;
    }
  }
  // One notice covers all the bytes counted in the loop.
  notifyProgress();
  EngineLog(10, kTag, "number of jobs created when resuming from disk  are %d",
            static_cast<int>(queued));
  globalData_.setOutstandingSegments(queued);
  return result;
}

int32_t FileDownloadManager::pause() {
  {
    EngineLock hold(managerLock_);
    if (!initialized_) return -4;
    if (state_.load() != kRunning) {
      EngineLog(10, kTag, "%s", "DLE is not running. so, cannot pause it now");
      return 10;
    }
    storeState(kPauseRequested);
    // Workers are paused before the serializer, and both after the state has changed.
    workers_.pauseAll();
    if (serializer_) serializer_->pause();
    // The monitor pausing on an error, or a client called from the monitor: nothing else reads
    // the settings meanwhile.
    if (monitorThread_.get_id() == std::this_thread::get_id()) {
      setState(kPaused);
      globalData_.resetProgressIfSingleStream();
      return 0;
    }
  }
  // The monitor reads the settings between its looks at the state: until it has seen the
  // request, a preference applied while paused could change them under it. Awaited without the
  // manager lock, which the monitor's step may need; a back-off wait ends for it.
  {
    std::unique_lock<std::mutex> hold(stopLock_);
    // Any state other than kPauseRequested ends the wait, so a stop or a finished run also lets
    // the caller go.
    stopSignal_.wait(hold, [this] {
      return state_.load() != kPauseRequested || !monitorRunning_.load();
    });
  }
  EngineLock hold(managerLock_);
  if (state_.load() == kPauseRequested) setState(kPaused);  // the monitor had ended
  // managerLock_ was free during the wait, so the run may have stopped or ended; 10 then says that
  // no pause was reached.
  if (state_.load() != kPaused) return 10;
  globalData_.resetProgressIfSingleStream();
  return 0;
}

int32_t FileDownloadManager::resume() {
  if (!initialized_) return -4;
  const int32_t current = state_.load();
  if (current != kPaused && current != kPauseRequested) {
    EngineLog(10, kTag, "%s", "dle is not paused. So, no need to resume");
    return 0;
  }
  EngineLock hold(managerLock_);
  // Replaced only while every connection is paused: nothing reads the old one any more.
  globalData_.renewProxyManager();
  const std::string previous = globalData_.responseHeaders()["ETag"];
  // Without a tag from the earlier answer there is nothing to compare, and the download goes on
  // unchecked.
  if (!previous.empty()) {
    std::string current_etag;
    // The state is not changed on this path, so resume can be called again after a failed request.
    if (!fetchETAGValueFromServer(current_etag)) return -2;
    // Segments from two contents of the file must not be mixed. The workers are not resumed, and
    // the caller gets -999.
    if (current_etag != previous) {
      EngineLog(10, kTag,
                "The new ETAG (%s) is different from the previous ETAG value (%s). So, the "
                "current download is invalid.",
                current_etag.c_str(), previous.c_str());
      DownloadErrorStatus status = globalData_.copyStatus();
      status.code = ERROR_BITS_SWAPPED_ON_SERVER;
      status.action = 4;
      status.message =
          "The file has changed on the server. Please close this workflow and try again.";
      globalData_.replaceStatus(status);
      return -999;
    }
  }
  setState(kRunning);
  workers_.resumeActive();
  if (serializer_) serializer_->resume();
  return 0;
}

// Asks over a connection of its own and, once init has succeeded, closes it on each way out. etag
// is filled only when the result is true or the answer was read; a refused answer empties it
// again.
bool FileDownloadManager::fetchETAGValueFromServer(std::string& etag) {
  const DownloadSettings& settings = globalData_.settings();
  HttpCommunicator communicator;
  if (!communicator.init(&globalData_.proxyManagerSlot(), &globalData_.settings())) {
    EngineLog(10, kTag, "%s",
              "fetchETAGValueFromServer: failed to init the http downloader to get the ETAG "
              "value");
    globalData_.handleErrorIntoStatus(communicator.getLastError());
    return false;
  }
  const std::string& path = settings.headPath.empty() ? settings.path : settings.headPath;
  if (!communicator.createAndSendRequest(path)) {
    EngineLog(10, kTag, "%s",
              "fetchETAGValueFromServer: failed to create and send the new request to get the "
              "ETAG value");
    globalData_.handleErrorIntoStatus(communicator.getLastError());
    communicator.close();
    return false;
  }
  // The header and the status are read before close, while the answer is still at hand.
  communicator.getResponseHeaderValue("ETag", etag);
  const int32_t status = communicator.statusCode();
  communicator.close();
  // Only the file's own answer tells its tag; an error answer tells nothing about it.
  if (etag.empty() || status < 200 || status > 299) {
    EngineLog(10, kTag, "%s",
              "fetchETAGValueFromServer: failed to get the ETAG value from the head request");
    globalData_.handleErrorIntoStatus(communicator.getLastError());
    etag.clear();
    return false;
  }
  return true;
}

// Ends the workers first, so that none hands over a segment after the serializer has stopped, and
// closes the global data last, because the serializer works on it. A serializer that will not stop
// is logged and the shutdown goes on.
int32_t FileDownloadManager::stopWorkers() {
  if (!initialized_) return -4;
  storeState(kStopping);
  workers_.destroyAll();
  if (serializer_) {
    if (!serializer_->stop()) {
      EngineLog(10, kTag, "%s", "Failed to terminate the file serializer thread.");
    }
    EngineLog(10, kTag, "%s", "waiting to terminate file serializer job");
    serializer_->close();
  }
  int32_t result = 0;
  if (!globalData_.close()) {
    EngineLog(50, kTag, "%s", "failed to close the download global data");
    result = -2;
  }
  setState(kIdle);
  return result;
}

int32_t FileDownloadManager::stop() {
  std::thread monitor;
  bool wasRunning = false;
  {
    EngineLock hold(managerLock_);
    // Makes a stop before init, or a second stop, succeed without doing anything.
    if (!initialized_) return 0;
    {
      std::lock_guard<std::mutex> wake(stopLock_);
      // Set under stopLock_, so that a monitor about to sleep in waitUnlessStopped cannot miss the
      // request.
      stopRequested_.store(true);
    }
    stopSignal_.notify_all();
    const int32_t current = state_.load();
    // In the states listed the run has not begun, has ended or is being stopped, so stopWorkers is
    // skipped; stopDownload still releases what is left.
    wasRunning = current != kDone && current != kIdle && current != kStopping &&
                 current != kPublishFailed && current != kFailed;
    // The monitor leaves its loop and drops what it was about to do once it sees this.
    if (wasRunning) storeState(kStopping);
    // Moving the thread out leaves monitorThread_ empty, so the join inside stopDownload finds
    // nothing to wait for.
    monitor = std::move(monitorThread_);
  }
  // The monitor may need the manager lock to finish a step: it is not held while waiting.
  if (monitor.joinable()) monitor.join();
  EngineLock hold(managerLock_);
  stopDownload(wasRunning);
  return 0;
}

// The caller must hold managerLock_. After stopWorkers the workers, the serializer and the global
// data are closed a second time here, so those calls must bear being repeated.
void FileDownloadManager::stopDownload(bool workersRunning) {
  if (!initialized_) return;
  if (workersRunning) {
    EngineLog(10, kTag, "%s", "download is not complete and hence stopping the download now");
    stopWorkers();
  }
  workers_.destroyAll();
  if (serializer_) {
    serializer_->close();
    serializer_.reset();
  }
  if (monitorThread_.joinable()) monitorThread_.join();
  globalData_.close();
  setState(kIdle);
  // From here the object needs init again, and a further call returns at the top.
  initialized_ = false;
}

int32_t FileDownloadManager::getStatus(DownloadErrorStatus& status) {
  status = globalData_.copyStatus();
  return 0;
}

}  // namespace dle
