#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "DownloadedSegmentSet.h"
#include "IExtractOwner.h"
#include "LocalFileInfo.h"
#include "Mutex.h"
#include "Thread.h"
#include "UnzipHandler.h"

namespace dle {

// Unpacks a ZIP archive while it downloads: once its end and central directory are on disk the
// entries are listed, and each goes to one of three helper threads as soon as every segment its
// record may reach has been announced with segmentWritten. Links and folder modes come last,
// from this thread, after every helper ended.
class FileExtractManager {
 public:
  enum State : int32_t { kNew = 0, kStopRequested = 1, kRunning = 2, kFinished = 3, kFailed = 4 };

  explicit FileExtractManager(IExtractOwner* owner);
  virtual ~FileExtractManager();
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  void reset();
  void setup(const std::string& address, const std::string& downloadFolder, const std::string& fileName);
  virtual bool start();
  void stop();
  void segmentWritten(int32_t index);

  int32_t state() const { return state_.load(); }
  uint64_t extractedBytes();
  // The engine's temporary download file: folder + "/" + name + ".zamdownload".
  std::string downloadFilePath() const;

 private:
  struct Group {
    bool allQueued = false;
    std::list<LocalFileInfo*> entries;
  };
  struct Helper;

  static void mainThreadProc(void* manager);
  static void helperThreadProc(void* helper);
  static int32_t progressCallback(UnzipProgress* progress);
  void run();
  void dispatch(Helper* helpers);
  bool segmentsDownloaded(int32_t first, int32_t last);
  bool buildFileList();
  int32_t segmentOf(uint64_t offset) const;
  int32_t lastSegment() const;
  // Running becomes failed; a stop request stays.
  void fail();
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void releaseEntries();

  IExtractOwner* owner_;
  bool centralDirectoryOnDisk_ = false;
  bool archiveOpened_ = false;
  bool fileListBuilt_ = false;
  std::atomic<int32_t> state_{kNew};
  uint32_t segmentSize_ = 2 << 20;
  uint64_t archiveSize_ = 0;
  uint64_t centralDirectoryOffset_ = 0;
  uint64_t extractedBytes_ = 0;
  quenta::Mutex lock_;
  DownloadedSegmentSet segments_;
  std::map<int32_t, Group> groups_;
  std::string address_, downloadFolder_, fileName_;
  quenta::Thread thread_;
  bool threadStarted_ = false;
  UnzipHandler handler_;
};

}  // namespace dle
