/*
 * Unpacks a zip archive while its download is still running. The downloader reports each segment
 * it has written; a main thread waits for the archive's tail, reads the central directory, creates
 * the folders and groups the files by the segment they start in. Each file then goes to one of
 * three helper threads as soon as every segment it spans is on disk. The threads steer by one
 * shared atomic state, which a stop request or a failure changes to end their loops. Setup must
 * come before start and before the first reported segment, because it clears the set of segments.
 */
#include "FileExtractManager.h"

#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Logger.h"
#include "ObjectQueue.h"
#include "ZipFdSource.h"
#include "platform/UniqueFd.h"

namespace dle {
namespace {
const char kTag[] = "FileExtractManager";
constexpr int kDebug = 20, kWarn = 40, kError = 50;
constexpr int kHelpers = 3;
constexpr uint32_t kDefaultSegmentSize = 2 << 20;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// One helper thread's working set. Each has its own UnzipHandler, so helpers move through the
// archive independently. The queue only borrows its entries, which groups_ owns, and a null
// pointer in it marks the end.
struct FileExtractManager::Helper {
  FileExtractManager* manager = nullptr;
  std::string archivePath;
  std::string folder;
  ObjectQueue<LocalFileInfo*> queue;
  UnzipHandler handler;
  quenta::Thread thread;
  bool started = false;
};

FileExtractManager::FileExtractManager(IExtractOwner* owner) : owner_(owner) { reset(); }

// The stop request is stored before the thread is stopped, so that the polling loops can leave.
// The entries go last because helpers read them through borrowed pointers.
FileExtractManager::~FileExtractManager() {
  state_.store(kStopRequested);
  if (threadStarted_) thread_.Stop(nullptr, false);
  releaseEntries();
}

void FileExtractManager::releaseEntries() {
  for (auto& group : groups_)
    for (LocalFileInfo* info : group.second.entries) delete info;
  groups_.clear();
}

// Must not be called while an extraction runs, since it deletes entries the helpers may still
// hold.
void FileExtractManager::reset() {
  centralDirectoryOnDisk_ = archiveOpened_ = fileListBuilt_ = false;
  segments_.clear();
  releaseEntries();
  state_.store(kNew);
  segmentSize_ = kDefaultSegmentSize;
  quenta::ScopedLock hold(lock_);
  extractedBytes_ = 0;
}

void FileExtractManager::setup(const std::string& address, const std::string& downloadFolder,
                               const std::string& fileName) {
  reset();
  address_ = address;
  downloadFolder_ = downloadFolder;
  fileName_ = fileName;
}

// A failed thread start may be tried again, but after a successful one further calls return false,
// even after a new setup, which leaves threadStarted_ alone.
bool FileExtractManager::start() {
  if (threadStarted_) return false;
  threadStarted_ = thread_.Start(mainThreadProc, this);
  return threadStarted_;
}

// Only sets the state. A helper looks at it between entries, so a file being extracted is finished
// or fails first.
void FileExtractManager::stop() { state_.store(kStopRequested); }

void FileExtractManager::segmentWritten(int32_t index) { segments_.insert(index); }

uint64_t FileExtractManager::extractedBytes() {
  quenta::ScopedLock hold(lock_);
  return extractedBytes_;
}

std::string FileExtractManager::downloadFilePath() const {
  return downloadFolder_ + "/" + fileName_ + ".zamdownload";
}

// The exchange succeeds only from kRunning, so a failure that comes after a stop request does not
// overwrite it.
void FileExtractManager::fail() {
  int32_t running = kRunning;
  state_.compare_exchange_strong(running, kFailed);
}

void FileExtractManager::log(int level, const char* format, ...) {
  quenta::Logger* logger = owner_ != nullptr ? owner_->logger() : nullptr;
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->LogTaggedV(level, "", "", kTag, format, args);
  va_end(args);
}

// With the default segment size of 2097152 bytes, offset 5000000 lies in segment 2, which starts
// at 4194304.
int32_t FileExtractManager::segmentOf(uint64_t offset) const {
  return static_cast<int32_t>(offset / segmentSize_);
}

// Goes by the last byte, not the size: 4194304 bytes in segments of 2097152 end in segment 1,
// while the size itself would give 2.
int32_t FileExtractManager::lastSegment() const {
  return archiveSize_ == 0 ? 0 : segmentOf(archiveSize_ - 1);
}

bool FileExtractManager::segmentsDownloaded(int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i)
    if (!segments_.contains(i)) return false;
  return true;
}

// All helpers add to the same total, hence the lock. The bytes are added to what was counted
// before, not stored as a new total.
int32_t FileExtractManager::progressCallback(UnzipProgress* progress) {
  auto* manager = static_cast<FileExtractManager*>(progress->context);
  if (manager != nullptr) {
    quenta::ScopedLock hold(manager->lock_);
    manager->extractedBytes_ += progress->bytes;
  }
  return 0;
}

void FileExtractManager::mainThreadProc(void* manager) { static_cast<FileExtractManager*>(manager)->run(); }

void FileExtractManager::run() {
  log(kDebug, "Starting the overlapped extraction.");
  int32_t fresh = kNew;
  // A stop requested before the thread gets here has already replaced kNew, so the exchange fails
  // and nothing is extracted.
  if (!state_.compare_exchange_strong(fresh, kRunning)) return;
  // A segment size of zero would make segmentOf divide by zero.
  if (owner_ == nullptr || owner_->segmentSize() == 0 || owner_->archiveSize() == 0) {
    log(kError, "No archive size or segment size to extract with");
    fail();
    return;
  }
  segmentSize_ = owner_->segmentSize();
  archiveSize_ = owner_->archiveSize();
  handler_.setEntryMode(owner_->entryMode());
  const std::string path = downloadFilePath();
  const std::string folder = owner_->extractionFolder();
  const int32_t last = lastSegment();

  while (state_.load() == kRunning) {
    // The end record sits at the tail of a zip and may straddle the last segment boundary, so the
    // last two segments are awaited. An archive of one segment has no earlier one to wait for.
    if (!segments_.contains(last) || (last > 0 && !segments_.contains(last - 1))) {
      Sleep(100);
      continue;
    }
    if (!archiveOpened_) {
      platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ZipFdSource source(fd.get());
      ZipCentralDirectory end;
      // A miss is final only once all segments are on disk. Until then the file may still be too
      // short, or the record may begin in a segment yet to arrive, so the loop tries again.
      if (!fd.valid() || source.size() < archiveSize_ || !end.locate(source)) {
        if (segmentsDownloaded(0, last)) {
          log(kError, "The archive %s has no sound end record", path.c_str());
          fail();
          break;
        }
        Sleep(10);
        continue;
      }
      centralDirectoryOffset_ = end.centralDirectoryOffset();
      log(kDebug, "zip central directory marker is downloaded.");
      archiveOpened_ = true;
    }
    if (!centralDirectoryOnDisk_) {
      // The directory reaches from its offset to the tail: if it starts in segment 2 and the last
      // is 4, segments 2, 3 and 4 must be there.
      if (!segmentsDownloaded(segmentOf(centralDirectoryOffset_), last)) {
        Sleep(10);
        continue;
      }
      log(kDebug, "zip central directory and filelist are downloaded ");
      centralDirectoryOnDisk_ = true;
    }
    if (!fileListBuilt_) {
      if (!handler_.openPartial(path.c_str()) || !buildFileList()) {
        log(kError, "Refused the archive %s", path.c_str());
        fail();
        break;
      }
      log(kDebug, "zip file list is populated");
    }
    std::unique_ptr<Helper[]> helpers(new Helper[kHelpers]);
    for (int i = 0; i < kHelpers; ++i) {
      helpers[i].manager = this;
      helpers[i].archivePath = path;
      helpers[i].folder = folder;
      helpers[i].started = helpers[i].thread.Start(helperThreadProc, &helpers[i]);
      // The failed state makes dispatch return without queuing anything, while helpers already
      // started are still ended below.
      if (!helpers[i].started) fail();
    }
    handler_.setCallback(progressCallback, this);
    dispatch(helpers.get());
    log(kDebug, "All are added and waiting for helper threads to complete");
    for (int i = 0; i < kHelpers; ++i) {
      // The null goes in after all entries, so a helper works through its queue before it ends.
      // The threads must be stopped before the helpers array is freed, as each holds a pointer
      // into it.
      helpers[i].queue.push(nullptr);
      if (helpers[i].started) helpers[i].thread.Stop(nullptr, false);
    }
    log(kDebug, "All helper threads have completed");
    if (state_.load() == kRunning) {
      // Every entry is written: only now may links appear, and folders lose their write bits.
      bool ok = true;
      // The call stands before "&& ok" so that every handler creates its links even when an
      // earlier one failed.
      for (int i = 0; i < kHelpers; ++i) ok = helpers[i].handler.createDeferredSymlinks() && ok;
      ok = handler_.createDeferredSymlinks() && ok;
      ok = handler_.applyDeferredFolderModes() && ok;
      if (!ok) {
        log(kError, "Failed to create the links or folder modes in %s", folder.c_str());
        fail();
      }
      int32_t running = kRunning;
      // A stop that came in while the links were made is kept, not replaced by kFinished.
      state_.compare_exchange_strong(running, kFinished);
    }
    break;
  }
  handler_.close();
}

// Goes over the groups every 10 ms until all entries are queued or the state leaves kRunning. The
// map key is the segment an entry starts in, so key and endSegment together give the range to
// check.
void FileExtractManager::dispatch(Helper* helpers) {
  for (;;) {
    const int32_t state = state_.load();
    if (state != kRunning) return;
    bool pending = false;
    for (auto& group : groups_) {
      if (group.second.allQueued) continue;
      // Assumed true and taken back below if an entry still waits; later rounds then skip groups
      // that are done.
      group.second.allQueued = true;
      for (LocalFileInfo* info : group.second.entries) {
        if (info->queued) continue;
        if (segmentsDownloaded(group.first, info->endSegment)) {
          info->queued = true;
          // The entry number fixes the helper: with three of them, entry 7 goes to helper 1. No
          // entry reaches two helpers.
          helpers[info->entryNumber % kHelpers].queue.push(info);
        } else {
          group.second.allQueued = false;
          pending = true;
        }
      }
    }
    if (!pending) return;
    Sleep(10);
  }
}

bool FileExtractManager::buildFileList() {
  if (!handler_.checkNames(false)) return false;
  const std::string folder = owner_->extractionFolder();
  const auto& entries = handler_.directory().entries();
  for (const ZipEntryRecord& e : entries) {
    const bool isFolder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    if (isFolder) {
      // Folders now, so every one the archive lists exists before the helpers run.
      if (!handler_.goToFilePos(e.centralHeaderOffset, e.index) ||
          !handler_.extractCurrentFile(folder.c_str(), false, -1, true))
        return false;
      continue;
    }
    auto* info = new LocalFileInfo;
    // The handler finds an entry by its central header, while the grouping below uses the local
    // header, where the entry's own data begins.
    info->position = e.centralHeaderOffset;
    info->entryNumber = e.index;
    // Everything up to the next record may belong to this one (its local extra field included).
    info->endSegment = segmentOf(e.nextRecordOffset - 1);
    groups_[segmentOf(e.localHeaderOffset)].entries.push_back(info);
  }
  fileListBuilt_ = true;
  return true;
}

void FileExtractManager::helperThreadProc(void* record) {
  auto* helper = static_cast<Helper*>(record);
  FileExtractManager* manager = helper->manager;
  manager->log(kDebug, "Starting helper thread function for unzipping %s at %s", helper->archivePath.c_str(),
               helper->folder.c_str());
  UnzipHandler& handler = helper->handler;
  handler.setEntryMode(manager->owner_->entryMode());
  // One helper that cannot open the archive fails the whole extraction, because the entries
  // assigned to it would go to no other helper.
  if (!handler.openPartial(helper->archivePath.c_str())) {
    manager->fail();
    manager->log(kError, "failed to open zip file %s in seperate thread", helper->archivePath.c_str());
    return;
  }
  handler.setCallback(progressCallback, manager);
  for (;;) {
    const int32_t state = manager->state_.load();
    if (state == kStopRequested || state == kFailed) break;
    LocalFileInfo* info = nullptr;
    if (!helper->queue.pop(info)) {
      Sleep(10);
      continue;
    }
    if (info == nullptr) break;
    // An entry gets two tries, 100 ms apart. A second failure sets the shared state, which also
    // ends dispatch and the other helpers.
    if (handler.goToFilePos(info->position, info->entryNumber) &&
        handler.extractCurrentFile(helper->folder.c_str(), false, -1, true))
      continue;
    Sleep(100);
    manager->log(kWarn, "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)",
                 static_cast<unsigned long>(info->position), static_cast<unsigned long>(info->entryNumber),
                 static_cast<unsigned long>(info->endSegment));
    if (handler.goToFilePos(info->position, info->entryNumber) &&
        handler.extractCurrentFile(helper->folder.c_str(), false, -1, true))
      continue;
    manager->log(kError, "Error in extracting file position %lu numfile %lu with end segment %lu",
                 static_cast<unsigned long>(info->position), static_cast<unsigned long>(info->entryNumber),
                 static_cast<unsigned long>(info->endSegment));
    manager->fail();
    break;
  }
  // run still asks this handler for its deferred links after the thread has ended, so the Helper
  // has to outlive its thread.
  handler.close();
  manager->log(kDebug, "Ending helper thread function for unzipping");
}

}  // namespace dle
