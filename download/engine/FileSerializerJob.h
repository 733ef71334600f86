#pragma once

#include <cstdint>

#include "BaseJob.h"
#include "DownloadError.h"
#include "Segment.h"

namespace dle {

class DownloadGlobalData;

// Writes one part of a segment's buffer to the output file and moves the segment's resume
// counter past it. The part that completes its segment also tells the intercepts that the
// segment is on disk; accepted, the segment is counted and released, rejected, it is fetched
// again by a new download job.
class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(int32_t id);

  bool initialize(DownloadGlobalData* data, Segment* segment, uint64_t fileOffset,
                  uint64_t length, uint64_t bufferOffset, bool isLastChunk);

  int32_t execute(int32_t threadIndex) override;
  bool terminate() override { return true; }
  bool reset() override { return true; }
  int32_t kind() const override { return SERIALIZATION_JOB; }

  const DownloadError& error() const { return error_; }

 private:
  void segmentRejected();
  void restAfterWrite();

  DownloadGlobalData* data_ = nullptr;
  Segment* segment_ = nullptr;
  bool initialised_ = false;
  uint64_t bufferOffset_ = 0;
  uint64_t length_ = 0;
  uint64_t fileOffset_ = 0;
  bool isLastChunk_ = true;
  DownloadError error_;
};

}  // namespace dle
