#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DownloadError.h"
#include "DownloadErrorHandler.h"
#include "DownloadErrorStatus.h"
#include "DownloadProgress.h"
#include "DownloadRequest.h"
#include "DownloadSettings.h"
#include "EngineFileWriter.h"
#include "EngineMutex.h"
#include "IDleIntercept.h"
#include "JobPoolContainer.h"
#include "ProxyManager.h"
#include "Segment.h"
#include "SegmentPool.h"
#include "ZAMDFileManager.h"

namespace dle {

// One downloader connection's record; times in milliseconds of the monotonic clock.
struct ConnectionStats {
  uint64_t connectStart = 0;  // the current request began
  uint64_t lastData = 0;      // data last arrived; 0 since the request began
  uint64_t connectEnd = 0;    // the last request ended
  int32_t reserved = 0;
  bool active = false;  // a request is under way
  uint64_t bytes = 0;   // received in total
};

// The state of one download that the engine's manager and its helpers share: the settings, the
// client's intercepts, the progress and the last error, and the set-up that learns the remote
// file, decides whether an earlier attempt resumes, and prepares the files on disk.
class DownloadGlobalData : public JobPoolContainer {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData() override;
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  // Takes the request into the settings and reads the proxy settings; a refused request sets
  // status -10 with the reason.
  bool init(const DownloadRequest& request);
  // A new proxy manager in place of the old one: the proxy settings are read again.
  void renewProxyManager();
  ProxyManager* proxyManager() { return proxyManager_.get(); }
  bool isInitialized() const { return initialized_; }
  // Closes the output file, deletes every queued job, frees every segment and clears the
  // initialised mark; always true.
  bool close();

  // Learns the remote size and ETag (unless single-stream by preference), checks the part to
  // download, resumes from the resume file when it still describes the same file, else prepares
  // a fresh temporary file of exactly the part's size; opens it for writing. False with the
  // status set.
  bool initializeFileDownload();
  // HEAD of the file (up to five attempts in two minutes for intermittent errors), its ETag, and
  // the range probe that decides single-stream mode. Asked once; later calls succeed at once.
  bool retrieveRemoteFileSize();
  // Removes what the set-up made: the folder it created with everything in it, else the
  // temporary file it created, and the resume file.
  void cleanup();

  // Appends a copy of the error to the list of its kind.
  void recordError(const DownloadError& error);
  // The recorded errors, by kind; the list is left empty.
  std::map<int32_t, std::vector<DownloadError>> takeRecordedErrors();

  void markData(int32_t connection);
  void markConnectStart(int32_t connection);
  void markConnectEnd(int32_t connection);
  // Received bytes also prove the connection works: intermittent error counts are forgotten
  // (unless single-stream was asked for).
  void addConnectionBytes(int32_t connection, uint64_t bytes);
  ConnectionStats connectionStats(int32_t connection);
  // One inactive record per connection index below count, replacing every earlier one.
  void resetConnectionStats(int32_t count);
  int32_t connectionCount();
  void resetProgressIfSingleStream();

  // A new resume file describing this download (tag, header block, no progress).
  void writeNewResumeFile();
  // The error goes to the download's handler; its verdict becomes the status.
  void handleErrorIntoStatus(const DownloadError& error);
  bool hasIntercept(int32_t kind);
  // The errors of the lowest recorded kind, taken from the list and handed in order to the
  // handler until one asks to pause or stop; the last action (7: none recorded), its status in
  // out and the kind in kind.
  int32_t dispatchLowestErrors(DownloadErrorStatus& out, int32_t& kind);
  void dropRecordedErrors(int32_t kind);

  // A download job for the segment with bytesDone already in its buffer, at the front or the
  // back of the download queue.
  bool createAndAddDownloadingJob(Segment* segment, int32_t jobIndex, uint64_t bytesDone,
                                  bool atFront);
  // A job writing length bytes of the segment's buffer from bufferOffset to fileOffset of the
  // output file, at the back of the serialization queue. The segment counts one more write
  // pending until the job has written it.
  bool createAndAddSerializationJob(Segment* segment, int32_t jobIndex, uint64_t bufferOffset,
                                    uint64_t length, uint64_t fileOffset, bool lastChunk);
  SegmentPool& segmentPool() { return segmentPool_; }
  // Parts handed to the serializer and not yet written, over every segment.
  uint64_t pendingWrites() const { return pendingWrites_.load(); }
  // Segments whose last part is queued for the serializer and not yet written.
  uint64_t segmentsAwaitingWrite() const { return segmentsAwaitingWrite_.load(); }
  void segmentWritten() { segmentsAwaitingWrite_.fetch_sub(1); }
  void writeDone(Segment* segment);

  // Registers an intercept for the kind (after the earlier ones); a null one is refused with
  // status -10 "target object is null".
  bool addDLEIntercept(int32_t kind, IDleIntercept* intercept);
  // Calls the kind's intercepts in registration order, stopping after one that returns -5;
  // the last result, 0 when none is registered.
  int32_t notify(int32_t kind, void* data, uint64_t size);

  // Overwrites code, message, extended code and user retryable; wait and action stay.
  void setStatus(int32_t code, const std::string& message, int64_t extendedCode,
                 bool userRetryable);
  // Overwrites the whole status.
  void replaceStatus(const DownloadErrorStatus& status);
  DownloadErrorStatus copyStatus();

  DownloadSettings& settings() { return settings_; }
  // A consistent copy of the progress for the client.
  DownloadProgress progress() const;
  void setProgressBytes(uint64_t bytes) { progressBytes_.store(bytes); }
  void addProgressBytes(uint64_t bytes) { progressBytes_.fetch_add(bytes); }
  uint64_t progressBytes() const { return progressBytes_.load(); }
  void setProgressState(int32_t state) { progressState_.store(state); }
  EngineFileWriter& outputFile() { return outputFile_; }
  ZAMDFileManager& resumeFile() { return resumeFile_; }
  DownloadErrorHandler& errorHandler() { return errorHandler_; }
  EngineMutex& errorLock() { return errorLock_; }
  const std::unique_ptr<ProxyManager>& proxyManagerSlot() const { return proxyManager_; }

  uint64_t remoteFileSize() const { return remoteFileSize_; }
  uint64_t downloadStartAddress() const { return downloadStartAddress_; }
  uint64_t bytesToDownload() const { return bytesToDownload_; }
  bool singleStreamRequested() const { return singleStreamRequested_; }
  bool folderCreated() const { return folderCreated_; }
  bool fileCreated() const { return fileCreated_; }
  uint64_t outstandingSegments() const { return outstandingSegments_.load(); }
  void setOutstandingSegments(uint64_t count) { outstandingSegments_.store(count); }
  void addOutstandingSegments(int64_t delta) {
    outstandingSegments_.fetch_add(static_cast<uint64_t>(delta));
  }
  // "ETag" always after the size query; "Content-Encoding" in single-stream mode.
  std::map<std::string, std::string>& responseHeaders() { return responseHeaders_; }
  // The temporary output file and the resume file beside it.
  const std::string& temporaryPath() const { return temporaryPath_; }
  const std::string& resumePath() const { return resumePath_; }

 private:
  bool checkFilePart();
  bool resumeFileMatches();
  bool headersMatch(const std::map<std::string, std::string>& stored);
  void discardResumeFile();
  bool prepareFolder();
  bool prepareTemporaryFile();
  void setFileSystemStatus(int64_t errorNumber, const std::string& path);

  DownloadSettings settings_;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts_;
  bool initialized_ = false;
  EngineFileWriter outputFile_;
  bool folderCreated_ = false;
  bool fileCreated_ = false;
  bool remoteSizeKnown_ = false;
  std::unique_ptr<ProxyManager> proxyManager_;
  DownloadErrorHandler errorHandler_;
  std::atomic<uint64_t> progressBytes_{0};
  std::atomic<int32_t> progressState_{3};
  DownloadErrorStatus status_;
  std::map<int32_t, std::vector<DownloadError>> errorList_;
  ZAMDFileManager resumeFile_;
  EngineMutex errorLock_;
  uint64_t remoteFileSize_ = 0;
  uint64_t downloadStartAddress_ = 0;
  uint64_t bytesToDownload_ = 0;
  bool singleStreamRequested_ = false;
  std::atomic<uint64_t> outstandingSegments_{0};
  std::atomic<uint64_t> pendingWrites_{0};
  std::atomic<uint64_t> segmentsAwaitingWrite_{0};
  SegmentPool segmentPool_;
  std::map<std::string, std::string> responseHeaders_;
  // Written by the downloader threads, read by the monitor: under statsLock_.
  std::map<int32_t, ConnectionStats> connectionStats_;
  EngineMutex statsLock_;
  std::string temporaryPath_;
  std::string resumePath_;
  // The status is written by the engine's threads and read by the client: copied whole under
  // this lock, never torn.
  EngineMutex statusLock_;
  EngineMutex interceptLock_;
};

}  // namespace dle
