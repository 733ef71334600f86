/*
 * Drives one download from start to published file on a single thread. The loop in run wakes the
 * worker threads, then uses a tick counter to spread notices, error handling, the watchdog and the
 * adaptive step over a cycle of 100 passes. Once no segment is outstanding, the workers are
 * stopped and the temporary file is renamed, or unzipped, to its final name. Settings, status and
 * connection counters live in the manager's DownloadGlobalData, which the workers share;
 * managerLock_ is taken around stopping or resuming them. An error that ends the download sets
 * stopFlag_, which ends the loop.
 */
#include "DownloadMonitor.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "AdaptiveStep.h"
#include "DownloadErrorCodes.h"
#include "EngineFileUtils.h"
#include "EngineLog.h"
#include "FileDownloadManager.h"
#include "FileErrors.h"
#include "HTTPLogRedaction.h"
#include "platform/UniqueFd.h"

namespace dle {

namespace {
constexpr const char* kTag = "DownloadMonitor";
// With 100 ticks to a cycle, one cycle takes at least a second; work done within a pass makes it
// longer.
constexpr int kTickMs = 10;
// Added to the normal tick, so a paused pass takes about 110 ms.
constexpr int kPausedExtraMs = 100;
// Counts the attempts after the first one, so a rename is tried at most six times.
constexpr int kPublishRetries = 5;
constexpr size_t kInflateChunk = 256 * 1024;

void SleepMs(uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Inflates a gzip file into a new file: written beside the target under a name of its own and
// moved to the target without replacing anything. On failure nothing is left behind; code is the
// error number of a failed file operation, 0 when the data did not decode.
bool InflateFile(const std::string& source, const std::string& target, int64_t& code) {
  // Cleared first because zero carries a meaning: a failure that leaves it at 0 is reported by the
  // caller as undecodable data, not as a disk error.
  code = 0;
  int openError = 0;
  platform::UniqueFd in(openOwnRegularFile(source, O_RDONLY, openError));
  if (!in.valid()) {
    code = openError;
    return false;
  }
  // Lies in the target's own directory, so the final move stays within one file system.
  const std::string partial = target + ".inflating";
  // A killed run's partial file goes; anything else there makes the exclusive open fail.
  removeOwnLeftover(partial);
  platform::UniqueFd out(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    code = errno;
    return false;
  }
  z_stream stream{};
  // 16 + MAX_WBITS: gzip framing only; several members follow each other as gunzip reads them.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    // The cleanup gets a variable of its own so that it can't overwrite the error in code, which
    // the caller still has to map.
    int64_t ignored = 0;
    deleteFile(partial, ignored);
    return false;
  }
  std::vector<unsigned char> input(kInflateChunk);
  std::vector<unsigned char> output(kInflateChunk);
  bool ok = true;
  // True while the input read so far ends exactly at the end of a gzip member. An empty file never
  // sets it and therefore fails after the loop.
  bool ended = false;
  for (;;) {
    const ssize_t got = ::read(in.get(), input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      code = errno;
      ok = false;
      break;
    }
    if (got == 0) break;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    // One input block can expand to far more than one output block, so inflate is called again
    // until the block is used up.
    while (ok && stream.avail_in > 0) {
      // The reset waits until more input is there. With two members the flag goes true, false,
      // true and the file is accepted; if the second one is cut short it stays false. Trailing
      // bytes that are not a gzip member make the decoding fail.
      if (ended) {
        // Another gzip member follows.
        if (inflateReset(&stream) != Z_OK) ok = false;
        ended = false;
      }
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible with these buffers, so it does not
      // count as bad data.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      const size_t produced = output.size() - stream.avail_out;
      size_t written = 0;
      // A write may take fewer bytes than asked, so the rest is offered again from the offset
      // reached.
      while (written < produced) {
        const ssize_t put = ::write(out.get(), output.data() + written, produced - written);
        if (put < 0) {
          if (errno == EINTR) continue;
          code = errno;
          // The break leaves just the write loop; the cleared flag then ends the two loops around
          // it.
          ok = false;
          break;
        }
        written += static_cast<size_t>(put);
      }
      if (result == Z_STREAM_END) ended = true;
      // Without progress the same call would repeat forever, so control goes back to reading.
      if (result == Z_BUF_ERROR && produced == 0) break;
    }
    if (!ok) break;
  }
  // Data that stops inside a member did not decode.
  if (ok && !ended) ok = false;
  inflateEnd(&stream);
  // The data is flushed to disk before the move, so that the final name is not given to contents
  // that could still be lost in a crash.
  if (ok && ::fsync(out.get()) != 0) {
    code = errno;
    ok = false;
  }
  // Close runs even after a failure, but its error is stored only if nothing failed before, which
  // keeps the first cause.
  if (!out.Close() && ok) {
    code = errno;
    ok = false;
  }
  // The target is the first argument and the source the second.
  if (ok && !renameFile(target, partial, code)) ok = false;
  if (!ok) {
    int64_t ignored = 0;
    deleteFile(partial, ignored);
  }
  return ok;
}
}  // namespace

// The controller is given this object as its view of the download: it reads counters and adds or
// removes connections through the IAdaptiveTarget overrides at the end of the class.
DownloadMonitor::DownloadMonitor(FileDownloadManager& manager)
    : manager_(manager), controller_(this) {}

bool DownloadMonitor::stopAsked() const { return manager_.stopRequested_.load(); }

// Sends a copy, since the notification takes a writable pointer and the caller's status must stay
// as it is.
void DownloadMonitor::notifyStatus(const DownloadErrorStatus& status) {
  DownloadErrorStatus copy = status;
  manager_.globalData_.notify(kInterceptStatus, &copy, sizeof(copy));
}

// Activates workers, then loops until the manager is stopping or idle, the download is completed,
// or an error has set stopFlag_.
void DownloadMonitor::run() {
  DownloadGlobalData& data = manager_.globalData_;
  const DownloadSettings& settings = data.settings();
  WorkerThreadManager& workers = manager_.workers_;
  AdaptiveStep adaptive(controller_, *this, settings.adaptiveConnectionCount);

  if (settings.adaptiveConnectionCount) {
    // Starts with half the threads, rounded up: 12 threads give six activations (index 0, 2, 4, 6,
    // 8, 10), 5 threads give three. The adaptive step can add more later.
    for (int32_t index = 0; index < workers.getThreadCount(); index += 2) {
      workers.activateNextThread();
    }
  } else {
    workers.activateAll();
  }
  if (manager_.state() == FileDownloadManager::kIdle) return;

  int tick = 0;
  bool finished = false;
  while (manager_.state() != FileDownloadManager::kStopping && !finished) {
    // Runs from 0 to 99 and wraps; the first pass has tick 1. The tasks below sit on different
    // ticks, which spreads their work over the cycle.
    tick = tick == 99 ? 0 : tick + 1;
    SleepMs(kTickMs);
    // Due at ticks 0, 20, 40, 60 and 80, so about every 200 ms.
    if (tick % 20 == 0 && manager_.initialized_) manager_.notifyProgress();
    if (tick == 10) reportStatistics();
    manager_.acknowledgePause();
    // Placed after the notices, so a paused download still reports progress and statistics, while
    // error dispatch, the watchdog and completion are skipped.
    if (manager_.state() == FileDownloadManager::kPaused) {
      SleepMs(kPausedExtraMs);
      continue;
    }
    if (data.outstandingSegments() != 0) {
      if (tick == 0 || tick == 50) dispatchErrors();
      if (tick == 20 && !stopFlag_) watchdog();
      // A fatal error handled a few lines above sets stopFlag_ within the same pass, and then the
      // connection count must not be touched any more.
      if (!settings.singleStream && !stopFlag_) {
        const bool newSchedule = settings.preference.useNewAdaptiveAlgorithm;
        // The new schedule steps three times a cycle, the other one once.
        if ((newSchedule && (tick == 33 || tick == 66 || tick == 99)) ||
            (!newSchedule && tick == 50)) {
          manager_.adaptiveSteps_.fetch_add(1);
          adaptive.run();
        }
      }
      finished = stopFlag_;
    } else if (!stopAsked()) {
      completeDownload();
      finished = true;
    }
    if (manager_.state() == FileDownloadManager::kIdle) break;
  }
}

// Finishes a download whose segments are all written. The last progress and statistics go out
// first, then the workers are stopped, and only then is the file moved or unzipped, so no worker
// is still busy with it.
void DownloadMonitor::completeDownload() {
  DownloadGlobalData& data = manager_.globalData_;
  if (manager_.initialized_) manager_.notifyProgress();
  reportStatistics();
  // A leftover metadata file is just logged; it does not keep the finished download from being
  // published.
  if (!data.resumeFile().deleteMetaFile()) {
    EngineLog(10, kTag, "%s",
              "[WARN]: Failed to delete the zamd file. May be due to some unclosed handle.");
  }
  stopFlag_ = true;
  {
    // The lock covers stopping the workers and is released before publishing, which may wait
    // between attempts.
    EngineLock hold(manager_.managerLock_);
    manager_.stopWorkers();
  }

  const DownloadSettings& settings = data.settings();
  auto encoding = data.responseHeaders().find("Content-Encoding");
  // Content codings are case-insensitive tokens: "GZIP" is gzip too.
  const bool gzip = settings.singleStream && encoding != data.responseHeaders().end() &&
                    strcasecmp(encoding->second.c_str(), "gzip") == 0;
  bool published = false;
  if (gzip) {
    EngineLog(10, kTag, "%s", "gzip encoding received in respose header. Going to unzip...");
    // Has no retry loop, because publishByGunzip deletes its source whether it succeeds or fails.
    published = publishByGunzip();
  } else {
    EngineLog(10, kTag, "%s", "No encoding received in respose header. Going to rename...");
    published = publishByRename();
    for (int attempt = 0; !published && attempt < kPublishRetries && !stopAsked(); ++attempt) {
      // Clears the failed attempt's error, so a later success leaves no stale status and a final
      // failure shows the last cause.
      data.replaceStatus(DownloadErrorStatus());
      manager_.waitUnlessStopped(CurrentEngineTimings().publishRetryMs);
      EngineLog(10, kTag, "Renaming the file failed... retrying attempt: (%d)", attempt);
      published = publishByRename();
    }
  }

  if (published) {
    // The file keeps its temporary name when the tail came first: the client gets the real one.
    std::string path = settings.targetFolder +
                       (settings.preference.downloadTailFirst ? settings.tempFileName
                                                              : settings.fileName);
    // The size leaves out the terminating zero, and the pointer refers to a local string that is
    // gone once this method returns.
    data.notify(kInterceptFilePublished, &path[0], path.size());
    data.setProgressState(FileDownloadManager::kDone);
    manager_.storeState(FileDownloadManager::kDone);
    EngineLog(30, kTag, "File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
              quenta::RedactURLForLog(settings.serverFullPath).c_str(),
              static_cast<unsigned long long>(data.progressBytes()),
              manager_.millisecondsSinceStart());
    if (manager_.initialized_) manager_.notifyProgress();
    return;
  }
  EngineLog(50, kTag, "%s",
            "An error has occurred while renaming the temporary named downloaded file.");
  data.setProgressState(FileDownloadManager::kPublishFailed);
  // The status was filled in by the publishing method that failed, so the client learns the actual
  // cause.
  notifyStatus(data.copyStatus());
  manager_.storeState(FileDownloadManager::kPublishFailed);
  if (manager_.initialized_) manager_.notifyProgress();
}

// Starts from the current status, so fields not set here keep their values.
void DownloadMonitor::refuseExistingTarget(const char* message) {
  DownloadGlobalData& data = manager_.globalData_;
  DownloadErrorStatus status = data.copyStatus();
  status.code = ERROR_RENAME_FAILED;
  status.action = ErrorAction::kPauseAndReport;
  status.userRetryable = true;
  status.message = message;
  data.replaceStatus(status);
}

bool DownloadMonitor::publishByRename() {
  DownloadGlobalData& data = manager_.globalData_;
  const DownloadSettings& settings = data.settings();
  const std::string source = settings.targetFolder + settings.tempFileName;
  const std::string target = settings.targetFolder + settings.fileName;
  // This check comes before the tail-first exit, so an existing target is refused in that mode
  // too, although nothing would be moved.
  if (fileExists(target)) {
    refuseExistingTarget(
        "Failed to rename the file as there is already another file with that name present");
    return false;
  }
  // Success without a move: the file stays under its temporary name, and completeDownload reports
  // that name.
  if (settings.preference.downloadTailFirst) return true;
  // Never over a file that appeared meanwhile: the move refuses to replace.
  int64_t code = 0;
  if (renameFile(target, source, code)) return true;
  EngineLog(50, kTag, "Failed to rename file %s to %s with error code %lu.", source.c_str(),
            target.c_str(), static_cast<unsigned long>(code));
  DownloadErrorStatus status = data.copyStatus();
  mapFileError(code, status, source);
  data.replaceStatus(status);
  return false;
}

// Unzips the temporary file to the final name. The compressed source is deleted on each way out,
// so after a failure the data has to be downloaded again.
bool DownloadMonitor::publishByGunzip() {
  DownloadGlobalData& data = manager_.globalData_;
  const DownloadSettings& settings = data.settings();
  const std::string source = settings.targetFolder + settings.tempFileName;
  const std::string target = settings.targetFolder + settings.fileName;
  int64_t ignored = 0;
  if (fileExists(target)) {
    refuseExistingTarget(
        "Failed to unzip the file as there is already another file with that name present");
    deleteFile(source, ignored);
    return false;
  }
  int64_t code = 0;
  const bool decoded = InflateFile(source, target, code);
  if (decoded) {
    EngineLog(10, kTag, "%s", "successfully unzipped the gzip response");
  } else {
    EngineLog(50, kTag, "%s", "Failed in Unzipping the gzipped http response");
    DownloadErrorStatus status = data.copyStatus();
    // A nonzero code comes from a failed file operation; zero means the bytes themselves did not
    // decode.
    if (code != 0) {
      // The disk, not the data: a full disk is -30 like every other write.
      mapFileError(code, status, target);
    } else {
      status.code = ERROR_DOWNLOAD_FILE_INVALID;
      status.extendedCode = 0;
      status.userRetryable = true;
      status.message = "The downloaded data could not be decoded as gzip";
    }
    data.replaceStatus(status);
  }
  deleteFile(source, ignored);
  return decoded;
}

// Takes one error from those the jobs recorded and carries out its action. It runs on the
// monitor's thread, at ticks 0 and 50, while segments are outstanding.
void DownloadMonitor::dispatchErrors() {
  DownloadGlobalData& data = manager_.globalData_;
  DownloadErrorStatus dispatched;
  int32_t kind = 0;
  const int32_t action = data.dispatchLowestErrors(dispatched, kind);
  if (action == ErrorAction::kNoError) return;
  // A stop asked meanwhile wins over whatever the errors would start.
  if (stopAsked()) return;
  // A single stream that goes on starts its count again itself, once the writes of the attempt
  // before are done; reset here, the count could lose what the new attempt already wrote.
  if (action == ErrorAction::kPauseAndReport || action == ErrorAction::kFatal)
    data.resetProgressIfSingleStream();
  switch (action) {
    case ErrorAction::kPauseAndReport:
      manager_.pause();
      data.dropRecordedErrors(kind);
      // Set after the pause, so that the status holds the same error the client is notified of.
      data.replaceStatus(dispatched);
      notifyStatus(dispatched);
      break;
    // Just logged: this method has not paused the workers, so there is nothing to wake.
    case ErrorAction::kRetry:
      EngineLog(30, kTag, "some intermittent error. Retrying now. Error code is %d and error type is %d",
                static_cast<int>(dispatched.extendedCode), dispatched.code);
      break;
    case ErrorAction::kFatal: {
      {
        // The inner scope releases the lock before the server is asked for the tag, so it is not
        // held during a network request, and it can be taken again further down.
        EngineLock hold(manager_.managerLock_);
        manager_.stopWorkers();
      }
      if (!data.singleStreamRequested()) {
        // Copied before the request, so the comparison does not depend on what fetching does to
        // the headers.
        const std::string previous = data.responseHeaders()["ETag"];
        std::string current;
        // Only a tag that was fetched and differs proves the file changed; a failed fetch
        // keeps the files and the error that ended the download.
        const DownloadErrorStatus before = data.copyStatus();
        const bool fetched = manager_.fetchETAGValueFromServer(current);
        data.replaceStatus(before);
        if (fetched && current != previous) {
          // Control continues below this block: the rewritten error becomes the final status, and
          // the idle state stored here is replaced by kFailed.
          EngineLock hold(manager_.managerLock_);
          data.cleanup();
          manager_.storeState(FileDownloadManager::kIdle);
          dispatched.code = ERROR_BITS_SWAPPED_ON_SERVER;
          dispatched.action = 4;
          dispatched.userRetryable = false;
          dispatched.message = "Bits have changed on the server. All files should be downloaded again now";
        }
      }
      EngineLog(10, kTag, "Fatal error has occurred. Error code is %d and error type is %d",
                static_cast<int>(dispatched.extendedCode), dispatched.code);
      data.setProgressState(FileDownloadManager::kFailed);
      data.replaceStatus(dispatched);
      notifyStatus(dispatched);
      manager_.storeState(FileDownloadManager::kFailed);
      // Makes the loop in run finish in this same pass, without another watchdog or adaptive step.
      stopFlag_ = true;
      break;
    }
    // The wait is in units scaled by backoffMsPerSecond: at 1000, a wait of 5 lasts 5000 ms. It
    // blocks the monitor's thread, so no progress notices or watchdog checks happen meanwhile.
    case ErrorAction::kRetryAfterWait:
      // Cut short by a stop or a pause: the workers stay as they are (a resume wakes them).
      if (manager_.waitUnlessStopped(static_cast<uint64_t>(dispatched.wait) *
                                     CurrentEngineTimings().backoffMsPerSecond)) {
        return;
      }
      {
        // A pause that came as the wait ran out has paused the workers under this lock: they
        // stay paused.
        EngineLock hold(manager_.managerLock_);
        if (manager_.state() != FileDownloadManager::kRunning) return;
        EngineLog(30, kTag,
                  "some intermittent error. Retrying now (after wait). Error code is %d and error "
                  "type is %d",
                  static_cast<int>(dispatched.extendedCode), dispatched.code);
        manager_.workers_.resumeActive();
      }
      break;
    default:
      break;
  }
}

// Cancels jobs on connections that have gone silent, and records an error when too many do so
// without a live one in between.
void DownloadMonitor::watchdog() {
  DownloadGlobalData& data = manager_.globalData_;
  if (data.settings().singleStream) return;
  const EngineTimings& timings = CurrentEngineTimings();
  const uint64_t now = SteadyClockMillis();
  const int32_t connections = data.connectionCount();
  for (int32_t index = 0; index < connections; ++index) {
    const ConnectionStats stats = data.connectionStats(index);
    if (!stats.active) continue;
    // Before the first byte lastData is 0, so the silence is measured from the start of the
    // connection.
    const uint64_t reference = stats.lastData != 0 ? stats.lastData : stats.connectStart;
    // A worker can stamp its data after now was read. With now at 1000 and a stamp of 1003 the
    // unsigned difference would wrap to a huge number and cancel a live connection, so it counts
    // as 0.
    const uint64_t silent = now > reference ? now - reference : 0;
    if (silent > timings.watchdogSilenceMs) {
      EngineLog(30, kTag,
                "Canceling the job for thread %d. The thread seems to be hanged since no activity "
                "for the last %ld seconds. time reported is %ld",
                index, static_cast<long>(silent / 1000), static_cast<long>(stats.lastData));
      manager_.workers_.terminateJobOfThread(index);
      manager_.deadConnections_.fetch_add(1);
    } else if (stats.lastData != 0) {
      // One connection with recent data clears the count, so just the silent ones met after it add
      // up, also across passes. A connection still waiting for its first byte leaves the count
      // unchanged.
      manager_.deadConnections_.store(0);
    }
  }
  // The limit itself is still accepted: with a limit of 10, the count must reach 11.
  if (manager_.deadConnections_.load() > timings.deadConnectionLimit) {
    EngineLog(30, kTag, "dead connections count reached maximum limit of %d",
              timings.deadConnectionLimit);
    DownloadError error;
    error.kind = ErrorKind::kServerUnresponsive;
    error.extendedCode = 503;
    error.message =
        "Dead connections maximum limit reached. Either the server is not responding or the "
        "network bandwidth is too low. Try after some time.";
    // Recorded like an error from a job, so it is handled by dispatchErrors on a later tick. The
    // count then restarts, or the next pass would record the same error again.
    data.recordError(error);
    manager_.deadConnections_.store(0);
  }
}

void DownloadMonitor::reportStatistics() {
  DownloadGlobalData& data = manager_.globalData_;
  WorkerThreadManager& workers = manager_.workers_;
  // The notices are locals, so the pointers handed to notify are good only during the call.
  QueuesNotice queues{data.getQueueLength(SERIALIZATION_JOB), workers.getActiveThreadCount(),
                      data.getQueueLength(DOWNLOAD_JOB)};
  data.notify(kInterceptQueues, &queues, sizeof(queues));
  const int32_t connections = data.connectionCount();
  for (int32_t index = 0; index < connections; ++index) {
    // One index serves both lookups: worker thread and connection share the same number.
    ConnectionNotice notice{index, workers.threadState(index), data.connectionStats(index).bytes};
    data.notify(kInterceptConnection, &notice, sizeof(notice));
  }
}

// Adds up the counters one connection at a time while workers may be receiving, so the total is
// not an exact snapshot.
uint64_t DownloadMonitor::byteTotal() {
  DownloadGlobalData& data = manager_.globalData_;
  uint64_t total = 0;
  const int32_t connections = data.connectionCount();
  for (int32_t index = 0; index < connections; ++index) total += data.connectionStats(index).bytes;
  return total;
}

int32_t DownloadMonitor::serializerQueueLength() {
  return manager_.globalData_.getQueueLength(SERIALIZATION_JOB);
}

int32_t DownloadMonitor::activeConnections() { return manager_.workers_.getActiveThreadCount(); }

int32_t DownloadMonitor::maxConnections() {
  // The preference holds 64 bits and is narrowed to the 32 bits of the interface.
  return static_cast<int32_t>(manager_.globalData_.settings().preference.threadCount);
}

// The same call that run uses for its first activations, so connections added later start the same
// way.
void DownloadMonitor::addConnection() { manager_.workers_.activateNextThread(); }

void DownloadMonitor::removeConnection() { manager_.workers_.deactivateThread(); }

// Lets the adaptive code reach the client over the same path as the monitor's own notices.
int32_t DownloadMonitor::notify(int32_t kind, void* data, uint64_t size) {
  return manager_.globalData_.notify(kind, data, size);
}

}  // namespace dle
