/*
 * Holds the state that the parts of one download share: settings, output and resume file,
 * outstanding write counts, recorded errors, connection statistics and the public status. init
 * must accept a request before initializeFileDownload runs; that call learns the remote size or
 * settles on a single stream, checks the requested range, decides between resuming and starting
 * afresh, and opens the temporary file. Jobs created here receive a pointer to this object and
 * report back through it. Failures pass through the error handler into the status, and separate
 * locks guard status, intercepts, errors and statistics.
 */
#include "DownloadGlobalData.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "AdaptiveConnectionController.h"
#include "DownloadErrorCodes.h"
#include "DownloadJob.h"
#include "EngineFileUtils.h"
#include "EngineLog.h"
#include "EngineTextUtils.h"
#include "FileDownloadManager.h"
#include "FileErrors.h"
#include "FileSerializerJob.h"
#include "HttpCommunicator.h"
#include "RequestIntake.h"

namespace dle {

namespace {
constexpr const char* kTag = "DownloadGlobalData";

// The remote size query's attempts; the time they may take together is in EngineTimings.
constexpr int kSizeAttempts = 5;

// Header names of the resume file.
constexpr const char* kEtagKey = "ETAG";
constexpr const char* kServerPathKey = "SERVER_PATH";
constexpr const char* kFileSizeKey = "FILE_SIZE";
constexpr const char* kSegmentSizeKey = "SEGMENT_SIZE";
// The spelling is part of the resume file's format. Under another spelling an existing file would
// yield no value, read as 0, and fail the comparison in headersMatch for a non-zero length.
constexpr const char* kBytesToDownloadKey = "NO_Of_BYTES_TO_DOWNLOAD";
constexpr const char* kStartAddressKey = "DOWNLOAD_START_ADDRESS";

constexpr const char* kChangedText =
    "Either ETAG value or server URL is changed from the last download. Hence download will "
    "resume from start again";

void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Plain unsigned decimal; anything else, or a value past the type, reads as 0.
uint64_t ReadUnsigned(const std::string& text) {
  uint64_t value = 0;
  parseDecimalDigits(text.data(), text.size(), value);
  return value;
}

std::string Decimal(uint64_t value) { return std::to_string(value); }

// A missing key and an empty value look the same to the caller, so a resume file without a field
// is handled like one with a blank field.
std::string Lookup(const std::map<std::string, std::string>& map, const char* key) {
  auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// Only an entity tag the server promises to be byte-exact tells that the file is the same one.
bool IsStrongEtag(const std::string& etag) {
  // W/"abc" is weak and refused, "abc" is accepted. compare stops at the end of the text, so a
  // one-character tag is no problem.
  return !etag.empty() && etag.compare(0, 2, "W/") != 0;
}

// HTTP header names ignore case, so a caller's "accept-encoding" counts as present too.
bool HasHeader(const HeaderObjects& headers, const char* name) {
  if (!headers) return false;
  for (const HTTPHeader& header : *headers) {
    if (strcasecmp(header.headerName().c_str(), name) == 0) return true;
  }
  return false;
}
}  // namespace

DownloadGlobalData::DownloadGlobalData() {
  statusLock_.initialize();
  interceptLock_.initialize();
  errorLock_.initialize();
  statsLock_.initialize();
}

DownloadGlobalData::~DownloadGlobalData() {
  // close comes first, while the locks still exist; they are destroyed last, in the reverse order
  // of their initialization.
  close();
  proxyManager_.reset();
  statsLock_.destroy();
  errorLock_.destroy();
  interceptLock_.destroy();
  statusLock_.destroy();
}

bool DownloadGlobalData::init(const DownloadRequest& request) {
  std::string reason;
  if (!TakeRequest(settings_, request, reason)) {
    // The reason from TakeRequest ends up in the public message, so the caller can see which
    // preference was refused.
    setStatus(ERROR_INVALID_CONFIGURATION,
              "Input parameter structure contains invalid values as preference: " + reason, 0,
              true);
    EngineLog(40, kTag, "%s", "failed to init the pref of Varro");
    return false;
  }
  renewProxyManager();
  initialized_ = true;
  return true;
}

// The communicator is given the address of the holder, which stays valid across a renewal; a
// pointer to the old manager itself would not.
void DownloadGlobalData::renewProxyManager() { proxyManager_ = std::make_unique<ProxyManager>(); }

bool DownloadGlobalData::close() {
  outputFile_.close();
  resumeFile_.close();
  // Queued jobs go before the segments, because each was initialized with a Segment pointer. The
  // write counts are zeroed after that, when no queued job is left to account for.
  destroyQueuedJobs();
  segmentPool_.clear();
  pendingWrites_.store(0);
  segmentsAwaitingWrite_.store(0);
  initialized_ = false;
  return true;
}

// The two loads are separate, so the pair is no snapshot: the bytes may be slightly older than the
// state beside them.
DownloadProgress DownloadGlobalData::progress() const {
  DownloadProgress progress;
  progress.bytes = progressBytes_.load();
  progress.state = progressState_.load();
  return progress;
}

bool DownloadGlobalData::createAndAddDownloadingJob(Segment* segment, int32_t jobIndex,
                                                   uint64_t bytesDone, bool atFront) {
  if (segment == nullptr) {
    EngineLog(10, kTag, "%s", "JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  // The job belongs to this function until it is moved into the queue; if initialize fails, it is
  // destroyed on return and nothing has been queued.
  auto job = std::make_unique<DownloadJob>(jobIndex);
  if (!job->initialize(this, segment, bytesDone)) return false;
  const bool queued = atFront ? enqueueJobAtFront(std::move(job), DOWNLOAD_JOB)
                              : enqueueJob(std::move(job), DOWNLOAD_JOB);
  if (!queued) {
    EngineLog(10, kTag, "%s", "DownloadGlobalData::createAndAddDownloadingJob : failed to queue");
  }
  return queued;
}

bool DownloadGlobalData::createAndAddSerializationJob(Segment* segment, int32_t jobIndex,
                                                     uint64_t bufferOffset, uint64_t length,
                                                     uint64_t fileOffset, bool lastChunk) {
  if (segment == nullptr) {
    EngineLog(10, kTag, "%s", "JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto job = std::make_unique<FileSerializerJob>(jobIndex);
  // Counted before the job can run, so that the count never goes below zero.
  segment->addPendingWrite();
  pendingWrites_.fetch_add(1);
  // Raised once per segment, by its final chunk, while the two counts above rise for every chunk.
  if (lastChunk) segmentsAwaitingWrite_.fetch_add(1);
  if (!job->initialize(this, segment, fileOffset, length, bufferOffset, lastChunk) ||
      !enqueueJob(std::move(job), SERIALIZATION_JOB)) {
    // This chunk will not be written, so its counts are given back here; otherwise anyone waiting
    // for outstanding writes to reach zero would wait forever. segmentWritten is called only where
    // the last-chunk count was raised.
    writeDone(segment);
    if (lastChunk) segmentWritten();
    EngineLog(10, kTag, "%s",
              "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

// A null segment still lowers the download-wide count.
void DownloadGlobalData::writeDone(Segment* segment) {
  if (segment != nullptr) segment->removePendingWrite();
  pendingWrites_.fetch_sub(1);
}

bool DownloadGlobalData::initializeFileDownload() {
  if (!initialized_) {
    EngineLog(40, kTag, "%s", "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  const DownloadPreference& preference = settings_.preference;
  if (preference.isSingleStreamFileDownload) {
    // Records that the client asked for a single stream. settings_.singleStream is wider: it also
    // becomes true when the server refuses ranges or reports size zero. addConnectionBytes depends
    // on the difference.
    singleStreamRequested_ = true;
    remoteFileSize_ = 0;
    settings_.singleStream = true;
    // Without a size query there is no tag, and one left from an earlier set-up must not be taken
    // for this file's.
    responseHeaders_["ETag"] = std::string();
    // A second set-up of the same download must not send the header twice.
    if (preference.addCompressionHeader && !HasHeader(settings_.headerObjects, "Accept-Encoding")) {
      if (!settings_.headerObjects) {
        settings_.headerObjects = std::make_unique<std::vector<HTTPHeader>>();
      }
      settings_.headerObjects->emplace_back("Accept-Encoding", "gzip");
      EngineLog(30, kTag, "%s", "Preference: Preference is set for adding compression header");
    }
    EngineLog(30, kTag, "%s", "Preference: Client has set the preference for single stream download");
  } else if (!retrieveRemoteFileSize()) {
    return false;
  }

  if (preference.noRetryOnHttpErrors) {
    settings_.noRetryOnHttpErrors = true;
    EngineLog(30, kTag, "%s",
              "Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  // 0 and 60 leave the setting as it stands; 120, for example, replaces it.
  if (preference.maxRetryAfterSeconds != 0 && preference.maxRetryAfterSeconds != 60) {
    settings_.maxRetryAfterSeconds = preference.maxRetryAfterSeconds;
    EngineLog(30, kTag,
              "Preference: Client has set the preference for Max Retrial Value for Retry-After "
              "header handling. Val = %lu",
              static_cast<unsigned long>(preference.maxRetryAfterSeconds));
  }

  // Has to come before the resume check and the file preparation, which both use the start address
  // and byte count it stores.
  if (!checkFilePart()) return false;

  // Plain concatenation, so a non-empty folder needs its trailing slash: "/data/" and "a.tmp" give
  // "/data/a.tmp" and the resume file "/data/a.tmp.zamd".
  temporaryPath_ = settings_.targetFolder + settings_.tempFileName;
  resumePath_ = temporaryPath_ + ".zamd";
  folderCreated_ = false;

  // Fresh is the assumption until a resume file proves otherwise. Both files must exist: the
  // resume file tells nothing without the bytes, and the bytes tell nothing without it.
  settings_.freshStart = true;
  if (settings_.resumable && !settings_.singleStream && fileExists(resumePath_) &&
      fileExists(temporaryPath_)) {
    settings_.freshStart = !resumeFileMatches();
  }

  if (settings_.freshStart) {
    if (!prepareFolder() || !prepareTemporaryFile()) return false;
    // Written only after the temporary file has its full length, which headersMatch will demand
    // next time. A failure here is logged but does not stop the download; it costs only the
    // ability to resume.
    if (!settings_.singleStream && settings_.resumable) writeNewResumeFile();
  }

  if (!outputFile_.open(temporaryPath_)) {
    handleErrorIntoStatus(outputFile_.getLastError());
    EngineLog(50, kTag, "%s", "failed to init the file handle for the output file");
    return false;
  }
  // Progress and the per-kind error counts start over, for a resumed download as well.
  progressBytes_.store(0);
  progressState_.store(3);
  EngineLock hold(errorLock_);
  errorHandler_.clearCounters();
  return true;
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
  // After one success, later set-ups reuse the size, the tag and the single-stream decision
  // without asking the server again.
  if (remoteSizeKnown_) return true;
  // Errors of earlier attempts of the download do not count against this query.
  DownloadErrorHandler localHandler;
  DownloadErrorStatus localStatus;
  HttpCommunicator communicator;
  if (!communicator.init(&proxyManager_, &settings_)) {
    localHandler.handleError(communicator.getLastError());
    localHandler.copyStatus(localStatus);
    replaceStatus(localStatus);
    EngineLog(50, kTag, "%s", "failed to init the http downloader to get file Size");
    return false;
  }

  const uint64_t started = SteadyClockMillis();
  for (int attempt = 1;; ++attempt) {
    uint64_t size = 0;
    if (communicator.getRemoteFileSize(size)) {
      remoteFileSize_ = size;
      break;
    }
    const DownloadError error = communicator.getLastError();
    const int32_t action = localHandler.handleError(error);
    const uint64_t elapsed = SteadyClockMillis() - started;
    // Only an immediate retry continues the loop. A back-off action ends the query just like a
    // pause or a fatal error; its wait is not served here.
    if (action == ErrorAction::kRetry) {
      // Both limits must hold: attempts 1 to 4 may be followed by another one while the window is
      // open, and a failed fifth ends the query however fast it came.
      if (attempt < kSizeAttempts && elapsed <= CurrentEngineTimings().sizeQueryWindowMs) {
        EngineLog(40, kTag,
                  "some intermittent error while fetching remote file size. Retrying now. Error "
                  "code is %d and error type is %d",
                  static_cast<int>(error.extendedCode), error.kind);
        SleepMs(100);
        continue;
      }
      EngineLog(40, kTag,
                "Retry Count: %d reached for retriving file size and total time taken in seconds "
                "is %d",
                attempt, static_cast<int>(elapsed / 1000));
    }
    localHandler.copyStatus(localStatus);
    replaceStatus(localStatus);
    EngineLog(10, kTag, "%s", "failed to retrieve the server file Size");
    // The same error also goes through the download's own handler, whose status replaces the local
    // one and whose counters now include this failure.
    handleErrorIntoStatus(error);
    communicator.close();
    return false;
  }

  std::string etag;
  communicator.getResponseHeaderValue("ETag", etag);
  responseHeaders_["ETag"] = etag;
  // A missing tag does not fail the query. The download goes on, but headersMatch will refuse to
  // resume it later.
  if (etag.empty()) {
    EngineLog(10, kTag, "%s", "failed to retrieve the ETAG header from the head request");
    handleErrorIntoStatus(communicator.getLastError());
  }
  std::string text = "The value of ETAG for the file is " + etag;
  // The intercepts get a pointer into a local string, valid only during the call; one that needs
  // the text later must copy it.
  notify(kInterceptETag, &text[0], text.size());
  remoteSizeKnown_ = true;

  if (remoteFileSize_ != 0) {
    settings_.singleStream = !communicator.checkByteRangeAcceptanceByServer(remoteFileSize_, false);
    EngineLog(10, kTag,
              "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . "
              "Setting isSingleStreamFileDownload preference to %d",
              settings_.singleStream ? 1 : 0);
  } else {
    EngineLog(10, kTag, "%s", "Zero file size obtained from server. Changing to single stream");
    settings_.singleStream = true;
  }
  communicator.close();
  return true;
}

// Turns the requested start and length into downloadStartAddress_ and bytesToDownload_, which are
// set only when the range is accepted. Zero for both means the whole file.
bool DownloadGlobalData::checkFilePart() {
  const uint64_t start = settings_.preference.startAddress;
  uint64_t length = settings_.preference.bytesToDownload;
  EngineLog(10, kTag,
            "Validating preference for startAddress=%llu and bytesToDownload=%llu for "
            "fileSize=%llu",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(remoteFileSize_));
  if (start == 0 && length == 0) {
    downloadStartAddress_ = 0;
    bytesToDownload_ = remoteFileSize_;
    return true;
  }
  if (settings_.singleStream) {
    // A single stream can only deliver everything, so a length equal to the file size passes. When
    // the client asked for a single stream the size is 0 here, and any explicit part is refused.
    if (start == 0 && length == remoteFileSize_) {
      downloadStartAddress_ = 0;
      bytesToDownload_ = length;
      return true;
    }
    const char* text = "File part download is not supported by the server";
    setStatus(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, text, 0, true);
    EngineLog(10, kTag, "%s", text);
    return false;
  }
  // Length 0 with a start means up to the end: size 1000 and start 400 give 600. An explicit 700
  // from there is refused, being more than the 600 that remain. The test of start comes first
  // because the subtraction would wrap for a start past the end.
  if (length == 0 && start < remoteFileSize_) length = remoteFileSize_ - start;
  // Compared as a remainder: start + length could wrap around.
  if (start >= remoteFileSize_ || length > remoteFileSize_ - start) {
    const char* text = "File Part to be downloaded doesn't falls in the range of File size";
    setStatus(ERROR_INVALID_CONFIGURATION, text, 0, true);
    EngineLog(10, kTag, "%s", text);
    return false;
  }
  downloadStartAddress_ = start;
  bytesToDownload_ = length;
  return true;
}

bool DownloadGlobalData::resumeFileMatches() {
  // Every step runs; each failing one discards the resume file.
  bool usable = true;
  // usable only ever changes from true to false, so a later step that succeeds cannot rescue a
  // file already discarded. When all steps pass, the resume file is left open for the download.
  if (!resumeFile_.open(resumePath_)) {
    EngineLog(40, kTag, "%s", "failed to init zamd file in write mode.");
    discardResumeFile();
    usable = false;
  }
  if (!resumeFile_.isValidMetaFile()) {
    EngineLog(40, kTag, "%s", "zamd file is not valid. And download should begin from beginning.");
    discardResumeFile();
    usable = false;
  }
  std::map<std::string, std::string> stored;
  if (!resumeFile_.readHeaders(stored)) {
    EngineLog(40, kTag, "%s", "Failed to get the headers from the zamd file.");
    discardResumeFile();
    usable = false;
  }
  if (!headersMatch(stored)) {
    EngineLog(40, kTag, "%s",
              "Headers are invalid in ZAMD file. The download would resume from start now.");
    discardResumeFile();
    usable = false;
  }
  return usable;
}

// Compares the stored headers with what this set-up found, so the size query and checkFilePart
// must have run. Any difference means a restart.
bool DownloadGlobalData::headersMatch(const std::map<std::string, std::string>& stored) {
  const std::string currentEtag = Lookup(responseHeaders_, "ETag");
  // Without a strong tag on both sides nothing tells that the bytes on disk belong to the file
  // the server has now.
  if (Lookup(stored, kEtagKey) != currentEtag || !IsStrongEtag(currentEtag) ||
      Lookup(stored, kServerPathKey) != settings_.serverFullPath) {
    EngineLog(10, kTag, "%s", kChangedText);
    return false;
  }
  // Each of these shifts what a finished segment stands for. With segments of 200 bytes instead of
  // 100, for instance, segment 3 begins at byte 600 rather than 300, and old completion marks
  // would point at the wrong bytes.
  struct {
    const char* key;
    uint64_t expected;
    const char* text;
  } const numbers[] = {
      {kFileSizeKey, remoteFileSize_, "File size has changed. Restarting the download"},
      {kSegmentSizeKey, settings_.preference.segmentSize,
       "segment size has changed. Restarting the download"},
      {kBytesToDownloadKey, bytesToDownload_,
       "NoOfBytesToDownload has changed. Restarting the download"},
      {kStartAddressKey, downloadStartAddress_,
       "start address of downloading has changed now. Restarting the download"},
  };
  for (const auto& number : numbers) {
    if (ReadUnsigned(Lookup(stored, number.key)) != number.expected) {
      EngineLog(10, kTag, "%s", number.text);
      return false;
    }
  }
  // A temporary file of another length has holes or stray bytes where segments count as done.
  struct stat info;
  // lstat does not follow a symbolic link, so a link in place of the file fails the regular-file
  // test. The length is compared with the requested part, not the remote size: 600 bytes of a
  // 1000-byte file need a 600-byte file.
  if (lstat(temporaryPath_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != bytesToDownload_) {
    EngineLog(10, kTag, "%s", "The temporary file's size has changed. Restarting the download");
    return false;
  }
  return true;
}

// A failed deletion is not reported, because the fresh start that follows creates the resume file
// anew.
void DownloadGlobalData::discardResumeFile() {
  resumeFile_.close();
  int64_t code = 0;
  deleteFile(resumePath_, code);
}

bool DownloadGlobalData::prepareFolder() {
  const std::string& folder = settings_.targetFolder;
  // An empty path or an existing folder leaves folderCreated_ false, which keeps cleanup from
  // removing a directory this download did not make.
  if (folder.empty() || directoryExists(folder)) return true;
  int64_t code = 0;
  if (!makeDirectory(folder, code)) {
    setFileSystemStatus(code, folder);
    EngineLog(50, kTag, "failed to create a dir - %s on local disk.", folder.c_str());
    return false;
  }
  folderCreated_ = true;
  return true;
}

bool DownloadGlobalData::prepareTemporaryFile() {
  int64_t code = 0;
  fileCreated_ = false;
  if (!fileExists(temporaryPath_)) {
    // Three tries with pauses of 0, 500 and 1000 ms, so a lasting failure is reported after at
    // least 1.5 seconds. The status gets the error number of the last try.
    const int waitsMs[] = {0, 500, 1000};
    for (int attempt = 1; attempt <= 3 && !fileCreated_; ++attempt) {
      SleepMs(waitsMs[attempt - 1]);
      if (createEmptyFile(temporaryPath_, code)) {
        fileCreated_ = true;
      } else {
        EngineLog(40, kTag, "Failed to create a file on local disk at %s. Try count: %d.",
                  temporaryPath_.c_str(), attempt);
      }
    }
    if (!fileCreated_) {
      setFileSystemStatus(code, temporaryPath_);
      EngineLog(50, kTag, "failed to create a file on local disk at %s.", temporaryPath_.c_str());
      return false;
    }
  }
  const int waitsMs[] = {500, 1000, 1500, 2000};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The pauses before attempts 2, 3 and 4 are 500, 1000 and 1500 ms.
    if (attempt > 1) SleepMs(waitsMs[attempt - 2]);
    // A failed attempt removes the file; the next one starts from a new empty one.
    int64_t ignored = 0;
    if (!fileExists(temporaryPath_)) {
      // The creation error goes into ignored so that code keeps the number from setFileLength,
      // which the status reports at the end.
      if (!createEmptyFile(temporaryPath_, ignored)) continue;
      fileCreated_ = true;
    }
    if (setFileLength(temporaryPath_, code, bytesToDownload_)) return true;
  }
  setFileSystemStatus(code, temporaryPath_);
  int64_t ignored = 0;
  deleteFile(temporaryPath_, ignored);
  EngineLog(50, kTag, "failed to extend the file size of %s upto %llu.", temporaryPath_.c_str(),
            static_cast<unsigned long long>(bytesToDownload_));
  return false;
}

// Called with the sizes, tag and start address already settled. Each failure is logged and ends
// the work early, and the caller is not told.
void DownloadGlobalData::writeNewResumeFile() {
  resumeFile_.close();
  if (!resumeFile_.create(resumePath_)) {
    EngineLog(50, kTag, "failed to create a file (%s) on local disk.", resumePath_.c_str());
    return;
  }
  if (!resumeFile_.writeZAMDMetaInfoString()) {
    EngineLog(50, kTag, "%s", "Failed to write the meta information in the zamd file");
    return;
  }
  const std::map<std::string, std::string> headers = {
      {kFileSizeKey, Decimal(remoteFileSize_)},
      {kSegmentSizeKey, Decimal(settings_.preference.segmentSize)},
      {kEtagKey, Lookup(responseHeaders_, "ETag")},
      {kServerPathKey, settings_.serverFullPath},
      {kStartAddressKey, Decimal(downloadStartAddress_)},
      {kBytesToDownloadKey, Decimal(bytesToDownload_)},
  };
  // Divides by segmentSize, which therefore must not be zero by the time a resumable download gets
  // here.
  if (!resumeFile_.writeHeaders(headers, bytesToDownload_ / settings_.preference.segmentSize)) {
    EngineLog(50, kTag, "%s", "Failed to write the zamd headers in the file");
  }
}

// Undoes what the set-up created, guided by folderCreated_ and fileCreated_. Files are closed
// before they or their folder are removed.
void DownloadGlobalData::cleanup() {
  int64_t code = 0;
  if (folderCreated_) {
    outputFile_.close();
    resumeFile_.close();
    if (!removeDirectory(settings_.targetFolder, code)) {
      EngineLog(50, kTag, "failed to clean up the created output directory - %s",
                settings_.targetFolder.c_str());
    }
    return;
  }
  EngineLog(10, kTag, "%s", "cleaning the output file");
  // A temporary file that already existed is kept; the resume file below goes in either case. Its
  // path is empty if the set-up never got as far as building it.
  if (fileCreated_) {
    outputFile_.close();
    if (!deleteFile(temporaryPath_, code)) {
      EngineLog(50, kTag, "failed to delete the output file - %s", temporaryPath_.c_str());
    }
  }
  resumeFile_.close();
  if (!resumePath_.empty() && !deleteFile(resumePath_, code)) {
    EngineLog(40, kTag, "%s", "[WARN] failed to delete the zamd file");
  }
}

void DownloadGlobalData::handleErrorIntoStatus(const DownloadError& error) {
  DownloadErrorStatus status;
  {
    // The error lock is released before replaceStatus takes the status lock, so the two are never
    // held together here.
    EngineLock hold(errorLock_);
    errorHandler_.handleError(error);
    errorHandler_.copyStatus(status);
  }
  replaceStatus(status);
}

void DownloadGlobalData::setFileSystemStatus(int64_t errorNumber, const std::string& path) {
  // Starts from the current status, so fields that mapFileError does not set keep their values.
  DownloadErrorStatus status = copyStatus();
  mapFileError(errorNumber, status, path);
  replaceStatus(status);
}

bool DownloadGlobalData::hasIntercept(int32_t kind) {
  EngineLock hold(interceptLock_);
  auto found = intercepts_.find(kind);
  // The emptiness test is needed because notify's intercepts_[kind] creates an empty list for a
  // kind nobody registered.
  return found != intercepts_.end() && !found->second.empty();
}

// Handles one group of recorded errors per call, the one with the lowest kind number. With kinds 9
// and 18 recorded, 9 is taken now and 18 stays for the next call. When nothing is recorded, out
// and kind are left untouched.
int32_t DownloadGlobalData::dispatchLowestErrors(DownloadErrorStatus& out, int32_t& kind) {
  EngineLock hold(errorLock_);
  auto lowest = errorList_.begin();
  while (lowest != errorList_.end() && lowest->second.empty()) lowest = errorList_.erase(lowest);
  if (lowest == errorList_.end()) return ErrorAction::kNoError;
  kind = lowest->first;
  const std::vector<DownloadError> group = std::move(lowest->second);
  errorList_.erase(lowest);
  int32_t action = ErrorAction::kNoError;
  // Every handled error counts towards its limit: three recorded timeouts use three of the twelve
  // retries. A pause or fatal action ends the loop, and the rest of the group is dropped with it.
  // out describes the last error handled.
  for (const DownloadError& error : group) {
    action = errorHandler_.handleError(error);
    errorHandler_.copyStatus(out);
    if (action == ErrorAction::kPauseAndReport || action == ErrorAction::kFatal) break;
  }
  return action;
}

void DownloadGlobalData::dropRecordedErrors(int32_t kind) {
  EngineLock hold(errorLock_);
  errorList_.erase(kind);
}

// Only stores the error; no retry is counted and no status changes until it is dispatched.
void DownloadGlobalData::recordError(const DownloadError& error) {
  EngineLock hold(errorLock_);
  errorList_[error.kind].push_back(error);
}

std::map<int32_t, std::vector<DownloadError>> DownloadGlobalData::takeRecordedErrors() {
  EngineLock hold(errorLock_);
  std::map<int32_t, std::vector<DownloadError>> taken;
  // The swap empties the shared list in one step, and the caller can go through the result without
  // the lock.
  taken.swap(errorList_);
  return taken;
}

void DownloadGlobalData::markData(int32_t connection) {
  EngineLock hold(statsLock_);
  connectionStats_[connection].lastData = SteadyClockMillis();
}

void DownloadGlobalData::markConnectStart(int32_t connection) {
  EngineLock hold(statsLock_);
  ConnectionStats& stats = connectionStats_[connection];
  stats.connectStart = SteadyClockMillis();
  // Cleared so that the data time of an earlier connection in this slot is not taken for the new
  // one's. The byte total is kept.
  stats.lastData = 0;
  stats.active = true;
}

void DownloadGlobalData::markConnectEnd(int32_t connection) {
  EngineLock hold(statsLock_);
  ConnectionStats& stats = connectionStats_[connection];
  stats.connectEnd = SteadyClockMillis();
  stats.active = false;
}

void DownloadGlobalData::addConnectionBytes(int32_t connection, uint64_t bytes) {
  {
    EngineLock hold(statsLock_);
    connectionStats_[connection].bytes += bytes;
  }
  // For a stream the client asked for, arriving bytes do not restore the retry budgets, so
  // intermittent errors keep adding up. Otherwise each arrival clears them.
  if (singleStreamRequested_) return;
  EngineLock hold(errorLock_);
  errorHandler_.resetIntermittentErrors();
}

// Returns a copy taken under the lock. An index not seen before gets a default entry, which
// connectionCount then includes.
ConnectionStats DownloadGlobalData::connectionStats(int32_t connection) {
  EngineLock hold(statsLock_);
  return connectionStats_[connection];
}

void DownloadGlobalData::resetConnectionStats(int32_t count) {
  EngineLock hold(statsLock_);
  connectionStats_.clear();
  for (int32_t index = 0; index < count; ++index) connectionStats_[index] = ConnectionStats();
}

// Counts the entries, whether or not their connections are active.
int32_t DownloadGlobalData::connectionCount() {
  EngineLock hold(statsLock_);
  return static_cast<int32_t>(connectionStats_.size());
}

void DownloadGlobalData::resetProgressIfSingleStream() {
  if (settings_.singleStream) progressBytes_.store(0);
}

// The raw pointer is stored without taking ownership, so the intercept must outlive its
// deliveries. Adding the same one twice means it is called twice.
bool DownloadGlobalData::addDLEIntercept(int32_t kind, IDleIntercept* intercept) {
  if (intercept == nullptr) {
    EngineLog(40, kTag, "%s",
              "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    setStatus(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
    return false;
  }
  EngineLock hold(interceptLock_);
  intercepts_[kind].push_back(intercept);
  return true;
}

// Calls the intercepts in the order they were added, until one returns kInterceptStopDelivery; the
// result is that of the last one called, or 0 if there was none. The lock is held throughout, so a
// slow intercept holds up registration and other notifications.
int32_t DownloadGlobalData::notify(int32_t kind, void* data, uint64_t size) {
  EngineLock hold(interceptLock_);
  int32_t result = 0;
  for (IDleIntercept* intercept : intercepts_[kind]) {
    result = intercept->notify(kind, data, size);
    if (result == kInterceptStopDelivery) break;
  }
  return result;
}

// Sets four fields and leaves action and wait from the previous status; replaceStatus overwrites
// all of them.
void DownloadGlobalData::setStatus(int32_t code, const std::string& message, int64_t extendedCode,
                                   bool userRetryable) {
  EngineLock hold(statusLock_);
  status_.code = code;
  status_.message = message;
  status_.extendedCode = extendedCode;
  status_.userRetryable = userRetryable;
}

void DownloadGlobalData::replaceStatus(const DownloadErrorStatus& status) {
  EngineLock hold(statusLock_);
  status_ = status;
}

DownloadErrorStatus DownloadGlobalData::copyStatus() {
  EngineLock hold(statusLock_);
  return status_;
}

}  // namespace dle
