#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AssetBase.h"
#include "FileDownloader.h"
#include "IExtractOwner.h"
#include "Mutex.h"
#include "PDMWorkflowGenerator.h"
#include "PdmRecords.h"
#include "Thread.h"
#include "ValidatorFactory.h"
#include "WorkflowCursor.h"

namespace dle {
class FileExtractManager;
}

namespace pdm {

// Runs one download operation as a workflow: a fixed sequence of states (fetch and parse the
// manifest and the validation data, download the asset, check it, unpack it) stepped every
// 100 ms on a thread of its own under the manager's lock. Long steps (hashing, unpacking, the
// signature check) run with the lock released and look at a cancel flag; progress and status
// have a small lock of their own, and notifications go out with no lock held.
class PackageDownloadManager : public dle::IExtractOwner {
 public:
  PackageDownloadManager();
  ~PackageDownloadManager() override;
  PackageDownloadManager(const PackageDownloadManager&) = delete;
  PackageDownloadManager& operator=(const PackageDownloadManager&) = delete;

  int32_t init(const PdmInitData& data);
  int32_t start();
  int32_t getProgress(PdmProgress& out);
  int32_t getStatus(PdmStatus& out);
  int32_t cancel();
  // Cancels, waits for the workflow thread and releases everything; kind 0 removes its folder.
  void close();

  int32_t kind() const { return initData_.kind; }
  // The workflow thread's step of a state (lock held).
  void runStateHandler(int32_t state);

  // What the overlapped extraction needs.
  std::string extractionFolder() const override { return initData_.operationUrl; }
  uint64_t archiveSize() const override;
  uint32_t segmentSize() const override;
  int32_t entryMode() const override { return 0; }
  quenta::Logger* logger() const override;

 private:
  struct Notification {
    int32_t kind;
    PdmProgress progress;
    PdmStatus status;
    zorvo::PackageDownloadManager::IPdmIntercept* intercept;
  };
  enum DownloadStep { kStepBusy, kStepDone, kStepFailed };

  static void workflowThreadProc(void* manager);
  void resetRun();
  bool prepareOperationFolder();
  void setManagerState(int32_t state);
  void updateProgress(int32_t state, int32_t percent, bool complete);
  void notifyClient(int32_t kind);
  void flushNotifications();
  void reportError(PdmStatus status, bool withEngineDetails);
  void reportDownloadError(int32_t replaceCode = 0);
  int32_t clientAction(int32_t action);
  void waitStep();
  // Runs work with the manager's lock released; true when the workflow still runs afterwards.
  bool outsideLock(const std::function<void()>& work);

  DownloadStep driveDownload(int32_t state, const std::string& url, const std::string& name,
                             const std::string& headUrl, const dle::DownloadPreference& preference,
                             bool attachValidator, int32_t failureCode);
  void downloadState(int32_t state);
  void parseManifestState();
  void validationState();
  void presenceState();
  void startExtractionState();
  void waitExtractionState();
  void validateAssetSignature();
  void actionsState();
  bool resolveAssetFile();
  // Every segment of the file at path against the validation data, but those marked in skip
  // (segments already checked in memory on their way to the file); the size always.
  bool finishedAssetValid(const std::string& path, const std::vector<bool>& skip = {});
  void removeAssetLeftovers(const std::string& path);

  int32_t completedWeight_ = 0;
  bool initialised_ = false;
  PdmProgress progress_;
  int32_t lastExtendedCode_ = 0;
  PdmStatus status_;
  PdmInitData initData_;
  std::string baseUrl_;
  std::string operationFolder_;
  std::string manifestUrl_;
  std::string manifestVersion_;
  std::string manifestPath_;
  std::string validationUrl_;
  std::string validationPath_;
  std::string assetUrl_;
  std::string headUrl_;
  std::string assetFileName_;
  std::string assetPath_;
  dle::ValidatorFactory validatorFactory_;
  std::unique_ptr<dle::ValidatorBase> validator_;
  std::unique_ptr<AssetBase> asset_;
  zorvo::PackageDownloadManager::PDMWorkflowGenerator generator_;
  quenta::Thread workflowThread_;
  bool threadStarted_ = false;
  zorvo::PackageDownloadManager::WorkflowCursor cursor_;
  std::unique_ptr<FileDownloader> fileDownloader_;
  std::unique_ptr<dle::FileExtractManager> extractManager_;
  std::atomic<int32_t> managerState_{kPdmIdle};
  quenta::Mutex lock_;

  // Starts and the close one at a time (they wait for the workflow thread without lock_).
  std::mutex startLock_;
  // progress_ and status_.
  mutable std::mutex recordLock_;
  std::mutex pendingLock_;
  std::vector<Notification> pending_;
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> cancelFlag_{false};
  bool closed_ = false;
  // Where the signature step is: 0 not begun, 1 fetching the signature file.
  int32_t signatureStage_ = 0;
  // The kind-0 folder made by this manager, removed at the close or a new start.
  std::string ownFolder_;
};

}  // namespace pdm
