// The installer locks and the state that takes them: one installer per machine.

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <thread>

#include "ApplicationContext.h"
#include "InstallerLocks.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "WorkflowManager.h"
#include "platform/Folders.h"

namespace {

constexpr char kLogTag[] = "WorkflowManager";

// The semaphores of this installer are keyed on "/tmp" itself.
constexpr int32_t kKeyOnTmp = 0;

std::unique_ptr<quenta::Semaphore> MakeSemaphore(int32_t keyId) {
  return std::make_unique<quenta::Semaphore>(keyId, 1, kKeyOnTmp, nullptr, 0);
}

}  // namespace

void WorkflowManager::processAcquireLocksState() {
  setCurrentScreen(WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
  if (acquireInstallerLocks()) {
    setCurrentState(WorkflowState::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (!context_.isSilentMode()) context_.getOtherInstallerHandler()->start(0);
    return;
  }
  if (lockFailureKind != LockFailureKind::kInstallerLockBusy) return;
  if (context_.isSilentMode()) {
    setErrorText("BootsrapperLockAcquireFailed");
    setWorkflowError(81, 1);
    return;
  }
  // Hand over to the installer that holds the lock; the workflow waits meanwhile.
  context_.getOtherInstallerHandler()->start(1);
  setCurrentUIAction(UIAction::kWaitingForUser);
}

bool WorkflowManager::acquireBootstrapperLock() {
  installerLock_ = std::make_unique<QuentaUtils::SystemLevelMutex>(InstallerLocks::kInstallerLockId);
  if (installerLock_->TryLock() && acquireRootInstallerLock()) {
    CoreLog(kLogTag, 30, "", "%s", "Bootstrapper Lock acquired");
    return true;
  }
  CoreLog(kLogTag, 50, "", "%s", "Failed to acquire Bootstrapper Lock");
  installerLock_.reset();
  return false;
}

bool WorkflowManager::acquireRootInstallerLock() {
  // Any local user can free or remove the System V set; two root installers must still never
  // run at once, so root's also hold a file only root can reach. A lock file that cannot be
  // trusted counts as held: running beside another root installer is worse than not running.
  if (geteuid() != 0) return true;
  rootInstallerLock_ = std::make_unique<quenta::ExclusiveFileLock>(
      platform::RootPath(InstallerLocks::kRootInstallerLockFolder),
      InstallerLocks::kRootInstallerLockFile);
  if (rootInstallerLock_->TryLock()) return true;
  CoreLog(kLogTag, 50, "", "Root installer lock %s is %s", rootInstallerLock_->GetPath().c_str(),
          rootInstallerLock_->LastFailure() == quenta::ExclusiveFileLock::Failure::kBusy
              ? "held by another installer"
              : "refused");
  rootInstallerLock_.reset();
  return false;
}

bool WorkflowManager::holdRootInstallerLockForChild() {
  // The user's installer holds the System V set for the child, and any local user can free
  // that set: the child, which installs as root, holds root's lock file itself, so a root
  // installer started meanwhile finds it taken.
  if (acquireRootInstallerLock()) return true;
  CoreLog(kLogTag, 50, "", "%s", "Another root installer is running: the elevated child stops");
  return false;
}

bool WorkflowManager::acquireBootstrapperLockWithRetry() {
  const int attempts = shortLockWait ? 4 : 8;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (acquireBootstrapperLock()) return true;
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  lockFailureKind = LockFailureKind::kInstallerLockBusy;
  return false;
}

bool WorkflowManager::acquireInstallerLocks() {
  if (!acquireBootstrapperLockWithRetry()) return false;

  if (!context_.isSilentMode()) {
    btxLock_ = MakeSemaphore(InstallerLocks::kBtxLockId);
    if (!btxLock_->TryLock()) {
      CoreLog(kLogTag, 50, "", "%s", "Failed to acquire BTX Lock");
      setErrorText("BTXLockAcquireFailed");
      setWorkflowError(81, 0);
      lockFailureKind = LockFailureKind::kBtxLockBusy;
      btxLock_.reset();
      releaseLocks(true);
      lockFailureKind = LockFailureKind::kBtxLockBusy;
      return false;
    }
    CoreLog(kLogTag, 30, "", "%s", "BTX Lock acquired");
  }

  const bool vorneBusy = quenta::IsSystemLevelMutexLocked(InstallerLocks::kVorneWorkflowId);
  const bool kqBusy =
      !context_.isUpdaterMode && quenta::IsSystemLevelMutexLocked(InstallerLocks::kKqWorkflowId);
  const bool zamBusy = quenta::IsSemaphoreLockHeld(InstallerLocks::kZamWorkflowId,
                                                   InstallerLocks::kZamWorkflowSlots, kKeyOnTmp,
                                                   nullptr, 0);
  if (vorneBusy || kqBusy) {
    CoreLog(kLogTag, 50, "", "%s", "Dep workflow is going on");
    setErrorText(std::string("DepWorkflow") + (vorneBusy ? "Vorne" : "") + (kqBusy ? "KQ" : ""));
    setWorkflowError(81, 0);
    releaseLocks(true);
    lockFailureKind = kqBusy ? LockFailureKind::kKqBusy : LockFailureKind::kVorneBusy;
    return false;
  }
  if (zamBusy) {
    CoreLog(kLogTag, 50, "", "%s", "ZAM workflow is going on");
    setWorkflowError(82, 1);
    releaseLocks(true);
    lockFailureKind = LockFailureKind::kZamBusy;
    return false;
  }
  lockFailureKind = LockFailureKind::kAllTaken;
  return true;
}

bool WorkflowManager::releaseLocks(bool keepInstallationLock) {
  rootInstallerLock_.reset();
  if (installerLock_) {
    if (!installerLock_->Unlock()) CoreLog(kLogTag, 50, "", "%s", "Failed to release bootstrapper lock");
    installerLock_.reset();
  }
  if (btxLock_) {
    if (!btxLock_->Unlock()) CoreLog(kLogTag, 50, "", "%s", "Failed to release btx lock");
    btxLock_.reset();
  }
  if (!keepInstallationLock && zvlInstallationLock_) {
    if (!zvlInstallationLock_->Unlock()) CoreLog(kLogTag, 50, "", "%s", "Failed to release zvlInstallation lock");
    zvlInstallationLock_.reset();
  }
  lockFailureKind = LockFailureKind::kReleased;
  return true;
}

bool WorkflowManager::acquireZvlInstallationLock() {
  zvlInstallationLock_ = MakeSemaphore(InstallerLocks::kZvlInstallationLockId);
  if (zvlInstallationLock_->TryLock()) return true;
  CoreLog(kLogTag, 50, "", "%s", "Failed to Acquire zvl installation lock.");
  return false;
}
