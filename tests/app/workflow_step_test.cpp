// The workflow's steps: which process runs which state, the user's pending action before the
// handler, the answers to retry, cancel, continue and quit, and the progress shown.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "WorkflowManager.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
namespace WS = WorkflowState;

class WorkflowStepTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));  // the page's mediator
    // A borrowed pointer: the context owns the manager. A test that destroys the context has to
    // fetch it again before the next use.
    workflow_ = context_->workflowManager.get();
  }

  // The state's handler notes that it ran.
  void Watch(int32_t state) {
    // The handler leaves the state alone, so the workflow stays where it is and a further step
    // runs the same handler again. Any second entry in ran_ therefore means a second run.
    workflow_->setHandler(state, [this, state] { ran_.push_back(state); });
  }
  // Counts the records sent to the other process since the context was made, so a test can tell a
  // step that sent its changes from one that kept quiet.
  size_t Packets() const {
    return factory_->messageGateway->recorder.count("sendPacket");
  }
  RecordingViewMediator& View() { return *factory_->viewMediator; }

  // Watched states in the order their handlers ran. Nothing clears it between steps, so
  // comparisons cover the whole test up to that point.
  std::vector<int32_t> ran_;
};

// One expected row: the state's value, its printed name and which of the three flag bits that
// value must carry.
struct StateCase {
  int32_t state;
  const char* name;
  bool parentOnly;
  bool adminOnly;
  bool waiting;
};

// The flags are part of the state's number, so a wrong constant changes which process may run the
// state. The rows pin a sample of states, and the count below covers the whole range.
TEST(WorkflowStates, ValuesNamesAndFlags) {
  const StateCase cases[] = {
      {WS::STATE_NONE, "STATE_NONE", false, false, false},
      {WS::ACQUIRE_LOCKS, "ACQUIRE_LOCKS", true, false, false},
      {WS::SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN", true, false, false},
      {WS::SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN", true, false, true},
      {WS::SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN", true, false, true},
      {WS::SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN", true, false, false},
      {WS::DOWNLOAD_ZVL_APPLICATION_XML, "DOWNLOAD_ZVL_APPLICATION_XML", false, true, false},
      {WS::DOWNLOADING_BRENK, "DOWNLOADING_BRENK", false, true, true},
      {WS::INSTALLING_ZVL, "INSTALLING_ZVL", false, true, true},
      {WS::POST_ZVL_INSTALL_PARENT, "POST_ZVL_INSTALL_PARENT", true, false, false},
      {WS::WAITING_TO_LAUNCH_VLD, "WAITING_TO_LAUNCH_VLD", false, false, true},
      {WS::PRODUCT_INSTALL_ERROR, "PRODUCT_INSTALL_ERROR", true, false, true},
      {WS::LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT", true, false,
       false},
      {WS::FATAL_ERROR_STATE, "FATAL_ERROR_STATE", false, false, false},
      {WS::TERMINATE_BTX, "TERMINATE_BTX", false, false, false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsKnownWorkflowState(c.state));
    EXPECT_STREQ(WorkflowStateName(c.state), c.name);
    // Masking gives the bit's own value, not 1, so it is compared with zero first to match the
    // bool in the row.
    EXPECT_EQ((c.state & WS::kParentOnly) != 0, c.parentOnly);
    EXPECT_EQ((c.state & WS::kAdminOnly) != 0, c.adminOnly);
    EXPECT_EQ((c.state & WS::kWaiting) != 0, c.waiting);
  }
  // Ordinals 0x10 and 0x11 are not used; every other ordinal up to 0x25 is one state.
  int known = 0;
  // Values are built as ordinal times 256 plus flags, with eight flag combinations for each
  // ordinal. Going up to 0x30 also shows that nothing past 0x25 is accepted, and a state accepted
  // with a second set of flags would push the count too high.
  for (int32_t ordinal = 0; ordinal <= 0x30; ++ordinal)
    for (int32_t flags = 0; flags < 8; ++flags)
      known += IsKnownWorkflowState((ordinal << 8) | flags) ? 1 : 0;
  // Ordinals 0 to 0x25 are 38 values; less the two unused ones that leaves 36.
  EXPECT_EQ(known, 36);
  // This is ordinal 0x10 without flags, one of the unused ones. An unknown value gives an empty
  // string and not null, since EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(WorkflowStateName(0x1000), "");
  EXPECT_STREQ(WorkflowScreenName(12), "LAUNCH_SCREEN");
  EXPECT_STREQ(WorkflowScreenName(13), "");
}

// Both states are watched, so a run of the old state's handler would show up in ran_. The retry
// changes the state first, and the same step then picks the handler by the new state.
TEST_F(WorkflowStepTest, PendingActionRunsBeforeTheHandlerOfTheStateItLeadsTo) {
  Watch(WS::CHECK_FOR_NETWORK);
  Watch(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  workflow_->setCurrentState(WS::CHECK_FOR_NETWORK);
  workflow_->setCurrentUIAction(UIAction::kRetry);
  workflow_->workflowStep();
  // Retry in the network check moves on instead of checking again.
  EXPECT_EQ(ran_, std::vector<int32_t>{WS::CHECK_FOR_PLATFORM_COMPATIBILITY});
  // The action is used up by the step; left pending, it would move the workflow on once more at
  // the next step.
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kNone);
  EXPECT_TRUE(capture_.Logged(30, "Executing UI action: 3"));
  EXPECT_TRUE(capture_.Logged(30, "Performing operations for state: CHECK_FOR_PLATFORM_COMPATIBILITY"));
}

// The step has to return before it touches the action, the handler or the record. The pending
// action must still be there afterwards, because a process that may not run the state may not
// consume the answer either.
TEST_F(WorkflowStepTest, ChildDoesNothingInAParentOnlyState) {
  context_->isChild = true;
  Watch(WS::SHOW_WELCOME_SCREEN);
  workflow_->setCurrentState(WS::SHOW_WELCOME_SCREEN);
  workflow_->setCurrentUIAction(UIAction::kWaitingForUser);  // a change that would be sent
  workflow_->workflowStep();
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(Packets(), 0u);
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
}

TEST_F(WorkflowStepTest, UserProcessWaitsInAnAdminStateWhileTheChildIsThere) {
  context_->isAdmin = false;
  Watch(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  // Both values count as the child being there: one while it is still expected, one once it is
  // connected. In either case the step leaves the state as it is, so a later step can look again.
  for (int32_t connection : {MessageGateway::kWaitingForOtherProcess, MessageGateway::kConnected}) {
    factory_->messageGateway->isOtherProcessActive = connection;
    workflow_->workflowStep();
    EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
  }
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(Packets(), 0u);
}

TEST_F(WorkflowStepTest, UserProcessFailsInAnAdminStateWithoutTheChild) {
  context_->isAdmin = false;
  Watch(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  factory_->messageGateway->isOtherProcessActive = MessageGateway::kNoChannel;
  // The reason is appended to "OtherProcessInactive" as it stands, so it brings its own leading
  // hyphen.
  factory_->messageGateway->setFailureReason("-processLaunchFailed");
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->workflowStep();
  EXPECT_TRUE(ran_.empty());
  // Without a child nobody could run the admin state, so waiting would last forever. The step
  // turns it into an unrecoverable error instead, with an alert for the user.
  EXPECT_EQ(workflow_->currentState(), WS::FATAL_ERROR_STATE);
  EXPECT_EQ(workflow_->errorText(), "OtherProcessInactive-processLaunchFailed");
  EXPECT_EQ(workflow_->alertText(), "P1");
  EXPECT_FALSE(workflow_->isRecoverable());
  EXPECT_TRUE(capture_.Logged(50, "Admin only state(DOWNLOAD_ZVL_APPLICATION_XML) and "
                                  "otherProcessNotActive"));
  ASSERT_EQ(View().recorder.count("showErrorAlert"), 1u);
}

// The connection is not set here, so the test relies on the recording gateway starting out as
// having no child. A silent run has no alert to show, so the code goes to standard output and
// stays readable in errorCode.
TEST_F(WorkflowStepTest, SilentRunKeepsCodeOneForTheMissingChild) {
  context_->isAdmin = false;
  context_->isSilent = true;
  workflow_->setCurrentState(WS::INSTALL_ZVL);
  ::testing::internal::CaptureStdout();
  workflow_->workflowStep();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Installation failed with error code: 1\n");
  EXPECT_EQ(workflow_->errorCode(), 1);
  EXPECT_EQ(workflow_->currentState(), WS::FATAL_ERROR_STATE);
}

// Setting the waiting action is itself a change of the shared record, so the first step sends one
// packet although the handler is held back. The second step finds nothing new and sends none.
TEST_F(WorkflowStepTest, WaitingForTheUserBlocksTheHandlerButSendsChanges) {
  Watch(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kWaitingForUser);
  workflow_->workflowStep();
  workflow_->workflowStep();
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(Packets(), 1u);  // the changed record once, not again while nothing changes
  // Clearing the action is enough to release the handler; the state was kept during the wait.
  workflow_->setCurrentUIAction(UIAction::kNone);
  workflow_->workflowStep();
  EXPECT_EQ(ran_, std::vector<int32_t>{WS::CHECK_FOR_PROXY});
}

// A waiting state is one where a step has no operation to perform, while STATE_NONE is reported as
// an error on each step and does not end the workflow.
TEST_F(WorkflowStepTest, WaitingStatesAndUnknownStates) {
  workflow_->setCurrentState(WS::SHOWING_WELCOME_SCREEN);
  workflow_->workflowStep();
  EXPECT_FALSE(capture_.Logged(30, "Performing operations for state: SHOWING_WELCOME_SCREEN"));

  workflow_->setCurrentState(WS::STATE_NONE);
  workflow_->workflowStep();
  workflow_->workflowStep();
  // The messages are counted instead of asked for with Logged, because the point is that the
  // second step reports again.
  size_t notFound = 0;
  for (const auto& message : capture_.Messages())
    notFound += message == "currState not found, error case" ? 1 : 0;
  EXPECT_EQ(notFound, 2u);
}

// The handler must still run while logs are being collected; it is just the line about the step
// that is left out.
TEST_F(WorkflowStepTest, CollectingLogsKeepsStepsOutOfTheLog) {
  Watch(WS::CHECK_FOR_PROXY);
  workflow_->isCollectingLogs = true;
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->workflowStep();
  EXPECT_EQ(ran_.size(), 1u);
  EXPECT_FALSE(capture_.Logged(30, "Performing operations for state: CHECK_FOR_PROXY"));
}

// Here quitting works through the status: kCancel is left for the install to pick up, while the
// state stays INSTALLING_ZVL. The error code also stays 0, unlike a quit elsewhere, which records
// 215.
TEST_F(WorkflowStepTest, QuitDuringTheInstallLeavesTheStateToTheInstallThread) {
  workflow_->setCurrentState(WS::INSTALLING_ZVL);
  workflow_->setWorkflowError(0, 1);
  workflow_->setCurrentUIAction(UIAction::kQuit);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_ZVL);
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kCancel);
  EXPECT_EQ(workflow_->errorCode(), 0);
  // Both event wrappers are told of the quit once, and the status screen replaces what was shown.
  EXPECT_EQ(factory_->qtrWrapper->recorder.count("sendQuitEvent"), 1u);
  EXPECT_EQ(factory_->ingestWrapper->recorder.count("sendQuitClickedEvent"), 1u);
  EXPECT_EQ(View().recorder.count("showStatusScreen"), 1u);
}

TEST_F(WorkflowStepTest, QuitElsewhereTerminatesWithTheUsersCodeUnlessAnErrorWasRecorded) {
  Watch(WS::TERMINATE_BTX);
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kQuit);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  // 215 is recorded because there was no earlier error. The second half of the test shows the
  // other case, where 48 is already recorded and must survive the quit.
  EXPECT_EQ(workflow_->errorCode(), 215);
  EXPECT_TRUE(ran_.empty());  // quitting stops the step; the next one terminates
  workflow_->workflowStep();
  EXPECT_EQ(ran_, std::vector<int32_t>{WS::TERMINATE_BTX});

  context_->isSilent = true;  // keeps the recorded code (an interactive alert would clear it)
  ::testing::internal::CaptureStdout();
  // In a silent run this prints the failure line, so standard output is captured around it and the
  // text dropped.
  workflow_->setWorkflowError(48, 0);
  ::testing::internal::GetCapturedStdout();
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kQuit);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->errorCode(), 48);
}

// A cancel is a question before it is a decision: the state stays, the status tells the engine to
// wait, and the pending action becomes kWaitingForUser so that later steps hold still until the
// answer comes.
TEST_F(WorkflowStepTest, CancelAsksFirstWhenTheErrorIsRecoverable) {
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kCancel);
  workflow_->workflowStep();
  EXPECT_TRUE(workflow_->quitConfirmationShowing());
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kWait);
  EXPECT_EQ(View().recorder.count("showQuitConfirmationFeedback"), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);

  // The user declines: the step goes on with a continue for the engine.
  workflow_->setCurrentUIAction(UIAction::kContinue);
  workflow_->workflowStep();
  EXPECT_FALSE(workflow_->quitConfirmationShowing());
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kContinue);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);
}

TEST_F(WorkflowStepTest, CancelAfterAnUnrecoverableErrorQuitsWithoutAsking) {
  // Silent mode is on just long enough to record the error without an interactive alert, then off
  // again so that the cancel takes the path that could show a dialog.
  context_->isSilent = true;
  ::testing::internal::CaptureStdout();
  workflow_->setWorkflowError(48, 0);
  ::testing::internal::GetCapturedStdout();
  context_->isSilent = false;
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kCancel);
  workflow_->workflowStep();
  // The cancel is rewritten to a quit and left pending, so ending takes two steps: the first
  // replaces the action, the second carries it out and moves to TERMINATE_BTX.
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kQuit);
  EXPECT_EQ(View().recorder.count("showQuitConfirmationFeedback"), 0u);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
}

// A close ends the wait on the sign-in services the step is in at once, so the worker comes to
// it now; once it does, later waits wait again.
TEST_F(WorkflowStepTest, CancelEndsTheServiceWaitOfTheStepInProgress) {
  RecordingUserProfile& profile = *factory_->userProfile;
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  // Drops the calls recorded so far, so the counts below belong to this cancel alone.
  profile.recorder.clear();
  workflow_->setCurrentUIAction(UIAction::kCancel);
  // The waits are cancelled by setCurrentUIAction itself, before any step. A step stuck in such a
  // wait could not get round to the action, so leaving this to the next step would be too late.
  EXPECT_EQ(profile.recorder.count("cancelServiceWaits"), 1u);
  EXPECT_EQ(profile.recorder.count("resumeServiceWaits"), 0u);
  workflow_->workflowStep();
  EXPECT_EQ(profile.recorder.count("resumeServiceWaits"), 1u);
  // The close itself is answered in that step.
  EXPECT_EQ(View().recorder.count("showQuitConfirmationFeedback"), 1u);
}

TEST_F(WorkflowStepTest, CancelWhileCollectingLogsAsksWithTheLogCollectionDialog) {
  Watch(WS::CHECK_FOR_PROXY);
  workflow_->isCollectingLogs = true;
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kCancel);
  workflow_->workflowStep();
  EXPECT_EQ(View().recorder.count("showHRVQuitConfirm"), 1u);
  // The status stays kNone where the ordinary quit dialog sets kWait, so the engine is not paused
  // for a question about the log collection.
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kNone);
  // Quit while collecting ends the collection, not the workflow.
  workflow_->setCurrentUIAction(UIAction::kQuit);
  workflow_->workflowStep();
  EXPECT_FALSE(workflow_->isCollectingLogs);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);
  // The handler ran once in two steps: not in the one that asked, but in the one that took the
  // quit, which went on with the state after ending the collection.
  EXPECT_EQ(ran_, std::vector<int32_t>{WS::CHECK_FOR_PROXY});
}

// The person's answers run in the order given however quickly they follow each other: a close
// right after "No" asks again instead of quitting, a consent to collect the logs is not lost to
// a close, and a close stays pending behind a question the workflow asks meanwhile.
TEST_F(WorkflowStepTest, QuickAnswersRunInTheirOrderAndNoneIsLost) {
  namespace UA = UIAction;
  // The loop below tells a step from an action by this value alone, so it must differ from the
  // actions used in the sequences.
  constexpr int32_t S = -1;  // the worker's step
  struct Case {
    const char* what;
    bool collecting;
    std::vector<int32_t> sequence;  // actions given, and steps
    int32_t state;
    size_t asked;  // quit dialogs shown
    bool showing;
    // The action still pending after the last step: kWaitingForUser where a question is open,
    // kNone where the answers have been used up.
    int32_t pending;
    size_t collected;  // log collections started
  };
  // Take "no, close twice, no". The first cancel asks; then a continue and two cancels arrive
  // before the next step. One step runs the continue, the next asks again, and the two cancels
  // share that question, so asked is 2 and not 3. The last continue closes it. After a quit has
  // been accepted, as in "yes, then close", a further cancel asks nothing and is dropped, so asked
  // stays 1.
  const Case cases[] = {
      {"no, then close at once", false, {UA::kCancel, S, UA::kContinue, UA::kCancel, S, S, S},
       WS::CHECK_FOR_PROXY, 2, true, UA::kWaitingForUser, 0},
      {"no, then close at once, collecting logs", true,
       {UA::kCancel, S, UA::kContinue, UA::kCancel, S, S, S}, WS::CHECK_FOR_PROXY, 2, true,
       UA::kWaitingForUser, 0},
      {"no, close twice, no", false,
       {UA::kCancel, S, UA::kContinue, UA::kCancel, UA::kCancel, S, S, UA::kContinue, S, S},
       WS::CHECK_FOR_PROXY, 2, false, UA::kNone, 0},
      {"yes, then close", false, {UA::kCancel, S, UA::kQuit, UA::kCancel, S, S, S},
       WS::TERMINATE_BTX, 1, true, UA::kNone, 0},
      {"yes with the logs, then close", false,
       {UA::kCancel, S, UA::kQuitWithLogCollection, UA::kCancel, S, S, S}, WS::TERMINATE_BTX, 1,
       false, UA::kNone, 1},
      {"close, the workflow asks, retry", false,
       {UA::kCancel, UA::kWaitingForUser, UA::kRetry, S, S, S}, WS::CHECK_FOR_PROXY, 1, true,
       UA::kWaitingForUser, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected counts are absolute, so each row needs a fresh context with empty recorders.
    // The old one has to go first, and the manager pointer and the handlers must then be set
    // again.
    ApplicationContext::destroyInstance();
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    workflow_ = context_->workflowManager.get();
    // Watching replaces the handlers of the two states the sequences reach, so the state changes
    // come from the answers and not from the steps' own work.
    Watch(WS::CHECK_FOR_PROXY);
    Watch(WS::TERMINATE_BTX);
    workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
    workflow_->isCollectingLogs = c.collecting;
    for (int32_t given : c.sequence) {
      if (given == S)
        workflow_->workflowStep();
      else
        workflow_->setCurrentUIAction(given);
    }
    EXPECT_EQ(workflow_->currentState(), c.state);
    // Which dialog asks depends on whether logs were being collected when the close came.
    EXPECT_EQ(View().recorder.count(c.collecting ? "showHRVQuitConfirm"
                                                 : "showQuitConfirmationFeedback"),
              c.asked);
    EXPECT_EQ(workflow_->quitConfirmationShowing(), c.showing);
    EXPECT_EQ(workflow_->currentUIAction(), c.pending);
    EXPECT_EQ(factory_->messageGateway->recorder.count("startHrvWorkflow"), c.collected);
  }
}

// The action is given without a cancel before it, so the collection does not depend on the quit
// dialog having been shown.
TEST_F(WorkflowStepTest, QuitWithLogCollectionStartsIt) {
  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->setCurrentUIAction(UIAction::kQuitWithLogCollection);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  EXPECT_EQ(factory_->messageGateway->recorder.count("startHrvWorkflow"), 1u);
}

TEST_F(WorkflowStepTest, ContinueOnTheSignInPageStartsTheSignInAgain) {
  for (int32_t state : {WS::SHOWING_SIGNIN_SCREEN, WS::SHOWING_TYPE3_SIGNIN_SCREEN}) {
    workflow_->setCurrentState(state);
    // A text is set first so that the empty one afterwards proves that continuing cleared it.
    workflow_->setAlertText("P206");
    workflow_->setCurrentUIAction(UIAction::kContinue);
    workflow_->workflowStep();
    EXPECT_EQ(workflow_->currentState(), WS::START_SIGNIN_WORKFLOW);
    EXPECT_EQ(workflow_->alertText(), "");
  }
  // In an asynchronous product install the step goes on to its (waiting) state.
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  workflow_->setCurrentUIAction(UIAction::kContinue);
  // Called directly because the result matters: true lets the step go on to the state's handler,
  // false would end the step after the action.
  EXPECT_TRUE(workflow_->executeUIAction());
}

// The credentials have to reach the view, both event wrappers and the other process, as each makes
// its own connections or passes them on. The state then moves as a plain retry would move it, from
// DOWNLOADING_BRENK back to DOWNLOAD_AND_LOAD_BRENK.
TEST_F(WorkflowStepTest, ProxyCredentialsGoEverywhereThenTheStateIsRetried) {
  context_->proxyUser = "proxy-user";
  context_->proxyPassword = "proxy-secret";
  workflow_->setCurrentState(WS::DOWNLOADING_BRENK);
  workflow_->setCurrentUIAction(UIAction::kProxyCredentialsEntered);
  workflow_->executeUIAction();
  const std::vector<std::string> credentials{"proxy-user", "proxy-secret"};
  // Compares the last recorded call, so the retry that follows must not call the view again; the
  // same holds for the two wrappers below.
  EXPECT_EQ(View().recorder.calls().back().args, credentials);
  EXPECT_EQ(factory_->qtrWrapper->recorder.calls().back().args, credentials);
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back().args, credentials);
  EXPECT_EQ(factory_->messageGateway->recorder.count("sendProxyData"), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK);
  // The password never reaches the log.
  for (const auto& message : capture_.Messages())
    EXPECT_EQ(message.find("proxy-secret"), std::string::npos) << message;
}

// The state in which the user asks to retry and the one the workflow must be in afterwards.
struct RetryCase {
  const char* name;
  int32_t from;
  int32_t to;
};

// A retry in one of the three checks goes on to the next stage, a retry of the engine download
// returns to the state that starts it, and the proxy check and the sign-in page stay where they
// are.
TEST_F(WorkflowStepTest, RetryMovesEachStateOnAsItShould) {
  const RetryCase cases[] = {
      {"network", WS::CHECK_FOR_NETWORK, WS::CHECK_FOR_PLATFORM_COMPATIBILITY},
      {"platform", WS::CHECK_FOR_PLATFORM_COMPATIBILITY, WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS},
      {"product", WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, WS::SHOW_WELCOME_SCREEN},
      {"engineDownload", WS::DOWNLOADING_BRENK, WS::DOWNLOAD_AND_LOAD_BRENK},
      {"proxy", WS::CHECK_FOR_PROXY, WS::CHECK_FOR_PROXY},
      {"signIn", WS::SHOWING_SIGNIN_SCREEN, WS::SHOWING_SIGNIN_SCREEN},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    workflow_->setCurrentState(c.from);
    // Both texts are filled for each row, so finding them empty later shows that the retry dropped
    // the old error whichever state it came from.
    workflow_->setErrorText("E");
    workflow_->setErrorDetail("detail");
    workflow_->setCurrentUIAction(UIAction::kRetry);
    EXPECT_TRUE(workflow_->executeUIAction());
    EXPECT_EQ(workflow_->currentState(), c.to);
    EXPECT_EQ(workflow_->errorText(), "");
    EXPECT_EQ(workflow_->errorDetail(), "");
  }
  // The recorder spans the whole table, so a count of 1 means that the sign-in row showed the page
  // and no other row did.
  EXPECT_EQ(View().recorder.count("showSignInView"), 1u);
}

TEST_F(WorkflowStepTest, RetryOfTheLocksWaitsLongerAfterABusyLock) {
  workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
  // A failure kind of 2 makes the retry turn the short wait off. The kind itself goes back to 0,
  // so it does not affect a later retry.
  workflow_->lockFailureKind = 2;
  workflow_->retryCurrentState();
  EXPECT_FALSE(workflow_->shortLockWait);
  EXPECT_EQ(workflow_->lockFailureKind, 0);
  EXPECT_EQ(workflow_->currentState(), WS::ACQUIRE_LOCKS);
  EXPECT_EQ(View().recorder.calls().back(), (seams::RecordedCall{"showStatusScreen", {"2"}}));
}

TEST_F(WorkflowStepTest, RetryOfTheInstallAsksTheEngineAndReportsIt) {
  context_->isSilent = true;
  ::testing::internal::CaptureStdout();
  // Recorded in silent mode so that 205 is kept; the retry reads it to find the status name.
  workflow_->setWorkflowError(205, 1);
  ::testing::internal::GetCapturedStdout();
  workflow_->setProgress(1, 2, 37);
  // The retry looks up the code in this table, and the name found goes into both events: as the
  // sole argument of one and next to the number 205 in the other.
  QTRWrapper::getInstance()->installStatusNames[205] = "BRENK_STATUS_VALIDATION";
  workflow_->setCurrentState(WS::INSTALLING_ZVL);
  workflow_->retryCurrentState();
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kRetry);
  EXPECT_EQ(factory_->qtrWrapper->recorder.calls().back(),
            (seams::RecordedCall{"sendBootstrapDownloadRetryEvent", {"BRENK_STATUS_VALIDATION"}}));
  // The 37 given to setProgress above comes back as "event.value=37", so the report says how far
  // the install had got.
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back(),
            (seams::RecordedCall{"sendErrorEvent",
                                 {"ZVLC_BOOTSTRAP_DL_RETRY", "VLI Install", "retry", "205",
                                  "download", "BRENK_STATUS_VALIDATION", "0", "event.value=37"}}));
}

TEST_F(WorkflowStepTest, RetryOfAProductInstallAsksTheDesktopAppAgain) {
  for (int32_t state : {WS::INSTALLING_ASYNC_PRODUCT, WS::INSTALL_PRODUCT, WS::INSTALLING_PRODUCT}) {
    workflow_->setCurrentState(state);
    workflow_->retryCurrentState();
  }
  const auto calls = factory_->productInstallManager->recorder.calls();
  // Three states and three calls mean one request for each retry. This is an ASSERT because the
  // comparison below would pass on an empty list.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls)
    EXPECT_EQ(call, (seams::RecordedCall{"productPerformAction", {"0"}}));
}

// Each value is compared with the one before it, not with the highest shown. After 10, the 5 is
// hidden but still stored, so 7 counts as growth and is shown although it is below 10.
TEST_F(WorkflowStepTest, ProgressIsShownOnlyWhenItGrows) {
  for (int32_t value : {10, 5, 7}) workflow_->updateProgressValue(value);
  std::vector<std::string> shown;
  for (const auto& call : View().recorder.calls())
    if (call.name == "updateZVLProgress") shown.push_back(call.args[0]);
  EXPECT_EQ(shown, (std::vector<std::string>{"10", "7"}));
  EXPECT_FLOAT_EQ(workflow_->progressValue(), 7.0f);
  EXPECT_EQ(Packets(), 0u);  // progress alone never sends the record
}

TEST_F(WorkflowStepTest, ScreenChangesAreTimed) {
  // Zeroed first, so a positive time afterwards must come from the screen change.
  context_->screenSetTime = 0;
  workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  EXPECT_EQ(workflow_->currentScreen(), WorkflowScreen::MAIN_SCREEN);
  EXPECT_GT(context_->screenSetTime.load(), 0);
}

// The worker repeats the handler of a state that does not change, so the third run is the one that
// switches to TERMINATE_BTX. The exit code is 0 because no error was recorded on the way.
TEST_F(WorkflowStepTest, WorkerRunsUntilTheTerminatingStateEndsIt) {
  std::atomic<int> steps{0};
  workflow_->setHandler(WS::ACQUIRE_LOCKS, [&] {
    if (++steps == 3) workflow_->setCurrentState(WS::TERMINATE_BTX);
  });
  context_->isSilent = true;
  ASSERT_TRUE(workflow_->StartWorkflow());
  // Waits for the worker to finish. The handler holds a reference to the local counter, so the
  // test must not return before this.
  EXPECT_EQ(workflow_->waitForWorkflowThread(), 0);
  EXPECT_EQ(steps.load(), 3);
  EXPECT_TRUE(context_->isShuttingDown);
}

// With isTestWorkflow set the worker begins at SHOW_WELCOME_SCREEN. The handler has to move on to
// TERMINATE_BTX, or the wait below would not return.
TEST_F(WorkflowStepTest, TestWorkflowStartsAtTheWelcomeScreen) {
  context_->isTestWorkflow = true;
  std::atomic<bool> welcomed{false};
  workflow_->setHandler(WS::SHOW_WELCOME_SCREEN, [&] {
    welcomed = true;
    workflow_->setCurrentState(WS::TERMINATE_BTX);
  });
  ASSERT_TRUE(workflow_->StartWorkflow());
  workflow_->waitForWorkflowThread();
  EXPECT_TRUE(welcomed);
}

TEST_F(WorkflowStepTest, SilentRunEndsWithTheCodeOfTheStepThatFailed) {
  context_->isSilent = true;
  // Past the machine-wide locks, which are for the tests that run one at a time.
  workflow_->setHandler(WS::ACQUIRE_LOCKS,
                        [this] { workflow_->setCurrentState(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS); });
  // The error alone must end the run: the handler sets no further state, and the worker still
  // stops and returns 48.
  workflow_->setHandler(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
                        [this] { workflow_->setWorkflowError(48, 0); });
  ::testing::internal::CaptureStdout();
  // The output is captured before the worker starts, because the failure line is printed from its
  // thread.
  ASSERT_TRUE(workflow_->StartWorkflow());
  EXPECT_EQ(workflow_->waitForWorkflowThread(), 48);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Installation failed with error code: 48\n");
  EXPECT_TRUE(context_->isShuttingDown);
}

}  // namespace
