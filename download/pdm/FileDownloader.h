#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "DownloadLibrary.h"

namespace dle {
class FileExtractManager;
class ValidatorBase;
}  // namespace dle

namespace pdm {

// The package download manager's handle on the download engine: one engine download at a time
// (manifest, validation data, asset, one after the other), driven through the engine's flat
// interface from the workflow thread and told about by the engine's notifications. Each file
// downloader is one user of the process's engine library, which the last one closes.
class FileDownloader : public dle::IDleIntercept {
 public:
  enum State : int32_t {
    kNone = 0,
    kHandleCreated = 1,
    kRequestGiven = 2,
    kReady = 3,
    kDownloading = 4,
    kPaused = 5,
    kRetryableError = 7,
    kFatalError = 8,
    kComplete = 9,
  };

  FileDownloader();
  virtual ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  bool setup(const std::string& url, const std::string& folder, const std::string& fileName,
             const std::string& headUrl);
  void setPreference(const dle::DownloadPreference& preference) { preference_ = preference; }
  // Taken by the engine with the request, when the download is prepared.
  void setAdaptiveConnectionCount(bool adaptive) { request_.adaptiveConnectionCount = adaptive; }
  // The previous validator, or null when this one is already attached. Segments are then cut
  // as the validation data cuts them and asked for without compression.
  dle::ValidatorBase* setValidator(dle::ValidatorBase* validator);
  void setExtractManager(dle::FileExtractManager* extractManager) {
    extractManager_.store(extractManager);
  }
  void setTotalBytes(uint64_t totalBytes) { totalBytes_ = totalBytes; }

  bool prepare();
  bool run();
  bool pause();
  bool resume();
  bool close();
  int32_t setProxyCredentials(const std::string& userName, const std::string& password);
  float percentDone() const;

  bool initialised() const { return initialised_; }
  int32_t state() const { return state_.load(); }
  int32_t errorType() const { return errorType_.load(); }
  int64_t extendedErrorCode() const { return extendedErrorCode_.load(); }
  bool retryable() const { return retryable_.load(); }
  const std::string& url() const { return request_.serverfullpath; }
  uint64_t totalBytes() const { return totalBytes_; }
  uint64_t downloadedBytes() const { return downloadedBytes_.load(); }
  const dle::DownloadPreference& preference() const { return preference_; }
  // By index, the segments whose bytes the attached validator accepted in memory since it was
  // attached (a segment an earlier run left is read back and checked too). The engine writes
  // exactly the bytes it validated, so a check of the finished file need not read those again.
  std::vector<bool> segmentsValidatedInMemory() const;

  int32_t notify(int32_t kind, void* data, uint64_t size) override;

  // The engine library's users in this process (for tests).
  static int32_t LibraryUsers();

 private:
  void keepEngineStatus();

  dle::DownloaderHandle* handle_ = nullptr;
  dle::DownloadRequest request_;
  uint64_t totalBytes_ = 0;
  std::atomic<uint64_t> downloadedBytes_{0};
  bool initialised_ = false;
  bool rangesSupported_ = false;
  std::atomic<int32_t> state_{kNone};
  dle::DownloadPreference preference_;
  std::atomic<dle::ValidatorBase*> validator_{nullptr};
  std::atomic<dle::FileExtractManager*> extractManager_{nullptr};
  mutable std::mutex validatedLock_;
  std::vector<bool> validated_;
  std::atomic<int32_t> errorType_{0};
  std::atomic<int64_t> extendedErrorCode_{0};
  std::atomic<bool> retryable_{false};
  // Counted once among the library's users, from the first set-up to the destruction.
  bool libraryUser_ = false;
};

}  // namespace pdm
