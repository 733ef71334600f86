/*
 * Runs a download, check and unpack workflow on its own thread by polling. init stores the
 * request; start clears the previous run, picks the state sequence and launches the thread. Each
 * pass takes lock_, lets the cursor run the current state's handler through runStateHandler,
 * releases the lock and sends the queued notifications. A handler advances the cursor when its
 * work is done and otherwise returns to be called again; errors go through reportError, which
 * pauses or ends the run. lock_ guards the workflow, recordLock_ the progress and status that
 * clients read, and startLock_ keeps start and close apart.
 */
#include "PackageDownloadManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "FileExtractManager.h"
#include "FileOperations.h"
#include "FileUtils.h"
#include "FolderKinds.h"
#include "HTTPConnector.h"
#include "HTTPLogRedaction.h"
#include "ManifestParser.h"
#include "PDMWorkflowManager.h"
#include "PathUtils.h"
#include "PdmLoggerHolder.h"
#include "PdmUrl.h"
#include "StringUtils.h"
#include "ValidatorBase.h"
#include "platform/Settings.h"
#include "CryptUtils.h"

namespace pdm {

namespace {

constexpr const char* kTag = "PackageDownloadManager";
// Longest wait between two passes of the workflow loop; a cancel cuts it short.
constexpr int kStepMs = 100;
// Validation data is small; anything larger is refused unread (manifests: kMaxManifestBytes).
constexpr uint64_t kMaxDocumentSize = 64ull * 1024 * 1024;
// The engine cuts validated downloads at this segment size; outside it every segment would fail.
constexpr uint32_t kMinValidationSegment = 65536;
constexpr uint32_t kMaxValidationSegment = 4194304;
// An overlapped download carries this suffix until waitExtractionState renames the file.
constexpr const char* kTempSuffix = ".zamdownload";
constexpr const char* kResumeSuffix = ".zamd";

bool AllowLoopbackHttp() { return platform::GetSettings().allowLoopbackHttp; }

std::string Redacted(const std::string& url) { return quenta::RedactURLForLog(url); }

std::string Joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  FileUtils::AppendPathComponent(path, name);
  return path;
}

// Removes a file or a link at the path, never a folder.
void RemoveFileOrLink(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself, so a link to a folder is removed and the folder stays.
  if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  unlink(path.c_str());
}

// Does not follow links: a symbolic link to a file gives false.
bool IsRegularFile(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves a file to a name that must not exist yet.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the kernel or file system lacks the no-replace rename; others, such
  // as an existing target, are final. The fallback hard-links the new name, which fails if it
  // exists, and then drops the old one.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

// Follows links, unlike IsRegularFile, and leaves size untouched on failure.
bool FileSizeOf(const std::string& path, uint64_t& size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

// "<path>.p7s" beside the file the URL names: the suffix goes to the end of the path, before a
// query or a fragment.
std::string SignatureUrl(const std::string& url) {
  // The search starts after "://", or at 0 without a scheme. For example, a/b.zip?x=1 becomes
  // a/b.zip.p7s?x=1.
  const size_t end = url.find_first_of("?#", url.find("://") == std::string::npos
                                                 ? 0
                                                 : url.find("://") + 3);
  if (end == std::string::npos) return url + ".p7s";
  return url.substr(0, end) + ".p7s" + url.substr(end);
}

}  // namespace

PackageDownloadManager::PackageDownloadManager()
    : cursor_(&generator_),
      fileDownloader_(new FileDownloader()),
      extractManager_(new dle::FileExtractManager(this)) {}

PackageDownloadManager::~PackageDownloadManager() { close(); }

quenta::Logger* PackageDownloadManager::logger() const {
  return PdmLoggerHolder::instance().getLogger();
}

// 0 until a manifest has been parsed, and again after a reset.
uint64_t PackageDownloadManager::archiveSize() const {
  return asset_ ? static_cast<uint64_t>(asset_->assetSize()) : 0;
}

// Loaded validation data decides the segment size; without it the caller's preference applies.
uint32_t PackageDownloadManager::segmentSize() const {
  if (validator_) return validator_->getSegmentSize();
  return static_cast<uint32_t>(initData_.preference.segmentSize);
}

// ---- facade operations ----

int32_t PackageDownloadManager::init(const PdmInitData& data) {
  // Only checks and stores the request. A refusal leaves initData_ untouched, so a request
  // accepted earlier stays in force.
  quenta::ScopedLock hold(lock_);
  const int32_t state = managerState_.load();
  // The handlers read initData_ throughout a run, so it must not change under them.
  if (state == kPdmRunning || state == kPdmPausedOnError) {
    PdmError(kTag, "%s", "Failed to Init PDM instance as a workflow is running");
    return kPdmResultRefused;
  }
  // These two kinds bring the manifest text in initiatorData and need no initiator URL.
  const bool byText = data.kind == kPdmPackageByText || data.kind == kPdmPackageOverlapped;
  if (data.initiatorUrl.empty() && !byText) {
    PdmError(kTag, "%s", "Failed to Init PDM instance as the initiator URL is empty");
    return kPdmResultRefused;
  }
  if (data.operationUrl.empty()) {
    PdmError(kTag, "%s", "Failed to Init PDM instance as the operation URL is empty");
    return kPdmResultRefused;
  }
  if (data.initiatorData.empty() && byText) {
    PdmError(kTag, "%s", "Failed to Init PDM instance as the initiator data is empty");
    return kPdmResultRefused;
  }
  // Whatever is fetched decides what gets installed: it must come over https (or loopback http
  // where the settings allow it).
  const bool allowLoopback = AllowLoopbackHttp();
  if (!byText && !IsAllowedDownloadUrl(data.initiatorUrl, allowLoopback)) {
    PdmError(kTag, "Failed to Init PDM instance as the initiator URL is not allowed: %s",
             Redacted(data.initiatorUrl).c_str());
    return kPdmResultRefused;
  }
  // The HEAD URL is optional, so an empty one passes.
  if (!data.headUrl.empty() && !IsAllowedDownloadUrl(data.headUrl, allowLoopback)) {
    PdmError(kTag, "Failed to Init PDM instance as the HEAD URL is not allowed: %s",
             Redacted(data.headUrl).c_str());
    return kPdmResultRefused;
  }
  initData_ = data;
  initialised_ = true;
  return kPdmResultOk;
}

// startLock_ is taken before lock_ and held to the end, so two starts, or a start and a close,
// cannot handle the thread at the same time.
int32_t PackageDownloadManager::start() {
  std::lock_guard<std::mutex> starting(startLock_);
  {
    quenta::ScopedLock hold(lock_);
    if (!initialised_) return kPdmResultNotInitialised;
    const int32_t state = managerState_.load();
    // Apart from idle, fatal and completed, every state counts as busy, including a pause on an
    // error, which cancel turns back to idle.
    if (state != kPdmIdle && state != kPdmFatal && state != kPdmCompleted) {
      PdmInfo("%s", "PDM is either running already or closed");
      return kPdmResultBusy;
    }
  }
  // An earlier run's thread has ended or is about to (its state says so); it needs lock_.
  if (threadStarted_) {
    workflowThread_.Stop(nullptr, false);
    threadStarted_ = false;
  }
  quenta::ScopedLock hold(lock_);
  // The reset must come first: it empties the paths that prepareOperationFolder fills.
  resetRun();
  if (!generator_.generate(this)) {
    PdmError(kTag, "%s", "Failed to generate workflow");
    return kPdmResultFailed;
  }
  if (!prepareOperationFolder()) return kPdmResultFailed;
  // The loop ends on an idle state, so running must be set before lock_ is released to the new
  // thread. A failed launch puts idle back.
  setManagerState(kPdmRunning);
  if (!workflowThread_.Start(workflowThreadProc, this)) {
    setManagerState(kPdmIdle);
    PdmError(kTag, "%s", "Could not make manager thread");
    PdmError(kTag, "%s", "Failed to run the thread for the workflow");
    return kPdmResultFailed;
  }
  threadStarted_ = true;
  return kPdmResultOk;
}

// Takes only recordLock_, so a client can poll while a handler holds lock_.
int32_t PackageDownloadManager::getProgress(PdmProgress& out) {
  std::lock_guard<std::mutex> hold(recordLock_);
  out = progress_;
  return 0;
}

int32_t PackageDownloadManager::getStatus(PdmStatus& out) {
  std::lock_guard<std::mutex> hold(recordLock_);
  out = status_;
  return 0;
}

// Closes the download, stops the extraction, sets the state to idle and wakes the thread, which
// ends on its next pass. It does not wait for that; close does.
int32_t PackageDownloadManager::cancel() {
  quenta::ScopedLock hold(lock_);
  if (!initialised_) return kPdmResultNotInitialised;
  const int32_t state = managerState_.load();
  if (state == kPdmCompleted || state == kPdmIdle || state == kPdmFatal) {
    PdmTrace("%s", "PDM is already complete so no need to cancel.");
    return 0;
  }
  // Work inside outsideLock runs without lock_, so this flag is how it learns of the cancel.
  cancelFlag_.store(true);
  clientAction(2);
  setManagerState(kPdmIdle);
  {
    // With wakeLock_ held, the thread is either before its check of the flag or already waiting,
    // so the wake-up cannot be missed.
    std::lock_guard<std::mutex> waking(wakeLock_);
    wake_.notify_all();
  }
  return 0;
}

// The order matters: cancel makes the loop end, Stop waits for the thread, and only then are the
// objects its handlers use released. lock_ is not held during the wait because the thread needs
// it. A second call returns at once.
void PackageDownloadManager::close() {
  std::lock_guard<std::mutex> starting(startLock_);
  if (closed_) return;
  closed_ = true;
  cancel();
  PdmTrace("%s", "Workflow closed, waiting for manager thread.");
  int error = 0;
  if (!threadStarted_ || !workflowThread_.Stop(&error, false) || error != 0)
    PdmWarn(kTag, "Failed to wait for the thread. Error Code : %d", threadStarted_ ? error : 3);
  threadStarted_ = false;
  // The engine's threads may still call the extractor until their download is closed.
  fileDownloader_.reset();
  extractManager_.reset();
  // Only a package fetched by URL sets ownFolder_, so a folder supplied by the caller is not
  // deleted here.
  if (!ownFolder_.empty()) {
    FileUtils::DeleteDirectoryAtPath(ownFolder_, true, false, nullptr, false, true);
    ownFolder_.clear();
  }
  asset_.reset();
  // Released after the downloader, which was given a raw pointer to it.
  validator_.reset();
}

// ---- the workflow thread ----

void PackageDownloadManager::workflowThreadProc(void* argument) {
  auto* self = static_cast<PackageDownloadManager*>(argument);
  zorvo::PackageDownloadManager::PDMWorkflowManager workflowManager;
  // One pass waits, runs at most one step under lock_, and then delivers what that step queued.
  for (;;) {
    self->waitStep();
    self->lock_.Lock();
    const int32_t state = self->managerState_.load();
    // Decided before the step: a fatal state set by the step ends the loop one pass later, after
    // its notification has gone out.
    bool end = (state & (kPdmFatal | kPdmIdle | kPdmCompleted)) != 0;
    // While bit 1 or the paused-on-error bit is set, the cursor stands still and the loop just
    // waits for another state.
    if (!end && (state & (1 | kPdmPausedOnError)) == 0 &&
        self->cursor_.step(&workflowManager, self) == 1) {
      // An overlapped run ends by the extractor's result; the other kinds end as completed.
      int32_t final = kPdmCompleted;
      if (self->initData_.kind == kPdmPackageOverlapped)
        final = self->extractManager_->state() == dle::FileExtractManager::kFailed
                    ? kPdmExtractionFailed
                    : kPdmExtracted;
      self->setManagerState(final);
      end = true;
    }
    self->lock_.Unlock();
    // Client callbacks run without lock_, so cancel is not held up by a slow one.
    self->flushNotifications();
    if (end) return;
  }
}

// Returns at once if the flag is already set, because the predicate is tested before waiting.
void PackageDownloadManager::waitStep() {
  std::unique_lock<std::mutex> waiting(wakeLock_);
  wake_.wait_for(waiting, std::chrono::milliseconds(kStepMs),
                 [this] { return cancelFlag_.load(); });
}

// Runs slow work with lock_ released, so that a cancel can get in. The caller must hold lock_, and
// holds it again afterwards. False means that the run was stopped meanwhile: the caller must
// return without reporting or advancing.
bool PackageDownloadManager::outsideLock(const std::function<void()>& work) {
  lock_.Unlock();
  work();
  lock_.Lock();
  return managerState_.load() == kPdmRunning && !cancelFlag_.load();
}

// Clears what the last run left and keeps initData_. start calls it with lock_ held and the old
// thread stopped, so no handler still uses what is released here.
void PackageDownloadManager::resetRun() {
  completedWeight_ = 0;
  cursor_.reset();
  cancelFlag_.store(false);
  signatureStage_ = 0;
  lastExtendedCode_ = 0;
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    progress_ = PdmProgress();
    status_ = PdmStatus();
  }
  // The downloader holds raw pointers to the validator and the extractor, so it is closed and
  // detached before they are replaced.
  fileDownloader_->close();
  fileDownloader_->setValidator(nullptr);
  fileDownloader_->setExtractManager(nullptr);
  validator_.reset();
  asset_.reset();
  // The extractor runs once; a new run gets a new one.
  if (extractManager_->state() != dle::FileExtractManager::kNew)
    extractManager_.reset(new dle::FileExtractManager(this));
  if (!ownFolder_.empty()) {
    FileUtils::DeleteDirectoryAtPath(ownFolder_, true, false, nullptr, false, true);
    ownFolder_.clear();
  }
  baseUrl_ = operationFolder_ = manifestUrl_ = manifestVersion_ = manifestPath_ =
      validationUrl_ = validationPath_ = assetUrl_ = headUrl_ = assetFileName_ = assetPath_ = "";
}

// Chooses the working folder by kind: the text kinds need the caller's folder to exist, a single
// file has it created if missing, and a package fetched by URL gets a new temporary one.
bool PackageDownloadManager::prepareOperationFolder() {
  const std::string& url = initData_.initiatorUrl;
  const size_t slash = url.rfind('/');
  // For example, host/pkg/manifest.xml gives host/pkg; a URL without a slash is kept whole.
  baseUrl_ = slash == std::string::npos ? url : url.substr(0, slash);
  switch (initData_.kind) {
    case kPdmPackageByText:
    case kPdmPackageOverlapped: {
      bool isFolder = false;
      if (!FileUtils::PathExistsIsDir(initData_.operationUrl, isFolder) || !isFolder) {
        PdmTrace("%s", "operation location does not exist.");
        return false;
      }
      operationFolder_ = initData_.operationUrl;
      return true;
    }
    case kPdmSingleFile: {
      if (!FileUtils::PathExists(initData_.operationUrl)) {
        PdmTrace("%s", "operation location does not exist so making one.");
        if (!FileUtils::CreateDirectoryWithParentPermissions(initData_.operationUrl, nullptr,
                                                             false)) {
          PdmError(kTag, "Filed to create directory at path: %s", initData_.operationUrl.c_str());
          return false;
        }
      }
      assetUrl_ = initData_.initiatorUrl;
      headUrl_ = initData_.headUrl;
      operationFolder_ = initData_.operationUrl;
      // This kind has no manifest state to check the name, so downloadState does it before the
      // first request.
      assetFileName_ =
          initData_.fileName.empty() ? LastPathElement(assetUrl_) : initData_.fileName;
      assetPath_ = Joined(operationFolder_, assetFileName_);
      return true;
    }
    case kPdmPackageByUrl: {
      manifestUrl_ = initData_.initiatorUrl;
      std::string temp;
      if (!FileUtils::GetFolderPath(FolderKind::Temp, temp)) {
        PdmError(kTag, "%s", "Failed to get temp location for download operations");
        return false;
      }
      std::string guid;
      if (!StringUtils::CreateGUIDString(guid)) {
        PdmError(kTag, "%s", "Failed to generate GUIDString for download operations");
        return false;
      }
      PdmTrace("GUID String generated for download operations is %s", guid.c_str());
      std::string folder = temp;
      if (!FileUtils::AppendPathComponent(folder, guid)) {
        PdmError(kTag, "%s", "Failed to append GUID String to temp path");
        return false;
      }
      // It will hold downloaded code: a new folder of our own that nobody else may enter.
      if (!FileUtils::CreateOwnFolder(folder, 0700)) {
        PdmError(kTag, "Failed to create directory at %s", folder.c_str());
        return false;
      }
      // Setting ownFolder_ marks the folder for deletion by the next reset or by close.
      ownFolder_ = operationFolder_ = folder;
      return true;
    }
    default:
      return true;
  }
}

// ---- progress, status and notifications ----

void PackageDownloadManager::setManagerState(int32_t state) {
  managerState_.store(state);
  std::lock_guard<std::mutex> hold(recordLock_);
  progress_.state = state;
}

// Turns a state's own percentage into its share of the whole run. For a package fetched by URL the
// shares are 5, 5, 70 and 20: state 6 at 50 percent, after states 0 and 2, gives 10 + 35 = 45.
void PackageDownloadManager::updateProgress(int32_t state, int32_t percent, bool complete) {
  int32_t d = complete ? 100 : percent;
  if (d < 0) d = 0;
  if (d > 100) d = 100;
  int32_t share = 0;
  switch (initData_.kind) {
    case kPdmPackageByUrl:
      // Integer division: 19 percent gives 0, 20 gives 1 and 100 gives 5.
      if (state == 0 || state == 2) share = d / 20;
      if (state == 6) share = d * 70 / 100;
      if (state == 9) share = d / 5;
      break;
    case kPdmSingleFile:
      if (state == 6) share = d;
      break;
    case kPdmPackageByText:
    case kPdmPackageOverlapped:
      if (state == 2) share = d / 20;
      if (state == 6) share = d * 95 / 100;
      break;
    default:
      break;
  }
  bool grew = false;
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    // The reported figure only rises within a run. A download that starts over at a lower
    // percentage changes nothing and queues no notification.
    if (completedWeight_ + share > progress_.percent) {
      progress_.percent = completedWeight_ + share;
      grew = true;
    }
  }
  // recordLock_ must be free by now, because notifyClient takes it again and the mutex is not
  // recursive.
  if (grew) notifyClient(0);
  // Later states build on this sum, so a state must be completed only once or its share counts
  // twice.
  if (complete) completedWeight_ += share;
}

// Queues a snapshot of progress and status as they are now; flushNotifications delivers it after
// the step. Without an intercept nothing is queued.
void PackageDownloadManager::notifyClient(int32_t kind) {
  if (initData_.intercept == nullptr) return;
  Notification notification{kind, PdmProgress(), PdmStatus(), initData_.intercept};
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    notification.progress = progress_;
    notification.status = status_;
  }
  std::lock_guard<std::mutex> hold(pendingLock_);
  pending_.push_back(notification);
}

// Takes the whole queue in one swap and calls the clients with pendingLock_ released, in the order
// of queuing.
void PackageDownloadManager::flushNotifications() {
  std::vector<Notification> due;
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    due.swap(pending_);
  }
  for (Notification& notification : due) {
    // Kind 0 carries the progress record, other kinds the status record.
    int32_t kind = notification.kind;
    if (kind == 0)
      notification.intercept->notify(&kind, &notification.progress, sizeof(PdmProgress));
    else
      notification.intercept->notify(&kind, &notification.status, sizeof(PdmStatus));
  }
}

// Ends or pauses the run with the given status. The handler must return afterwards without
// advancing the cursor.
void PackageDownloadManager::reportError(PdmStatus status, bool withEngineDetails) {
  // Nothing follows an error but the cancel: an extraction waiting for segments stops now.
  extractManager_->stop();
  if (withEngineDetails) quenta::PrependKeyNumberEntry("PS", lastExtendedCode_, status.message);
  quenta::PrependKeyNumberEntry("P", status.code, status.message);
  // A retryable error leaves the loop alive with the cursor on the failed state; other errors end
  // it.
  const int32_t state = status.retryable ? kPdmPausedOnError : kPdmFatal;
  managerState_.store(state);
  {
    // One change: a client that sees the final state also sees its status.
    std::lock_guard<std::mutex> hold(recordLock_);
    status_ = status;
    progress_.state = state;
  }
  notifyClient(1);
}

// Maps the engine's error to a status code: -100, -90, -80 and -70 become kPdmFileSystemError, the
// next group passes unchanged, and the rest become kPdmOtherDownloadError. So -80 turns into the
// file system error, while -30 stays -30.
void PackageDownloadManager::reportDownloadError(int32_t replaceCode) {
  const int32_t engineCode = fileDownloader_->errorType();
  int32_t code = kPdmOtherDownloadError;
  switch (engineCode) {
    case -100:
      PdmInfo("%s",
              "File already exist. This should not happen because packages is downloaded in new "
              "GUID folder and file is send by client so should not be there already.");
      code = kPdmFileSystemError;
      break;
    case -90:
    case -80:
    case -70:
      code = kPdmFileSystemError;
      break;
    case -60:
    case -50:
    case -45:
    case -30:
    case -20:
    case -15:
    case -10:
    case -8:
    case -4:
      code = engineCode;
      break;
    default:
      break;
  }
  // A non-zero replaceCode wins over the mapped code and makes the error final; the engine's own
  // code still goes into the message under "G".
  PdmStatus status(replaceCode != 0 ? replaceCode : code, fileDownloader_->retryable(), "");
  if (replaceCode != 0) status.retryable = false;
  quenta::PrependKeyNumberEntry("G", engineCode, status.message);
  lastExtendedCode_ = static_cast<int32_t>(fileDownloader_->extendedErrorCode());
  status.url = fileDownloader_->url();
  reportError(status, true);
}

// Action 0 pauses, 1 resumes and 2 stops the download and the extraction; other values do nothing.
// The manager state is left to the caller, as cancel shows, and the result is 0 in every case.
int32_t PackageDownloadManager::clientAction(int32_t action) {
  int32_t state = 0;
  if (cursor_.current(state) != 0) {
    PdmTrace("%s",
             "State machine is going to end so no need to handle any client action on that.");
    return 0;
  }
  FileDownloader& downloader = *fileDownloader_;
  // The states that fetch something: manifest, validation data, asset and signature.
  const bool downloading = state == 0 || state == 2 || state == 6 || state == 8;
  switch (action) {
    case 0:
      if (!downloading) break;
      if (downloader.state() == FileDownloader::kDownloading)
        downloader.pause();
      else
        PdmTrace(
            "State of file downloader is %d which is not downloading state so not taking any "
            "step for pausing, just pausing the state machine.",
            downloader.state());
      break;
    case 1: {
      dle::DownloadPreference preference = downloader.preference();
      if (state == 0 || state == 6) preference.isSingleStreamFileDownload = false;
      if (state == 2) preference.isSingleStreamFileDownload = true;
      downloader.setPreference(preference);
      downloader.setProxyCredentials(initData_.preference.proxyUserName,
                                     initData_.preference.proxyPassword);
      const int32_t fileState = downloader.state();
      if (fileState == FileDownloader::kPaused || fileState == FileDownloader::kRetryableError) {
        downloader.resume();
      } else if (fileState == FileDownloader::kFatalError) {
        // A fatal download is closed instead of resumed, and the extraction it feeds stops with
        // it.
        downloader.close();
        extractManager_->stop();
      } else {
        PdmTrace(
            "State of file downloader is %d so not taking any step to resume, just resuming the "
            "state machine",
            fileState);
      }
      break;
    }
    case 2:
      if (downloading) downloader.close();
      // The extraction may run in any state of an overlapped workflow.
      extractManager_->stop();
      break;
    default:
      break;
  }
  return 0;
}

// ---- states ----

void PackageDownloadManager::runStateHandler(int32_t state) {
  // Runs on the workflow thread under lock_, so long work in a handler belongs in outsideLock.
  switch (state) {
    case 0:
    case 2:
    case 6:
      downloadState(state);
      break;
    case 1:
      parseManifestState();
      break;
    case 3:
      validationState();
      break;
    case 4:
      presenceState();
      break;
    case 5:
      startExtractionState();
      break;
    case 7:
      waitExtractionState();
      break;
    case 8:
      validateAssetSignature();
      break;
    case 9:
      actionsState();
      break;
    case 10:
      // State 10 stands last in each of the generator's sequences and has no work of its own; it
      // moves the cursor past the end.
      cursor_.advance();
      break;
    default:
      break;
  }
}

// Takes the one shared downloader a step further for the state that is fetching. kStepBusy means
// call again on the next pass. kStepDone means the file is complete and the caller must close the
// downloader before another state uses it. kStepFailed means the error has already been reported.
PackageDownloadManager::DownloadStep PackageDownloadManager::driveDownload(
    int32_t state, const std::string& url, const std::string& name, const std::string& headUrl,
    const dle::DownloadPreference& preference, bool attachValidator, int32_t failureCode) {
  FileDownloader& downloader = *fileDownloader_;
  // The arguments for the URL, name and preferences count only here; later passes go on with the
  // download already set up.
  if (!downloader.initialised()) {
    downloader.setup(url, operationFolder_, name, headUrl);
    downloader.setPreference(preference);
    downloader.setAdaptiveConnectionCount(initData_.adaptiveConnectionCount);
    downloader.setValidator(nullptr);
    if (attachValidator && validator_) downloader.setValidator(validator_.get());
    // The total is given in advance where it is known: the manifest's size for the asset itself,
    // or the caller's expected size while there is no asset. Validation data and signatures
    // fetched after a manifest get none.
    if (preference.isSingleStreamFileDownload) {
      if (asset_ && attachValidator)
        downloader.setTotalBytes(static_cast<uint64_t>(asset_->assetSize()));
      else if (!asset_ && initData_.expectedFileSize != 0)
        downloader.setTotalBytes(initData_.expectedFileSize);
    }
  }
  switch (downloader.state()) {
    case FileDownloader::kNone:
    case FileDownloader::kHandleCreated:
    case FileDownloader::kRequestGiven:
      if (!downloader.prepare()) {
        reportDownloadError(failureCode);
        return kStepFailed;
      }
      return kStepBusy;
    case FileDownloader::kReady:
      if (!downloader.run()) {
        reportDownloadError(failureCode);
        return kStepFailed;
      }
      return kStepBusy;
    case FileDownloader::kDownloading: {
      int32_t percent = static_cast<int32_t>(downloader.percentDone());
      if (percent > 100) percent = 100;
      updateProgress(state, percent, false);
      // Only this kind unpacks during the download, so its count of extracted bytes is refreshed
      // here too.
      if (state == 6 && extractManager_ && initData_.kind == kPdmPackageOverlapped) {
        const uint64_t extracted = extractManager_->extractedBytes();
        std::lock_guard<std::mutex> hold(recordLock_);
        progress_.extractedBytes = extracted;
      }
      return kStepBusy;
    }
    case FileDownloader::kRetryableError:
    case FileDownloader::kFatalError:
      PdmWarn(kTag, "%s", "Manifest file could not be downloaded");
      reportDownloadError(failureCode);
      return kStepFailed;
    case FileDownloader::kComplete:
      PdmTrace("%s", "Download Complete for the file");
      return kStepDone;
    // A paused download lands here and waits without changing anything.
    default:
      return kStepBusy;
  }
}

// Serves states 0, 2 and 6. Each pass works out the same URL, name and preferences again and
// drives the download; when it is complete, the asset is checked, the progress booked and the
// cursor advanced.
void PackageDownloadManager::downloadState(int32_t state) {
  dle::DownloadPreference preference = initData_.preference;
  // The caller's own setting is dropped; only an overlapped asset download turns this on again.
  preference.downloadTailFirst = false;
  std::string url, name, head;
  if (state == 0 || state == 2) {
    url = state == 0 ? manifestUrl_ : validationUrl_;
    name = state == 0 ? "manifest.xml" : "validation.xml";
    preference.isSingleStreamFileDownload = true;
    // A copy left by an earlier run in the caller's folder would make the engine refuse the
    // download; this one is fetched afresh.
    if (!fileDownloader_->initialised() && fileDownloader_->state() == FileDownloader::kNone)
      RemoveFileOrLink(Joined(operationFolder_, name));
  }
  if (state == 2) {
    if (initData_.sendSuiteUserAgent)
      preference.customHeaders["User-Agent"] = quenta::HTTPConnector::BuildUserAgentString("Velmora");
  } else if (state == 6) {
    url = assetUrl_;
    name = assetFileName_;
    head = headUrl_;
    // The overlapped extraction reads the file while it arrives under its temporary name.
    preference.downloadTailFirst = initData_.kind == kPdmPackageOverlapped;
    // One check before setup is enough, since the name stays the same for the run. It matters most
    // for a single file, whose name has not passed through resolveAssetFile.
    if (!fileDownloader_->initialised() && !IsPlainFileName(name)) {
      PdmError(kTag, "The file name '%s' is not a plain name", name.c_str());
      reportError(PdmStatus(kPdmBadManifest, false, ""), false);
      return;
    }
    if (preference.downloadTailFirst) fileDownloader_->setExtractManager(extractManager_.get());
  }
  const DownloadStep step = driveDownload(state, url, name, head, preference, state == 6, 0);
  if (step != kStepDone) return;
  // The next state sets up the same downloader only if it finds it uninitialised, so this file's
  // download must be closed first.
  fileDownloader_->close();
  if (state == 6 && validator_) {
    // An overlapped asset is still under its temporary name here: data.zip must be read as
    // data.zip.zamdownload.
    const std::string finished = preference.downloadTailFirst ? assetPath_ + kTempSuffix : assetPath_;
    const std::vector<bool> checked = fileDownloader_->segmentsValidatedInMemory();
    bool valid = false;
    if (!outsideLock([&] { valid = finishedAssetValid(finished, checked); })) return;
    if (!valid) {
      PdmError(kTag, "The downloaded file %s does not match its validation data",
               assetFileName_.c_str());
      // The error is retryable and the engine refuses a file that already exists, so the bad copy
      // goes before the error is reported.
      removeAssetLeftovers(assetPath_);
      PdmStatus status(-60, true, "");
      status.url = assetUrl_;
      reportError(status, false);
      return;
    }
  }
  // Booked after the check, so a file that fails it adds nothing to the completed share.
  updateProgress(state, 100, true);
  if (state == 0) {
    manifestPath_ = Joined(operationFolder_, "manifest.xml");
    PdmTrace("%s", "DOWNLOAD_ASSET_MANIFEST done");
  } else if (state == 2) {
    validationPath_ = Joined(operationFolder_, "validation.xml");
    PdmTrace("%s", "DOWNLOAD_ASSET_VALIDATION state done");
  } else {
    PdmTrace("%s", "Asset download state done");
  }
  cursor_.advance();
}

// Returns false on a cancel as well as on bad data. Callers run it through outsideLock, whose own
// result tells the two apart, so a cancelled check is not taken for a damaged file.
bool PackageDownloadManager::finishedAssetValid(const std::string& path,
                                                const std::vector<bool>& skip) {
  // Segment by segment, so that a cancel need not wait for a whole large file.
  if (!validator_) return false;
  // O_NOFOLLOW makes the open fail when the last path element is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info;
  const uint64_t expected = validator_->getExpectedFileSize();
  const uint32_t segment = validator_->getSegmentSize();
  // The size must match exactly, so a short or overlong file fails before a byte is read. A
  // segment size of 0 is refused because the loop below would not move on.
  bool valid = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && segment != 0 &&
               static_cast<uint64_t>(info.st_size) == expected;
  std::vector<char> buffer(valid ? segment : 0);
  for (uint64_t offset = 0, index = 0; valid && offset < expected; offset += segment, ++index) {
    if (cancelFlag_.load()) {
      valid = false;
      break;
    }
    // Segments beyond the end of skip are checked; with the default empty list that is all of
    // them.
    if (index < skip.size() && skip[index]) continue;
    // The last segment may be shorter: 150000 bytes in segments of 65536 give 65536, 65536 and
    // 18928.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(segment, expected - offset));
    size_t got = 0;
    // pread may deliver less than asked, so it is repeated. An interrupted call is retried; end of
    // file or another error leaves got short, which fails the segment.
    while (got < want) {
      const ssize_t n = pread(fd, buffer.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    valid = got == want && validator_->isSegmentValid(buffer.data(), static_cast<uint32_t>(want),
                                                      static_cast<uint32_t>(index));
  }
  ::close(fd);
  return valid;
}

// For data.zip this also removes data.zip.zamdownload and data.zip.zamdownload.zamd; missing ones
// are skipped.
void PackageDownloadManager::removeAssetLeftovers(const std::string& path) {
  RemoveFileOrLink(path);
  RemoveFileOrLink(path + kTempSuffix);
  RemoveFileOrLink(path + kTempSuffix + kResumeSuffix);
}

// Gets the text from the downloaded file or from the caller, parses it and keeps the asset, its
// URLs and its local name for the later states. Each failure here is final, not retryable.
void PackageDownloadManager::parseManifestState() {
  const PdmStatus failure(kPdmBadManifest, false, "");
  const bool fromFile = initData_.kind != kPdmPackageByText &&
                        initData_.kind != kPdmPackageOverlapped;
  // A manifest over the cap is refused before it is read, as an unreadable one is. The text
  // handed over is parsed where it is: a manifest may be tens of megabytes.
  const std::string& source = fromFile ? manifestPath_ : initData_.initiatorData;
  std::string fileText;
  if (fromFile) {
    if (!FileUtils::ReadTextFile(manifestPath_, fileText, kMaxManifestBytes)) {
      PdmError(kTag, "%s", UnreadableManifestError(true, manifestPath_).c_str());
      reportError(failure, false);
      return;
    }
  } else if (initData_.initiatorData.size() > kMaxManifestBytes) {
    PdmError(kTag, "%s", UnreadableManifestError(false, "(larger than allowed)").c_str());
    reportError(failure, false);
    return;
  }
  const std::string& text = fromFile ? fileText : initData_.initiatorData;
  ManifestInfo info;
  std::string error;
  if (!ParseManifest(text, baseUrl_, AllowLoopbackHttp(), fromFile, source, info, error)) {
    PdmError(kTag, "%s", error.c_str());
    reportError(failure, false);
    return;
  }
  manifestVersion_ = info.version;
  // Moved out, so info.asset must not be used after this.
  asset_ = std::move(info.asset);
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    progress_.totalBytes = static_cast<uint64_t>(asset_->assetSize());
  }
  validationUrl_ = asset_->validationUrl();
  assetUrl_ = asset_->assetUrl();
  // The local name comes from outside: refused here, before anything is fetched.
  if (!resolveAssetFile()) {
    reportError(failure, false);
    return;
  }
  PdmTrace("%s", "Pasring manifest state done");
  cursor_.advance();
}

// Accepts the validation data only if its segment size is usable and its file size equals the
// manifest's. It must come before the asset download, which attaches the validator.
void PackageDownloadManager::validationState() {
  const PdmStatus failure(kPdmBadManifest, false, "");
  // Detached first, so the downloader is not left with a pointer to a deleted validator.
  fileDownloader_->setValidator(nullptr);
  validator_.reset();
  uint64_t size = 0;
  // A missing, irregular or oversized file leaves validator_ empty and ends in the same error as
  // unusable data.
  if (FileSizeOf(validationPath_, size) && size <= kMaxDocumentSize)
    validator_.reset(validatorFactory_.createFromPath(validationPath_));
  if (!validator_) {
    PdmWarn(kTag, "Validation data for asset sequence number %u could not be initialized",
            static_cast<unsigned>(asset_ ? asset_->sequenceNumber() : 0));
    reportError(failure, false);
    return;
  }
  const uint32_t segment = validator_->getSegmentSize();
  if (segment < kMinValidationSegment || segment > kMaxValidationSegment) {
    PdmError(kTag, "The validation data's segment size %u is not one the download can use",
             static_cast<unsigned>(segment));
    reportError(failure, false);
    return;
  }
  if (!asset_ || validator_->getExpectedFileSize() != static_cast<uint64_t>(asset_->assetSize())) {
    PdmError(kTag, "%s", "The size of asset does not match with the size in the validator");
    reportError(failure, false);
    return;
  }
  // The local name was resolved and checked with the manifest.
  asset_->setPaths(assetPath_, initData_.operationUrl);
  // The asset's actions run outside lock_; the flag's address lets them see a cancel.
  asset_->setCancelFlag(&cancelFlag_);
  PdmTrace("%s", "validation parsing done done");
  cursor_.advance();
  PdmTrace("Download Start %s", assetFileName_.c_str());
}

// The name is joined to the operation folder, and files at the resulting path are later written,
// moved and removed, so it must be a plain name.
bool PackageDownloadManager::resolveAssetFile() {
  assetFileName_ = initData_.fileName.empty() ? LastPathElement(assetUrl_) : initData_.fileName;
  if (!IsPlainFileName(assetFileName_)) {
    PdmError(kTag, "The file name '%s' is not a plain name", assetFileName_.c_str());
    return false;
  }
  assetPath_ = Joined(operationFolder_, assetFileName_);
  return true;
}

// Skips the download if a complete, valid copy is already in place. Whatever else lies there is
// removed, because the engine refuses an existing file.
void PackageDownloadManager::presenceState() {
  bool valid = false;
  // A copy, so that the member is not read while lock_ is released.
  const std::string path = assetPath_;
  if (!outsideLock([&] { valid = IsRegularFile(path) && finishedAssetValid(path); })) return;
  if (!valid) {
    RemoveFileOrLink(assetPath_);
    cursor_.advance();
    return;
  }
  PdmInfo("Asset is already downloaded and validated at '%s'", assetPath_.c_str());
  cursor_.advance();
  // Books the download's share as if it had run: for the text kinds 5 from state 2 plus 95 makes
  // 100.
  updateProgress(6, 100, true);
  // Nothing to download, nothing to unpack while it arrives: on to the actions.
  int32_t next = 0;
  while (cursor_.current(next) == 0 && (next == 5 || next == 6 || next == 7)) cursor_.advance();
}

// State 5 comes before the download in the sequence, so the extractor is running when the first
// data arrives. The cursor moves on at once; state 7 does the waiting.
void PackageDownloadManager::startExtractionState() {
  extractManager_->setup(assetUrl_, operationFolder_, assetFileName_);
  extractManager_->start();
  PdmTrace("%s", "asset overlapped extraction started");
  cursor_.advance();
}

// Polled on each pass until the extractor has finished or failed. A failed extraction is not
// reported here: the file still gets its final name, and actionsState then runs the asset's
// actions on it.
void PackageDownloadManager::waitExtractionState() {
  const int32_t state = extractManager_->state();
  const uint64_t extracted = extractManager_->extractedBytes();
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    progress_.extractedBytes = extracted;
  }
  if (state != dle::FileExtractManager::kFinished && state != dle::FileExtractManager::kFailed)
    return;
  fileDownloader_->setExtractManager(nullptr);
  // The download kept its temporary name for the extraction; now it gets its own.
  if (!MoveWithoutReplacing(assetPath_ + kTempSuffix, assetPath_)) {
    PdmError(kTag, "Could not move the downloaded file to %s", assetPath_.c_str());
    // Something that has appeared at the final name since presenceState cleared it also leads
    // here; it is not replaced.
    reportError(PdmStatus(kPdmFileSystemError, false, ""), false);
    return;
  }
  PdmTrace("%s", "asset overlapped extraction completed");
  cursor_.advance();
}

// Passes straight through unless the caller asked for the check. Otherwise it fetches the
// signature over several passes and checks the asset once that download is complete.
void PackageDownloadManager::validateAssetSignature() {
  const PdmStatus failure(kPdmSignatureInvalid, false, "");
  if (!initData_.validateSignature) {
    PdmTrace("%s", "asset signature validation done");
    cursor_.advance();
    return;
  }
  // The signature travels beside the file: fetch "<file>.p7s" first.
  const std::string signatureName = assetFileName_ + ".p7s";
  // The stage makes the removal happen once per run; on later passes the file there is the one
  // being downloaded.
  if (signatureStage_ == 0) {
    RemoveFileOrLink(Joined(operationFolder_, signatureName));
    signatureStage_ = 1;
  }
  dle::DownloadPreference preference = initData_.preference;
  preference.downloadTailFirst = false;
  preference.isSingleStreamFileDownload = true;
  // No validator is attached, since the validation data describes the asset and not its signature.
  // A failed fetch is reported as an invalid signature, which is not retryable.
  const DownloadStep step = driveDownload(8, SignatureUrl(assetUrl_), signatureName, "",
                                          preference, false, kPdmSignatureInvalid);
  if (step != kStepDone) return;
  fileDownloader_->close();
  bool trusted = false;
  std::string chain;
  const std::string path = assetPath_;
  if (!outsideLock([&] { trusted = CryptUtils::HasTrustedPublisherSignature(path, chain); }))
    return;
  // The status is the same with or without a chain; only the log line depends on it.
  if (!trusted) {
    if (!chain.empty())
      PdmError("validateAssetSignature", "%s",
               "ZAM Helper: Process certificate didnt match to Zorvo certificate!");
    reportError(failure, false);
    return;
  }
  PdmTrace("%s", "asset signature validation done");
  cursor_.advance();
}

// Outcome 1 from the actions leaves the cursor in place, so they are called again on the next
// pass; 2 is an error, and other values complete the state.
void PackageDownloadManager::actionsState() {
  if (!asset_) {
    PdmError(kTag, "%s", "asset parameter is null.");
    reportError(PdmStatus(kPdmNoActionType, false, ""), false);
    return;
  }
  const std::string fileName = assetFileName_;
  // The archive was unpacked as it arrived: a second pass would only write it all again.
  if (initData_.kind == kPdmPackageOverlapped &&
      extractManager_->state() == dle::FileExtractManager::kFinished) {
    // updateProgress gives state 9 no share for this kind, so the percentage stays as the download
    // left it.
    updateProgress(9, 100, true);
    PdmTrace("%s", "asset execution state done");
    cursor_.advance();
    return;
  }
  PdmTrace("Download END %s", fileName.c_str());
  PdmTrace("Extraction Start %s", fileName.c_str());
  int32_t actionType = 0;
  void* result = nullptr;
  int32_t outcome = 0;
  // start and close stop this thread before they release asset_, so the raw pointer stays valid
  // while lock_ is free.
  AssetBase* asset = asset_.get();
  if (!outsideLock([&] { outcome = asset->executeActions(actionType, result); })) return;
  if (outcome == 1) return;
  if (outcome == 2) {
    // The action type tells the two errors apart: 0 means kPdmNoActionType, other values mean
    // kPdmActionFailed.
    reportError(PdmStatus(actionType == 0 ? kPdmNoActionType : kPdmActionFailed, false, ""),
                false);
    return;
  }
  updateProgress(9, 100, true);
  PdmTrace("%s", "asset execution state done");
  cursor_.advance();
  PdmTrace("Extraction End %s", fileName.c_str());
}

}  // namespace pdm
