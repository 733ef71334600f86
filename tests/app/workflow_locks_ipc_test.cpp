// The machine-wide installer locks and the state that takes them. These tests hold the real
// System V locks, so they run one at a time.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ApplicationContext.h"
#include "ExclusiveFileLock.h"
#include "InstallerLocks.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "Semaphore.h"
#include "SystemLevelMutex.h"
#include "WorkflowManager.h"
#include "platform/Folders.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
namespace WS = WorkflowState;

// One slot makes this behave like a lock: after one TryLock succeeds, a second object on the same
// key is refused. The tests use it to play another installer and to probe what the workflow holds.
std::unique_ptr<quenta::Semaphore> OneSlotSemaphore(int32_t keyId) {
  return std::make_unique<quenta::Semaphore>(keyId, 1, 0, nullptr, 0);
}

// Each test drives workflow_ through the real locks and then checks them from outside, through
// separate lock objects on the same ids. The locks are shared by the whole machine, so a test has
// to end with them given back or the next one meets a busy lock.
class WorkflowLocksTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(true);
  }

  // A silent run keeps the error code (an interactive alert clears it).
  void Silent() { context_->isSilent = true; }

  // A silent run that meets a busy installer lock gives up with 81.
  void ExpectSilentRunGivesUpWith81() {
    Silent();
    // Setting the state by hand lets a single workflowStep run the whole lock attempt, without the
    // steps that would lead up to it.
    workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
    ::testing::internal::CaptureStdout();
    workflow_->workflowStep();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Installation failed with error code: 81\n");
    EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kInstallerLockBusy);
    EXPECT_EQ(workflow_->errorText(), "BootsrapperLockAcquireFailed");
  }
  void Interactive() { ASSERT_TRUE(context_->initialize(0, nullptr)); }

  // Runs the acquisition with stdout captured, so that the line a silent run prints on failure
  // lands in output_, where a test can compare it.
  bool Acquire() {
    ::testing::internal::CaptureStdout();
    const bool taken = workflow_->acquireInstallerLocks();
    output_ = ::testing::internal::GetCapturedStdout();
    return taken;
  }

  // Answers by trying to take the lock. The loop over busy cases calls this and then acquires
  // again, so it relies on the probe giving the lock back when it goes out of scope.
  static bool InstallerLockIsFree() {
    QuentaUtils::SystemLevelMutex probe(InstallerLocks::kInstallerLockId);
    return probe.TryLock();
  }

  // The file a root installer locks besides the System V set, as another installer would open it.
  static std::unique_ptr<quenta::ExclusiveFileLock> RootLockFile() {
    // The object comes back unlocked; the caller decides with TryLock whether to hold the file or
    // only to test it.
    return std::make_unique<quenta::ExclusiveFileLock>(
        platform::RootPath(InstallerLocks::kRootInstallerLockFolder),
        InstallerLocks::kRootInstallerLockFile);
  }

  std::string output_;
};

TEST_F(WorkflowLocksTest, TakesEverythingAndReleasesIt) {
  Interactive();
  ASSERT_TRUE(Acquire());
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kAllTaken);
  EXPECT_TRUE(capture_.Logged(30, "Bootstrapper Lock acquired"));
  EXPECT_TRUE(capture_.Logged(30, "BTX Lock acquired"));
  EXPECT_FALSE(InstallerLockIsFree());
  // The same object is refused here and succeeds after releaseLocks, which shows that the release,
  // and not a fresh object, made the difference.
  auto btx = OneSlotSemaphore(InstallerLocks::kBtxLockId);
  EXPECT_FALSE(btx->TryLock());
  // Without root the workflow leaves the lock file alone, so its state is checked only when the
  // test runs as root.
  const bool root = geteuid() == 0;
  auto file = RootLockFile();
  if (root) {
    EXPECT_FALSE(file->TryLock());
  }

  EXPECT_TRUE(workflow_->releaseLocks(false));
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kReleased);
  EXPECT_TRUE(InstallerLockIsFree());
  EXPECT_TRUE(btx->TryLock());
  if (root) {
    EXPECT_TRUE(file->TryLock());
  }
}

TEST_F(WorkflowLocksTest, SilentRunTakesNoBtxLock) {
  Silent();
  auto btx = OneSlotSemaphore(InstallerLocks::kBtxLockId);
  // Held on purpose: if a silent run tried this lock at all, the Acquire below would fail.
  ASSERT_TRUE(btx->TryLock());  // another installer of this program
  EXPECT_TRUE(Acquire());
  EXPECT_FALSE(capture_.Logged(30, "BTX Lock acquired"));
}

TEST_F(WorkflowLocksTest, BusyBtxLockQuitsWithEverythingReleased) {
  Interactive();
  auto btx = OneSlotSemaphore(InstallerLocks::kBtxLockId);
  ASSERT_TRUE(btx->TryLock());
  EXPECT_FALSE(Acquire());
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kBtxLockBusy);
  EXPECT_EQ(workflow_->errorText(), "BTXLockAcquireFailed");
  EXPECT_EQ(workflow_->alertText(), "P81");
  EXPECT_FALSE(workflow_->isRecoverable());  // quit only
  // The installer lock is free again although only the BTX lock was refused, so a failed attempt
  // gives back what it had already taken.
  EXPECT_TRUE(InstallerLockIsFree());
}

// One row: which foreign locks are held and whether the run is in updater mode, then what the
// attempt must return and leave in the workflow. When both locks are held the kind is kKqBusy,
// while the text names both; in updater mode a held kq lock does not stop the run.
struct BusyCase {
  const char* name;
  bool vorne;
  bool kq;
  bool updater;
  bool taken;
  int32_t kind;
  const char* errorText;
  int32_t errorCode;
};

TEST_F(WorkflowLocksTest, OtherInstallersOfTheMakerStopTheRun) {
  const BusyCase cases[] = {
      {"vorne", true, false, false, false, LockFailureKind::kVorneBusy, "DepWorkflowVorne", 81},
      {"kq", false, true, false, false, LockFailureKind::kKqBusy, "DepWorkflowKQ", 81},
      {"both", true, true, false, false, LockFailureKind::kKqBusy, "DepWorkflowVorneKQ", 81},
      {"kqInUpdaterMode", false, true, true, true, LockFailureKind::kAllTaken, "", 0},
  };
  Silent();
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuentaUtils::SystemLevelMutex vorne(InstallerLocks::kVorneWorkflowId);
    QuentaUtils::SystemLevelMutex kq(InstallerLocks::kKqWorkflowId);
    if (c.vorne) {
      ASSERT_TRUE(vorne.TryLock());
    }
    if (c.kq) {
      ASSERT_TRUE(kq.TryLock());
    }
    context_->isUpdaterMode = c.updater;
    // All rows share one workflow, so the text and code of the row before are cleared first. The
    // last row expects an empty text and 0, which leftovers from "both" would spoil.
    workflow_->setErrorText("");
    workflow_->setWorkflowError(0, 0);
    EXPECT_EQ(Acquire(), c.taken);
    EXPECT_EQ(workflow_->lockFailureKind, c.kind);
    EXPECT_EQ(workflow_->errorText(), c.errorText);
    EXPECT_EQ(workflow_->errorCode(), c.errorCode);
    // Needed for the row that succeeds and still holds its locks; for the refused rows it runs on
    // a set that was already given back.
    workflow_->releaseLocks(false);
    EXPECT_TRUE(InstallerLockIsFree());
    if (c.vorne) vorne.Unlock();
    if (c.kq) kq.Unlock();
  }
}

TEST_F(WorkflowLocksTest, BusyApplicationManagerAsksForARetry) {
  Silent();
  // The semaphore is opened with its full number of slots, and one taken slot is enough for the
  // workflow to call it busy. Unlike the cases with 81, this one gives 82 and stays recoverable.
  quenta::Semaphore zam(InstallerLocks::kZamWorkflowId, InstallerLocks::kZamWorkflowSlots, 0,
                        nullptr, 0);
  ASSERT_TRUE(zam.TryLock());
  EXPECT_FALSE(Acquire());
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kZamBusy);
  EXPECT_EQ(workflow_->errorCode(), 82);
  EXPECT_TRUE(workflow_->isRecoverable());
  EXPECT_EQ(output_, "Installation failed with error code: 82\n");
  EXPECT_TRUE(InstallerLockIsFree());
}

TEST_F(WorkflowLocksTest, InstallationLockCanOutliveTheInstallerLock) {
  Silent();
  ASSERT_TRUE(Acquire());
  ASSERT_TRUE(workflow_->acquireZvlInstallationLock());
  auto other = OneSlotSemaphore(InstallerLocks::kZvlInstallationLockId);
  EXPECT_FALSE(other->TryLock());
  // With true the installation lock is kept while the installer lock goes; the call with false
  // below lets go of both.
  workflow_->releaseLocks(true);
  EXPECT_TRUE(InstallerLockIsFree());
  EXPECT_FALSE(other->TryLock());
  workflow_->releaseLocks(false);
  EXPECT_TRUE(other->TryLock());
}

TEST_F(WorkflowLocksTest, LockStateMovesOnAndListensForNewcomers) {
  Interactive();
  workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->currentScreen(), WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
  ASSERT_NE(context_->otherInstallerHandler, nullptr);
  // Mode 0 is what a run that got its locks uses; the run that waits for another installer, in the
  // last test, ends up in mode 1.
  EXPECT_EQ(context_->otherInstallerHandler->mode(), 0);
  workflow_->releaseLocks(false);
}

TEST_F(WorkflowLocksTest, HeldRootLockFileFailsLikeABusyInstallerLock) {
  if (geteuid() != 0) GTEST_SKIP() << "only root installers hold the lock file";
  // Another root installer, whatever became of the System V set it took.
  auto other = RootLockFile();
  // Only the file is held here and the System V set is free, so the refusal that follows can come
  // from the file alone.
  ASSERT_TRUE(other->TryLock());

  ExpectSilentRunGivesUpWith81();
  EXPECT_TRUE(InstallerLockIsFree());  // each attempt gave the set back
}

// The elevated child installs as root while the System V set belongs to its user's installer:
// the child holds root's lock file, so another root installer finds it taken whatever became of
// the set; and a child meets a running root installer as a refusal.
TEST_F(WorkflowLocksTest, TheElevatedChildHoldsTheRootLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root installers hold the lock file";
  context_->isChild = true;
  ASSERT_TRUE(workflow_->holdRootInstallerLockForChild());
  EXPECT_FALSE(RootLockFile()->TryLock());
  // Gives the file back, so that the second half can take it as the other installer.
  workflow_->releaseLocks(false);

  auto other = RootLockFile();
  ASSERT_TRUE(other->TryLock());
  EXPECT_FALSE(workflow_->holdRootInstallerLockForChild());
}

TEST_F(WorkflowLocksTest, BusyInstallerLockHandsOverOrFailsWith81) {
  QuentaUtils::SystemLevelMutex first(InstallerLocks::kInstallerLockId);
  ASSERT_TRUE(first.TryLock());

  ExpectSilentRunGivesUpWith81();
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  // The silent step logs one message per failed try, so counting them shows it tried four times
  // before giving up. The count is taken before the interactive half can add more.
  size_t attempts = 0;
  for (const auto& message : capture_.Messages())
    attempts += message == "Failed to acquire Bootstrapper Lock" ? 1 : 0;
  EXPECT_EQ(attempts, 4u);

  // Interactive: the workflow waits while the channel asks the first installer.
  context_->isSilent = false;
  Interactive();
  workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
  workflow_->shortLockWait = true;
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
  // The state has not moved, so a later step would enter the lock state again.
  EXPECT_EQ(workflow_->currentState(), WS::ACQUIRE_LOCKS);
  ASSERT_NE(context_->otherInstallerHandler, nullptr);
  EXPECT_EQ(context_->otherInstallerHandler->mode(), 1);
}

}  // namespace
