/*
 * Fetches file bytes over HTTP into segment buffers and queues them for a serializer to write. An
 * execution takes one of two paths: a byte range for a single segment, or the whole file as one
 * stream cut into chunks. Both paths read in a loop, keep count of what is downloaded, pending and
 * handed over, and let the client's intercepts judge a segment before its last part is queued.
 * Once that part is queued the job drops its segment pointer, because the buffer then belongs to
 * the writer. The shared download data carries the queues, recorded errors and outstanding counts,
 * and the job state decides whether an unfinished execution ends as paused, cancelled or to be
 * retried.
 */
#include "DownloadJob.h"

#include <chrono>
#include <thread>

#include "AdaptiveConnectionController.h"
#include "DownloadErrorCodes.h"
#include "DownloadGlobalData.h"
#include "EngineLog.h"
#include "EngineTextUtils.h"
#include "FileDownloadManager.h"
#include "FileErrors.h"
#include "IDleIntercept.h"

namespace dle {

namespace {
constexpr const char* kTag = "DownloadJob";
// A part goes to the serializer once more than this many bytes are pending.
constexpr uint64_t kPartThreshold = 262143;
// A single stream without data for this long has stalled.
constexpr uint64_t kStreamSilenceMs = 60000;
constexpr const char* kWrongLocation =
    "segment's (start Download Address) is greater than file part download preference's (start "
    "Download Address that mean data will be written at wrong location.";

void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

DownloadJob::DownloadJob(int32_t id) : BaseJob(id) {}

DownloadJob::~DownloadJob() = default;

// Bytes before startOffset count as both downloaded and handed over, so nothing is pending and the
// next request begins right after them. The rejection count is left as it is.
bool DownloadJob::initialize(DownloadGlobalData* data, Segment* segment, uint64_t startOffset) {
  if (data == nullptr || segment == nullptr) {
    EngineLog(50, kTag, "%s", "DownloadJob::initialize : invalid parameters");
    return false;
  }
  data_ = data;
  segment_ = segment;
  bytesDownloaded_ = startOffset;
  serializedOffset_ = startOffset;
  pendingBytes_ = 0;
  forcedTermination_.store(false);
  return true;
}

// A pause request is not included, so the waiting methods test for it separately.
bool DownloadJob::stopping() const {
  const int32_t current = state();
  return current == STOP_REQUESTED_STATE || current == STOPPED_STATE;
}

// Besides joining the shared list, the error's kind is kept for execute, which picks the final
// state from it. When several errors are recorded in one execution, the last one counts.
void DownloadJob::recordError(const DownloadError& error) {
  executionErrorKind_ = error.kind;
  data_->recordError(error);
}

void DownloadJob::recordCommunicatorError() { recordError(communicator_.getLastError()); }

// Turns a remote address into a position in the output file, which begins at the first requested
// byte. With a download start of 1000, a segment at 5000 and an offset of 200, the result is 4200.
// A segment before the download start would wrap the unsigned subtraction, so valid becomes false
// and the returned 0 must not be used.
uint64_t DownloadJob::fileOffsetOf(uint64_t segmentStart, uint64_t offsetInSegment,
                                   bool& valid) const {
  const uint64_t first = data_->downloadStartAddress();
  valid = segmentStart >= first;
  return valid ? segmentStart + offsetInSegment - first : 0;
}

bool DownloadJob::waitForSerializer() {
  // With 4 threads the limit is 8: the job goes on at 8 waiting segments and polls every 2 ms from
  // 9 upwards.
  const uint64_t limit = 2 * data_->settings().preference.threadCount;
  while (data_->segmentsAwaitingWrite() > limit) {
    if (stopping() || state() == PAUSE_REQUESTED_STATE) return false;
    SleepMs(2);
  }
  return true;
}

bool DownloadJob::waitForPendingWrites(Segment* segment) {
  for (;;) {
    // The count is read again on each pass, and a zero count wins over a stop or pause that
    // arrives at the same time.
    const uint64_t pending = segment != nullptr ? segment->pendingWrites() : data_->pendingWrites();
    if (pending == 0) return true;
    if (stopping() || state() == PAUSE_REQUESTED_STATE) return false;
    SleepMs(5);
  }
}

// Runs the job once on the given connection and turns the outcome into a job state and a return
// code. A paused or retried job comes back here with the same object, so only the values that
// belong to a single execution are set anew at the top.
int32_t DownloadJob::execute(int32_t threadIndex) {
  setState(RUNNING_STATE);
  forcedTermination_.store(false);
  threadIndex_ = threadIndex;
  executionErrorKind_ = 0;
  // The address of the slot is passed rather than the manager itself, since renewProxyManager puts
  // a new manager into that slot.
  communicator_.init(&data_->proxyManagerSlot(), &data_->settings());
  auto etag = data_->responseHeaders().find("ETag");
  communicator_.setExpectedEntity(
      data_->remoteFileSize(), etag == data_->responseHeaders().end() ? "" : etag->second);

  // In single-stream mode the job's segment is the current chunk, which the serializer may have
  // released: it is not looked at before the stream starts again.
  const bool wholeFile = data_->settings().singleStream || segment_ == nullptr ||
                         segment_->size() == 0;

  // The end address is inclusive: a segment from 1000 to 1999 with 1000 bytes downloaded gives
  // 2000 > 1999. A range request would then start past its own end, so the job skips the network
  // and only validates the segment and queues what has not been handed over.
  if (!wholeFile && segment_->start() + bytesDownloaded_ > segment_->end()) {
    EngineLog(10, kTag, "segment (%d)is already downloaded. marking it complete", id_);
    setState(STOPPED_STATE);
    bool valid = false;
    const uint64_t fileOffset = fileOffsetOf(segment_->start(), serializedOffset_, valid);
    if (!valid) {
      EngineLog(10, kTag, "%s", kWrongLocation);
      EngineLog(10, kTag, "%s", "failed to create a serialization job");
    } else if (validateSegment(segment_)) {
      // If 1000 bytes are downloaded and 600 were already handed over, the last job writes the
      // remaining 400 from buffer offset 600.
      const uint64_t rest = segment_->size() - serializedOffset_;
      Segment* handed = segment_;
      if (data_->createAndAddSerializationJob(handed, id_, serializedOffset_, rest, fileOffset,
                                              true)) {
        segment_ = nullptr;
        data_->addConnectionBytes(threadIndex, pendingBytes_);
        communicator_.close();
        return JOB_FINISHED;
      }
      EngineLog(50, kTag, "%s", "failed to create a serialization job");
    }
    bytesDownloaded_ = 0;
    if (segment_ != nullptr) segment_->clear();
    communicator_.close();
    if (rejections_ > kSegmentRetryLimit) setState(ERROR_STATE);
    return JOB_RETRY;
  }

  data_->markConnectStart(threadIndex);
  bool done = false;
  // Both methods return true without setting done when a stop or pause interrupts them, so true
  // alone does not mean finished. The state read below then tells which of the two it was.
  const bool ok = wholeFile ? downloadAllPendingBytesForWholeFile(done)
                            : downloadAllPendingBytesForOneSegment(done);
  data_->markConnectEnd(threadIndex);

  if (ok && done) {
    setState(COMPLETED_STATE);
    communicator_.close();
    return JOB_FINISHED;
  }
  const int32_t current = state();
  if (current == PAUSE_REQUESTED_STATE) {
    EngineLog(10, kTag, "the download job (%d) is PAUSED", id_);
    setState(STOPPED_STATE);
    communicator_.close();
    return JOB_PAUSED;
  }
  if (current == STOP_REQUESTED_STATE) {
    setState(STOPPED_STATE);
    EngineLog(30, kTag, "the download job (%d) is cancelled", id_);
    communicator_.close();
    return JOB_CANCELLED;
  }
  setState(STOPPED_STATE);
  EngineLog(50, kTag, "the download job (%d) failed to execute. The job state is STOPPED_STATE ",
            id_);
  // Judged by what this execution met, never by an older error of the connection. A segment
  // rejected once more than the handler retries is not asked for again: the monitor's verdict
  // on the recorded rejections may come only after a further attempt would have succeeded.
  if (isFatalErrorKind(executionErrorKind_) || rejections_ > kSegmentRetryLimit) {
    // The return code is still JOB_RETRY here; only ERROR_STATE distinguishes a job that must not
    // be tried again.
    setState(ERROR_STATE);
    EngineLog(50, kTag,
              "the download job (%d) failed to execute. The job state is ERROR_STATE ", id_);
  } else if (executionErrorKind_ == ErrorKind::http_backoff_error) {
    // A backoff ends the execution as a pause instead of a retry, and the counters stay, so the
    // bytes already received are not given up.
    setState(PAUSED_STATE);
    EngineLog(50, kTag,
              "the download job (%d) failed to execute. The job state is PAUSED_STATE ", id_);
    communicator_.close();
    return JOB_PAUSED;
  }
  communicator_.close();
  return JOB_RETRY;
}

// Between reads bytesDownloaded_ equals serializedOffset_ plus pendingBytes_, all counted from the
// start of the segment. The buffer holds the whole segment, so a part is handed over by offset and
// length while reading continues behind it.
bool DownloadJob::downloadAllPendingBytesForOneSegment(bool& segmentDone) {
  segmentDone = false;
  const uint64_t size = segment_->size();
  // A segment started again must not change bytes that a handed-over part still has to write.
  if (bytesDownloaded_ == 0 && !waitForPendingWrites(segment_)) return true;
  // Memory stays near three segments a thread however slowly the disk takes them.
  if (!waitForSerializer()) return true;
  if (!communicator_.initHttpDownload(segment_->start() + bytesDownloaded_, segment_->end())) {
    // terminate closes the connection under a running request; the failure this causes is not an
    // error of the download and is not recorded.
    if (!forcedTermination_.load()) recordCommunicatorError();
    EngineLog(10, kTag,
              "downloadAllPendingBytesForOneSegment: failed to init the http downloader for "
              "job(%d)",
              id_);
    return false;
  }
  if (!data_->segmentPool().provideBuffer(segment_)) {
    DownloadError error;
    error.kind = ErrorKind::kFatal;
    error.message = "Not enough memory for a segment buffer";
    error.segment = segment_->index();
    recordError(error);
    return false;
  }
  if (stopping()) return true;

  const bool cobalto = data_->settings().preference.CobaltoDownload;
  uint64_t remaining = size - bytesDownloaded_;
  bool error = false;
  while (state() > IDLE_STATE && !segmentDone && !error) {
    if (!cobalto) SleepMs(10);
    uint64_t got = 0;
    const int32_t result =
        communicator_.downloadRemainingData(segment_->buffer() + bytesDownloaded_, got, remaining);
    if (got > 0) data_->markData(threadIndex_);
    if (result == HTTP_READ_ERROR || result == HTTP_NOT_INITIALIZED) {
      if (!forcedTermination_.load() && state() != PAUSE_REQUESTED_STATE) {
        EngineLog(10, kTag, "error in downloading by job (%d)", id_);
        recordCommunicatorError();
      }
      error = true;
    } else if (result == HTTP_MORE_DATA_AVAILABLE) {
      bytesDownloaded_ += got;
      pendingBytes_ += got;
      remaining -= got;
      segment_->setDownloaded(bytesDownloaded_);
      // With reads of 100000 bytes, the third brings the pending count to 300000, which passes the
      // threshold. A part of 300000 bytes at offset 0 is queued, serializedOffset_ becomes 300000
      // and the pending count returns to 0.
      if (got > 0 && !cobalto && pendingBytes_ > kPartThreshold) {
        bool valid = false;
        const uint64_t fileOffset = fileOffsetOf(segment_->start(), serializedOffset_, valid);
        if (!valid) EngineLog(50, kTag, "%s", kWrongLocation);
        if (!valid || !data_->createAndAddSerializationJob(segment_, id_, serializedOffset_,
                                                           pendingBytes_, fileOffset, false)) {
          EngineLog(50, kTag,
                    "failed to create a partial serialization job for download job(%d)", id_);
          error = true;
        } else {
          // The counters move only after the part is queued, because the job above is described by
          // their old values. Connection bytes are therefore credited per part handed over, not
          // per read.
          data_->addConnectionBytes(threadIndex_, pendingBytes_);
          serializedOffset_ += pendingBytes_;
          pendingBytes_ = 0;
        }
      }
    } else {
      bytesDownloaded_ += got;
      pendingBytes_ += got;
      remaining -= got;
      segment_->setDownloaded(bytesDownloaded_);
      if (bytesDownloaded_ != size) {
        // The answer ended early: the rest of the segment is still missing.
        DownloadError shortBody;
        shortBody.kind = ErrorKind::ERROR_HTTP_CONNECTION_ERR;
        shortBody.message = "The response ended before the segment was complete";
        shortBody.segment = segment_->index();
        recordError(shortBody);
        error = true;
      } else if (!validateSegment(segment_)) {
        error = true;
      } else {
        bool valid = false;
        // Cobalto mode queues no parts while reading, so the whole segment goes out at once from
        // offset 0. Otherwise only the tail is left: for a segment of 500000 bytes with 300000
        // handed over, that is 200000 bytes at offset 300000.
        const uint64_t offset = cobalto ? 0 : serializedOffset_;
        const uint64_t length = cobalto ? size : pendingBytes_;
        const uint64_t fileOffset = fileOffsetOf(segment_->start(), offset, valid);
        if (!valid) EngineLog(50, kTag, "%s", kWrongLocation);
        Segment* handed = segment_;
        if (!valid ||
            !data_->createAndAddSerializationJob(handed, id_, offset, length, fileOffset, true)) {
          EngineLog(50, kTag,
                    "failed to create the last chunk serialization job for download job(%d)",
                    id_);
          error = true;
        } else {
          // The serializer owns the segment from here on.
          segment_ = nullptr;
          segmentDone = true;
          data_->addConnectionBytes(threadIndex_, pendingBytes_);
        }
      }
    }
    if (stopping()) break;
  }
  return !error;
}

// Here bytesDownloaded_ counts within the current chunk, while serializedOffset_ is the file
// position where that chunk starts. A stream cannot continue midway, so each execution begins
// again at byte 0.
bool DownloadJob::downloadAllPendingBytesForWholeFile(bool& streamDone) {
  streamDone = false;
  EngineLog(10, kTag, "%s", "Inside downloadAllPendingBytesForWholeFile API");
  reset();
  // Chunks are numbered from 0 again: the parts of an earlier attempt must be written first,
  // and then the count starts again with the file.
  if (!waitForPendingWrites(nullptr)) return true;
  data_->resetProgressIfSingleStream();
  if (!communicator_.initHttpDownloadWholeFile()) {
    recordCommunicatorError();
    EngineLog(10, kTag, "failed to init the http downloader for download job(%d)", id_);
    return false;
  }
  data_->markData(threadIndex_);
  const uint64_t chunkSize = data_->settings().preference.segmentSize;
  uint64_t index = 0;
  if (!getNewSegment(serializedOffset_, index, chunkSize)) return false;
  uint64_t lastData = SteadyClockMillis();
  if (stopping()) return true;

  const bool cobalto = data_->settings().preference.CobaltoDownload;
  uint64_t remaining = chunkSize;
  bool error = false;
  while (state() > IDLE_STATE && !streamDone && !error) {
    if (!cobalto) SleepMs(10);
    uint64_t got = 0;
    const int32_t result =
        communicator_.downloadRemainingData(segment_->buffer() + bytesDownloaded_, got, remaining);
    // This mark is set on every read, even an empty one, so it cannot reveal a silent stream.
    // lastData, which moves only when bytes arrive, does that.
    data_->markData(threadIndex_);
    const uint64_t now = SteadyClockMillis();
    if (got > 0) {
      lastData = now;
    } else if (result != HTTP_READ_ERROR && now - lastData >= kStreamSilenceMs) {
      EngineLog(50, kTag, "%s",
                "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
      DownloadError silence;
      silence.kind = ErrorKind::http_timeout_error;
      silence.extendedCode = 60;
      silence.message =
          "Either the server is not responding or the network bandwidth is too low. Try after "
          "some time.";
      recordError(silence);
      error = true;
      break;
    }
    if (result == HTTP_READ_ERROR || result == HTTP_NOT_INITIALIZED) {
      if (!forcedTermination_.load() && state() != PAUSE_REQUESTED_STATE) {
        recordCommunicatorError();
        EngineLog(10, kTag, "fatal error in downloading by job (%d)", id_);
      }
      error = true;
    } else if (result == HTTP_MORE_DATA_AVAILABLE) {
      if (got == 0) continue;
      pendingBytes_ += got;
      bytesDownloaded_ += got;
      remaining -= got;
      if (remaining != 0) continue;
      // A full chunk: validated and written as a segment of its own.
      if (!validateSegment(segment_)) {
        error = true;
      } else if (!handChunkToWriter(index)) {
        EngineLog(50, kTag, "%s", "failed to create a partial serialization job");
        error = true;
      } else {
        // The hand-over used the old offset and pending count, so they advance only now, and
        // before the next segment takes its start from them. With chunks of 1000 bytes, chunk 0 is
        // written at 0 and chunk 1 at 1000.
        restAfterHandOver();
        data_->addConnectionBytes(threadIndex_, pendingBytes_);
        serializedOffset_ += pendingBytes_;
        pendingBytes_ = 0;
        bytesDownloaded_ = 0;
        ++index;
        if (!getNewSegment(serializedOffset_, index, chunkSize)) {
          error = true;
        } else {
          remaining = chunkSize;
        }
      }
    } else {
      pendingBytes_ += got;
      bytesDownloaded_ += got;
      const uint64_t total = serializedOffset_ + pendingBytes_;
      std::string announced;
      communicator_.getResponseHeaderValue("Content-Length", announced);
      uint64_t announcedLength = 0;
      // A missing or unreadable length skips the comparison. With chunks of 1000 and an announced
      // length of 3000, a stream ending after two full chunks has a total of 2000 and is rejected.
      if (!announced.empty() &&
          parseDecimalDigits(announced.data(), announced.size(), announcedLength) &&
          announcedLength != total) {
        // A stream cut short on a chunk boundary looks complete: only the length tells.
        DownloadError shortBody;
        shortBody.kind = ErrorKind::ERROR_HTTP_CONNECTION_ERR;
        shortBody.extendedCode = static_cast<int64_t>(total);
        shortBody.message = "The stream ended before the length the server announced";
        recordError(shortBody);
        error = true;
        break;
      }
      streamDone = true;
      if (pendingBytes_ == 0) {
        // Nothing after the last full chunk: no segment to validate or write.
        data_->segmentPool().freeSegmentInPool(index);
        segment_ = nullptr;
      } else {
        // The last chunk is usually shorter than the others. Its size is cut to the received bytes
        // before validation, because the intercepts are given the segment's size along with its
        // buffer.
        segment_->setSize(pendingBytes_);
        if (!validateSegment(segment_)) {
          streamDone = false;
          error = true;
        } else if (!handChunkToWriter(index)) {
          EngineLog(50, kTag, "%s", "failed to create the last chunk serialization job");
          streamDone = false;
          error = true;
        } else {
          data_->addConnectionBytes(threadIndex_, pendingBytes_);
        }
      }
      // The headers are kept only for a complete stream, so a failed attempt does not replace the
      // stored ETag.
      if (streamDone) {
        std::string value;
        communicator_.getResponseHeaderValue("ETag", value);
        if (!value.empty()) {
          data_->responseHeaders()["ETag"] = value;
          EngineLog(10, kTag, "%s", "ETAG header found in the single stream download.");
        }
        value.clear();
        communicator_.getResponseHeaderValue("Content-Encoding", value);
        if (!value.empty()) {
          data_->responseHeaders()["Content-Encoding"] = value;
          EngineLog(10, kTag, "%s",
                    "Encoding found in the single stream download response header.");
        }
      }
    }
    if (stopping()) break;
  }
  // Chunks add their own counts when handed over; this takes off one more, and only after the last
  // chunk has been counted. After a stop or an error the count is left standing.
  if (streamDone) data_->addOutstandingSegments(-1);
  return !error;
}

bool DownloadJob::handChunkToWriter(uint64_t index) {
  // Counted before the writer can have it: a chunk written and counted off before its reader
  // counted it would leave nothing outstanding for a moment, and the monitor would publish the
  // file while the stream still runs.
  data_->addOutstandingSegments(1);
  // Each chunk is a segment of its own, so it is always marked as the last part. If queuing fails,
  // the count is taken back and the job keeps the segment.
  if (!data_->createAndAddSerializationJob(segment_, static_cast<int32_t>(index), 0, pendingBytes_,
                                           serializedOffset_, true)) {
    data_->addOutstandingSegments(-1);
    return false;
  }
  segment_ = nullptr;
  return true;
}

void DownloadJob::restAfterHandOver() {
  const uint64_t rest = CurrentEngineTimings().chunkHandOverRestMs;
  if (rest != 0) SleepMs(static_cast<int>(rest));
}

// Zero from the intercepts means accepted, which is also the result when none is registered. Any
// other value records a validation error, clears the segment and makes the caller fail its
// execution.
bool DownloadJob::validateSegment(Segment* segment) {
  SegmentNotice notice{segment->size(), segment->index(), segment->buffer()};
  if (data_->notify(kInterceptSegmentInMemory, &notice, sizeof(notice)) == 0) return true;
  DownloadError rejected;
  rejected.kind = ErrorKind::ERROR_SEGMENT_VALIDATION_FAILURE;
  rejected.extendedCode = kValidationFailureCode;
  rejected.segment = segment->index();
  rejected.message = "The segment failed validation";
  recordError(rejected);
  // Neither reset nor initialize clears this count, so it grows over repeated attempts until
  // execute gives the job ERROR_STATE.
  ++rejections_;
  EngineLog(50, kTag, "download job: failed to validate the segment (%d)",
            static_cast<int>(segment->index()));
  segment->clear();
  return false;
}

// segment_ changes only once the buffer exists, so the read loop never receives a segment without
// memory from here.
bool DownloadJob::getNewSegment(uint64_t start, uint64_t index, uint64_t size) {
  Segment* segment = data_->segmentPool().createNextSegmentInPool(index);
  if (segment == nullptr) {
    EngineLog(10, kTag, "%s", "DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  segment->setRange(start, size, index);
  if (!segment->allocateBuffer(size)) return false;
  segment_ = segment;
  return true;
}

bool DownloadJob::terminate() {
  const int32_t current = state();
  if (current != STOPPED_STATE && current != COMPLETED_STATE) {
    EngineLog(10, kTag, "forcing to terminate the download job (%d)", id_);
    // The flag is set before the connection closes, so that a read failing because of the close
    // already finds it and records no error.
    forcedTermination_.store(true);
    setState(STOP_REQUESTED_STATE);
    communicator_.close();
  } else {
    setState(STOPPED_STATE);
  }
  return true;
}

// Brings the counters back to the first byte for a fresh attempt, but keeps the rejection count.
bool DownloadJob::reset() {
  bytesDownloaded_ = 0;
  serializedOffset_ = 0;
  pendingBytes_ = 0;
  // A chunk of a single stream may already belong to the serializer.
  if (segment_ != nullptr && data_ != nullptr && !data_->settings().singleStream) {
    segment_->clear();
  }
  forcedTermination_.store(false);
  return true;
}

}  // namespace dle
