#include "FileSerializerJob.h"

#include <chrono>
#include <limits>
#include <thread>

#include "DownloadErrorCodes.h"
#include "DownloadGlobalData.h"
#include "EngineLog.h"
#include "FileDownloadManager.h"
#include "IDleIntercept.h"

namespace dle {

namespace {
constexpr const char* kTag = "FileSerializerJob";
}  // namespace

FileSerializerJob::FileSerializerJob(int32_t id) : BaseJob(id) {}

bool FileSerializerJob::initialize(DownloadGlobalData* data, Segment* segment,
                                   uint64_t fileOffset, uint64_t length, uint64_t bufferOffset,
                                   bool isLastChunk) {
  if (data == nullptr || segment == nullptr || length > std::numeric_limits<uint32_t>::max()) {
    EngineLog(50, kTag, "%s", "FileSerializerJob::initialize : invalid parameters");
    initialised_ = false;
    return false;
  }
  data_ = data;
  segment_ = segment;
  fileOffset_ = fileOffset;
  length_ = length;
  bufferOffset_ = bufferOffset;
  isLastChunk_ = isLastChunk;
  initialised_ = true;
  return true;
}

int32_t FileSerializerJob::execute(int32_t /*threadIndex*/) {
  if (!initialised_) {
    // Never queued so: the factory refuses such a job. Retrying it would block every write.
    EngineLog(50, kTag, "%s", "FileSerializerJob::execute : job not initialized");
    return JOB_FINISHED;
  }
  setState(RUNNING_STATE);
  if (length_ > 0 &&
      !data_->outputFile().writeAt(fileOffset_, segment_->buffer() + bufferOffset_,
                                   static_cast<uint32_t>(length_))) {
    error_ = data_->outputFile().getLastError();
    data_->recordError(error_);
    EngineLog(50, kTag, "the fileS job (%d) failed to execute ", id_);
    return JOB_RETRY;
  }
  const DownloadSettings& settings = data_->settings();
  const bool counted = settings.resumable && !settings.singleStream;
  if (counted) data_->resumeFile().writeSegmentCounter(segment_->index(), bufferOffset_ + length_);

  if (!isLastChunk_) {
    data_->writeDone(segment_);
    setState(COMPLETED_STATE);
    return JOB_FINISHED;
  }
  data_->segmentWritten();
  SegmentNotice notice{segment_->size(), segment_->index(), segment_->buffer()};
  if (data_->notify(kInterceptSegmentWritten, &notice, sizeof(notice)) != 0) {
    segmentRejected();
  } else {
    // Every earlier part of the segment was written before this one: the serializer writes in
    // order and retries a failed write before the next.
    const uint64_t index = segment_->index();
    data_->addProgressBytes(segment_->size());
    // Released before the write is counted off: a single stream started again waits only for
    // that count, and then puts its new first chunk in the pool at the same index.
    data_->segmentPool().freeSegmentInPool(index);
    segment_ = nullptr;
    data_->writeDone(nullptr);
    restAfterWrite();
    data_->addOutstandingSegments(-1);
  }
  setState(COMPLETED_STATE);
  return JOB_FINISHED;
}

void FileSerializerJob::restAfterWrite() {
  const uint64_t rest = CurrentEngineTimings().writtenSegmentRestMs;
  if (rest != 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
}

void FileSerializerJob::segmentRejected() {
  const uint64_t index = segment_->index();
  error_ = DownloadError();
  error_.kind = ErrorKind::ERROR_SEGMENT_VALIDATION_FAILURE;
  error_.extendedCode = kValidationFailureCode;
  error_.segment = index;
  error_.message = "The written segment failed validation";
  data_->recordError(error_);
  EngineLog(50, kTag, "failed to validate the segment (%d)", static_cast<int>(index));
  data_->writeDone(segment_);
  const DownloadSettings& settings = data_->settings();
  if (settings.singleStream) {
    // A chunk of a single stream cannot be asked for again: the download cannot complete.
    DownloadError fatal;
    fatal.kind = ErrorKind::kFatal;
    fatal.extendedCode = kValidationFailureCode;
    fatal.segment = index;
    fatal.message = "A written part of a single-stream download was rejected";
    data_->recordError(fatal);
    return;
  }
  segment_->clear();
  if (!data_->createAndAddDownloadingJob(segment_, static_cast<int32_t>(index), 0, true)) {
    EngineLog(50, kTag, "%s", "failed to create a new downloading job. Fatal Error");
  }
  if (settings.resumable) data_->resumeFile().writeSegmentCounter(index, 0);
}

}  // namespace dle
