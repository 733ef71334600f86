/*
 * Drives one engine download at a time, with its place kept in state_. setup() stores the request
 * and joins the shared engine library, prepare() creates the handle, gives it the request and
 * learns the size, and run(), pause() and resume() refuse to work before that. Meanwhile notify()
 * takes the engine's reports, passes segments to the validator and the extract manager, and moves
 * state_ to complete or failed. close() drops the handle but not the library, so the same object
 * can be set up for another file.
 */
#include "FileDownloader.h"

#include "DownloadProgress.h"
#include "FileExtractManager.h"
#include "Mutex.h"
#include "PdmLoggerHolder.h"
#include "ValidatorBase.h"

namespace pdm {

namespace {

constexpr const char* kTag = "PDMWorkflowManager";

// The one library reference shared by the process's downloaders; lock guards both the reference
// and the user count.
struct EngineLibrary {
  quenta::Mutex lock{"PDMWorkflowManager::FileDownloader::varroLibRef"};
  dle::DownloadLibraryRef reference = nullptr;
  int32_t users = 0;
};

EngineLibrary& Library() {
  static EngineLibrary library;
  return library;
}

}  // namespace

// Touching the library here completes its static object before the first downloader is
// constructed, so it is destroyed after a downloader that is itself static.
FileDownloader::FileDownloader() { Library(); }

FileDownloader::~FileDownloader() {
  // The handle has to go first: the code below may close the library it was created from.
  close();
  if (!libraryUser_) return;
  EngineLibrary& library = Library();
  quenta::ScopedLock hold(library.lock);
  if (library.reference == nullptr) return;
  if (--library.users <= 0) {
    library.users = 0;
    dle::closeDownloadLibrary(&library.reference);
    library.reference = nullptr;
  }
}

int32_t FileDownloader::LibraryUsers() {
  EngineLibrary& library = Library();
  quenta::ScopedLock hold(library.lock);
  return library.reference == nullptr ? 0 : library.users;
}

bool FileDownloader::setup(const std::string& url, const std::string& folder,
                           const std::string& fileName, const std::string& headUrl) {
  request_.serverfullpath = url;
  request_.targetFolder = folder;
  request_.targetFileName = fileName;
  request_.serverfullpathForHeadCall = headUrl;
  EngineLibrary& library = Library();
  quenta::ScopedLock hold(library.lock);
  if (library.reference == nullptr) {
    const int32_t result = dle::initializeDownloadLibrary(&library.reference);
    if (result != 0 && result != 30) return false;
    library.users = 0;
    libraryUser_ = false;
  }
  // Counted once per object, however many files it is set up for; a second count would never be
  // taken back and would keep the library open.
  if (!libraryUser_) {
    ++library.users;
    libraryUser_ = true;
  }
  return true;
}

// Attach before prepare(), which copies preference_ into the request; a segment size set later
// does not reach that request. Null also comes back when no validator was attached before.
dle::ValidatorBase* FileDownloader::setValidator(dle::ValidatorBase* validator) {
  dle::ValidatorBase* previous = validator_.load();
  if (previous == validator) return nullptr;
  validator_.store(validator);
  {
    std::lock_guard<std::mutex> hold(validatedLock_);
    validated_.clear();
  }
  if (validator != nullptr) {
    preference_.segmentSize = validator->getSegmentSize();
    // Digests are of the file's own bytes: a compressed answer would fail every segment.
    preference_.addCompressionHeader = false;
  }
  return previous;
}

// Fetches the reason after a failed engine call. Without a handle, or when the query itself fails,
// the previous error values stay.
void FileDownloader::keepEngineStatus() {
  if (handle_ == nullptr) return;
  dle::DownloadErrorStatus status;
  if (dle::getStatus(handle_, &status) != 0) return;
  errorType_.store(status.code);
  extendedErrorCode_.store(status.extendedCode);
  retryable_.store(status.userRetryable);
}

// Each step that succeeds is recorded in state_, so a call after a failure carries on from there.
// If getFileSize fails, state_ stays kRequestGiven (2) and the next call goes straight to the size
// query, without a second handle.
bool FileDownloader::prepare() {
  int32_t state = state_.load();
  if (state >= kReady) {
    initialised_ = true;
    return true;
  }
  EngineLibrary& library = Library();
  if (state == kNone) {
    int32_t result;
    {
      quenta::ScopedLock hold(library.lock);
      result = dle::createFileDownloader(&library.reference, &handle_);
    }
    if (result != 0) {
      keepEngineStatus();
      return false;
    }
    state_.store(state = kHandleCreated);
  }
  if (state == kHandleCreated) {
    request_.resumable = true;
    request_.preference = preference_;
    // Registered before init, so that a notification sent while the request is being taken already
    // reaches notify().
    for (int32_t kind : {dle::kInterceptProgress, dle::kInterceptSegmentInMemory,
                         dle::kInterceptSegmentWritten, dle::kInterceptStatus})
      dle::addIntercept(handle_, kind, this);
    if (dle::init(handle_, &request_) != 0) {
      keepEngineStatus();
      return false;
    }
    state_.store(state = kRequestGiven);
  }
  // A single-stream download skips the size query, so totalBytes_ keeps what setTotalBytes gave
  // it; while that is 0, percentDone() stays at 0.
  if (!preference_.isSingleStreamFileDownload) {
    uint64_t size = 0;
    bool ranges = false;
    if (dle::getFileSize(handle_, &size, &ranges) != 0) {
      keepEngineStatus();
      return false;
    }
    totalBytes_ = size;
    rangesSupported_ = ranges;
  }
  state_.store(kReady);
  initialised_ = true;
  return true;
}

bool FileDownloader::run() {
  if (!initialised_) return false;
  if (dle::run(handle_) == 0) {
    // A small file may already be complete (or failed) by its notifications.
    int32_t ready = kReady;
    state_.compare_exchange_strong(ready, kDownloading);
    return true;
  }
  keepEngineStatus();
  return false;
}

bool FileDownloader::pause() {
  if (!initialised_) {
    PdmInfo("%s", "FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  if (dle::pause(handle_) == 0) {
    PdmInfo("%s", "Download Paused");
    // Only kDownloading becomes kPaused: a completion or error notified during the call must not
    // be overwritten.
    int32_t downloading = kDownloading;
    state_.compare_exchange_strong(downloading, kPaused);
    return true;
  }
  PdmInfo("%s", "Could not pause the download");
  keepEngineStatus();
  return false;
}

bool FileDownloader::resume() {
  if (!initialised_) {
    PdmInfo("%s", "Download could not be resumed isInitialize=false");
    return false;
  }
  if (dle::resume(handle_) == 0) {
    PdmTrace("%s", "Download Resumed");
    // The exchange succeeds only if state_ is still the value loaded here, so a notification
    // arriving in between wins.
    int32_t stopped = state_.load();
    if (stopped == kPaused || stopped == kRetryableError)
      state_.compare_exchange_strong(stopped, kDownloading);
    return true;
  }
  PdmWarn(kTag, "%s", "Download could not be resumed");
  keepEngineStatus();
  state_.store(retryable_.load() ? kRetryableError : kFatalError);
  return false;
}

// Also cleans up after a prepare() that stopped halfway, since state_ is then past kNone. A second
// call returns false.
bool FileDownloader::close() {
  if (!initialised_ && state_.load() == kNone) return false;
  if (handle_ != nullptr) {
    dle::stop(handle_);
    dle::closeFileDownloader(&handle_);
  }
  handle_ = nullptr;
  initialised_ = false;
  state_.store(kNone);
  totalBytes_ = 0;
  return true;
}

// Kept for the next prepare() and, when a handle exists, given to the engine at once.
int32_t FileDownloader::setProxyCredentials(const std::string& userName,
                                            const std::string& password) {
  preference_.proxyUserName = userName;
  preference_.proxyPassword = password;
  if (handle_ == nullptr) return 0;
  return dle::setPreference(handle_, &preference_);
}

std::vector<bool> FileDownloader::segmentsValidatedInMemory() const {
  std::lock_guard<std::mutex> hold(validatedLock_);
  return validated_;
}

// 50 of 200 bytes gives 25. An unknown total gives 0 instead of dividing by zero.
float FileDownloader::percentDone() const {
  if (!initialised_ || totalBytes_ == 0) return 0.0f;
  return static_cast<float>(downloadedBytes_.load()) * 100.0f / static_cast<float>(totalBytes_);
}

// Returns -7 for a missing or too small record, -5 for a segment the validator rejects, and 0
// otherwise, unknown kinds included.
int32_t FileDownloader::notify(int32_t kind, void* data, uint64_t size) {
  if (data == nullptr || size == 0) return -7;
  switch (kind) {
    case dle::kInterceptSegmentInMemory: {
      if (size < sizeof(dle::SegmentNotice)) return -7;
      const auto* notice = static_cast<const dle::SegmentNotice*>(data);
      dle::ValidatorBase* validator = validator_.load();
      if (validator == nullptr) return 0;
      if (!validator->isSegmentValid(notice->bytes, static_cast<uint32_t>(notice->size),
                                     static_cast<uint32_t>(notice->index))) {
        PdmError(kTag, "Segment %d of size %d is Invalid", static_cast<int>(notice->index),
                 static_cast<int>(notice->size));
        return -5;
      }
      std::lock_guard<std::mutex> hold(validatedLock_);
      const size_t index = static_cast<size_t>(notice->index);
      // Grows to fit whatever index arrives: if segment 5 comes first, the size becomes 6 and 0 to
      // 4 read false until they are accepted.
      if (index >= validated_.size()) validated_.resize(index + 1, false);
      validated_[index] = true;
      return 0;
    }
    case dle::kInterceptSegmentWritten: {
      if (size < sizeof(dle::SegmentNotice)) return -7;
      dle::FileExtractManager* extractor = extractManager_.load();
      if (extractor != nullptr)
        extractor->segmentWritten(
            static_cast<int32_t>(static_cast<const dle::SegmentNotice*>(data)->index));
      return 0;
    }
    case dle::kInterceptStatus: {
      if (size < sizeof(dle::DownloadErrorStatus)) return -7;
      const auto* status = static_cast<const dle::DownloadErrorStatus*>(data);
      // The error values are stored before state_, so a thread that sees the error state does not
      // read values older than this notice.
      errorType_.store(status->code);
      extendedErrorCode_.store(status->extendedCode);
      retryable_.store(status->userRetryable);
      if (status->userRetryable) {
        PdmWarn(kTag,
                "A user retryable error has occured while downloading the file. errotType = %d "
                "extendedErrorCode = %d",
                status->code, static_cast<int>(status->extendedCode));
        state_.store(kRetryableError);
      } else {
        PdmError(kTag, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
                 status->code, static_cast<int>(status->extendedCode));
        state_.store(kFatalError);
      }
      return 0;
    }
    case dle::kInterceptProgress: {
      if (size < sizeof(dle::DownloadProgress)) return -7;
      const auto* progress = static_cast<const dle::DownloadProgress*>(data);
      // Stored before the state, so whoever sees kComplete also sees this byte count.
      downloadedBytes_.store(progress->bytes);
      if (progress->state == 5) state_.store(kComplete);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace pdm
