#pragma once

#include <atomic>
#include <cstdint>

#include "BaseJob.h"
#include "HttpCommunicator.h"
#include "Segment.h"

namespace dle {

class DownloadGlobalData;

// Fetches one segment into its buffer over one connection and hands the bytes to the serializer
// in parts while it reads (one part per segment in Cobalto mode); the last part only after the
// intercepts accepted the segment. In single-stream mode it reads the whole file and cuts it
// into segment-sized chunks. A paused job keeps its counters and later asks only for the rest; a
// retried one starts its segment again from the first byte.
class DownloadJob : public BaseJob {
 public:
  explicit DownloadJob(int32_t id);
  ~DownloadJob() override;

  // startOffset bytes of the segment are already in its buffer and on disk.
  bool initialize(DownloadGlobalData* data, Segment* segment, uint64_t startOffset);

  int32_t execute(int32_t threadIndex) override;
  bool terminate() override;
  bool reset() override;
  int32_t kind() const override { return DOWNLOAD_JOB; }

  uint64_t bytesDownloaded() const { return bytesDownloaded_; }

 private:
  bool downloadAllPendingBytesForOneSegment(bool& segmentDone);
  bool downloadAllPendingBytesForWholeFile(bool& streamDone);
  // The current chunk of a single stream (index, pending bytes at the serialized offset) to the
  // writer, counted as outstanding; the job lets go of it.
  bool handChunkToWriter(uint64_t index);
  void restAfterHandOver();
  bool validateSegment(Segment* segment);
  bool getNewSegment(uint64_t start, uint64_t index, uint64_t size);
  // Waits until no handed-over part of the segment (or, for a null one, of the download) is
  // still to be written; false when the job is stopped or paused meanwhile.
  bool waitForPendingWrites(Segment* segment);
  // Waits while more than two segments a thread wait for the serializer; false once the job
  // is to stop or pause.
  bool waitForSerializer();
  bool stopping() const;
  void recordError(const DownloadError& error);
  void recordCommunicatorError();
  uint64_t fileOffsetOf(uint64_t segmentStart, uint64_t offsetInSegment, bool& valid) const;

  std::atomic<bool> forcedTermination_{false};
  int32_t threadIndex_ = 0;
  DownloadGlobalData* data_ = nullptr;
  Segment* segment_ = nullptr;
  uint64_t bytesDownloaded_ = 0;
  HttpCommunicator communicator_;
  uint64_t pendingBytes_ = 0;
  uint64_t serializedOffset_ = 0;
  // The kind of the error this execution recorded, 0 when none.
  int32_t executionErrorKind_ = 0;
  // Rejections of this job's segment over all its executions.
  uint64_t rejections_ = 0;
};

}  // namespace dle
