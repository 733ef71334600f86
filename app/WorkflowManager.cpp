/*
 * Runs the installer's workflow as a state machine on a worker thread. At intervals of about 50 ms
 * the worker takes the user's pending action, then calls the handler registered for the current
 * state, and handlers move the workflow on by writing the next state. State, action, error and
 * progress sit in records behind recordMutex_, because other threads read and write them too. A
 * second process can hold a copy of these records: changes go out as Base64 packets, and records
 * received from it replace the local ones. Handlers belong in place before StartWorkflow, and the
 * worker must stop before the members it uses go away.
 */
#include "WorkflowManager.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "StringUtils.h"

namespace {

const char kTag[] = "WorkflowManager";
// Packet kinds given to sendPacket: one for the workflow state, one for the progress. Both
// processes must agree on them.
constexpr int32_t kStatePacket = 6;
constexpr int32_t kProgressPacket = 8;

std::string ToBase64(const std::string& bytes) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), text, nullptr);
  return text;
}

// On text that does not decode, bytes keeps its old content and false comes back.
bool FromBase64(const std::string& text, std::string& bytes) {
  std::vector<unsigned char> decoded;
  if (!StringUtils::utilDecodeBase64Data(text, decoded, nullptr)) return false;
  bytes.assign(decoded.begin(), decoded.end());
  return true;
}

// Whether a channel to the other process is there or being set up.
bool HasOtherProcess(const MessageGateway* gateway) {
  return gateway != nullptr && gateway->isOtherProcessActive != MessageGateway::kNoChannel;
}

// An action the worker carries out, as opposed to "none" and "waiting for the user".
bool IsRunnableAction(int32_t action) {
  return action != UIAction::kNone && action != UIAction::kWaitingForUser;
}

}  // namespace

// Starts with null objects for the download, install and application helpers, and for tmpChecks
// when none is given, so code that calls them needs no null check before the real ones are set.
WorkflowManager::WorkflowManager(ApplicationContext& context, std::unique_ptr<YRTUtils> tmpChecks)
    : context_(context),
      tmpChecks_(tmpChecks ? std::move(tmpChecks) : std::make_unique<NullYRTUtils>()),
      zvlApplication_(std::make_unique<NullZvlApplication>()) {
  makeAssetDownloader = [] { return std::make_unique<NullAssetDownloader>(); };
  installHelper = std::make_unique<NullInstallHelperInterface>();
  helperTool = &nullHelperTool_;
  // Both records start equal, so sendIfChanged has nothing to send until a field changes.
  lastSentState_ = record_;
  using namespace WorkflowState;
  // States that only wait for something have no row here; workflowStep returns before the lookup
  // when the kWaiting bit is set. A new state that does work needs a row, or a setHandler call, or
  // the workflow stays in it.
  const std::pair<int32_t, void (WorkflowManager::*)()> table[] = {
      {ACQUIRE_LOCKS, &WorkflowManager::processAcquireLocksState},
      {CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       &WorkflowManager::processCheckGeneralSystemRequirementsState},
      {CHECK_FOR_PROXY, &WorkflowManager::processCheckForProxyState},
      {CHECK_FOR_NETWORK, &WorkflowManager::processNetworkCheckState},
      {CHECK_FOR_PLATFORM_COMPATIBILITY, &WorkflowManager::processPlatformCompatibilityState},
      {CHECK_PRODUCT_SYSTEM_REQUIREMENTS, &WorkflowManager::processProductSystemRequirementsState},
      {SHOW_WELCOME_SCREEN, &WorkflowManager::processShowWelcomeScreenState},
      {START_SIGNIN_WORKFLOW, &WorkflowManager::processStartSigninWorkflowState},
      {SIGNIN_COMPLETE, &WorkflowManager::processSigninCompleteState},
      {SHOW_GDPR_SCREEN, &WorkflowManager::processShowGDPRScreenState},
      {GDPR_SCREEN_SHOWN, &WorkflowManager::processGDPRScreenShownState},
      {SHOW_MAIN_SCREEN, &WorkflowManager::processShowMainScreenState},
      {DOWNLOAD_ZVL_APPLICATION_XML, &WorkflowManager::processDownloadZvlApplicationXmlState},
      {DOWNLOAD_AND_LOAD_BRENK, &WorkflowManager::processDownloadAndLoadBrenkState},
      {INSTALL_ZVL, &WorkflowManager::StartInstallWorkflow},
      {POST_ZVL_INSTALL_ADMIN, &WorkflowManager::processPostZVLAdminState},
      {POST_ZVL_INSTALL_PARENT, &WorkflowManager::processPostZvlInstallParentState},
      {LAUNCH_ZDS, &WorkflowManager::processLaunchZdsState},
      {INSTALL_ASYNC_PRODUCT, &WorkflowManager::processInstallAsyncProductState},
      {INSTALL_PRODUCT, &WorkflowManager::processInstallProductState},
      {POST_PRODUCT_INSTALL, &WorkflowManager::processPostProductInstallState},
      {LAUNCH_VLD, &WorkflowManager::processLaunchVldState},
      {LAUNCH_ALREADY_INSTALLED_PRODUCT, &WorkflowManager::processLaunchAlreadyInstalledProductState},
      {FATAL_ERROR_STATE, &WorkflowManager::processTerminateState},
      {TERMINATE_BTX, &WorkflowManager::processTerminateState},
  };
  for (const auto& entry : table) {
    auto method = entry.second;
    // The lambda keeps this, so the manager must stay at the same address for as long as handlers_
    // is used.
    handlers_[entry.first] = [this, method] { (this->*method)(); };
  }
}

// The worker goes first, since its handlers could still start the download or the install. The
// engine library is unloaded last, when the threads that may run its code have been dealt with.
WorkflowManager::~WorkflowManager() {
  stopWorkflowThreads();
  if (engineDownloadStarted_.exchange(false)) engineDownloadThread_.Stop(nullptr, false);
  waitForInstallThread();
  if (brenkLibrary_.IsLoaded()) brenkLibrary_.Unload();
}

void WorkflowManager::stopWorkflowThreads() {
  // Set before Stop, so the loop sees it after the step in hand.
  stopWorker_ = true;
  // exchange lets only one caller stop the thread; a second call finds false and does nothing.
  if (workerStarted_.exchange(false)) workerThread_.Stop(nullptr, false);
}

// Adds a handler or replaces the one from the constructor. The worker searches handlers_ without a
// lock, so call this before StartWorkflow.
void WorkflowManager::setHandler(int32_t state, Handler handler) {
  handlers_[state] = std::move(handler);
}

// ---- the worker ----

bool WorkflowManager::StartWorkflow() {
  // A second call leaves the running workflow and its state alone and still reports success.
  if (workerStarted_) {
    CoreLog(kTag, 40, "", "StartWorkflow: thread (%lu) is already running",
        static_cast<unsigned long>(workerThread_.GetHandle()));
    return true;
  }
  // Written before the thread starts, so the first step already finds its state. A test workflow
  // skips the locks and the system checks.
  setCurrentState(context_.isTestWorkflow ? WorkflowState::SHOW_WELCOME_SCREEN
                                          : WorkflowState::ACQUIRE_LOCKS);
  stopWorker_ = false;
  if (workerThread_.Start(&WorkflowManager::workflowThreadProc, this)) {
    workerStarted_ = true;
    return true;
  }
  // workerStarted_ is still false here, so the caller may try StartWorkflow again.
  CoreLog(kTag, 40, "", "%s", "failed to create a new worker thread.");
  return false;
}

void WorkflowManager::workflowThreadProc(void* self) {
  auto* manager = static_cast<WorkflowManager*>(self);
  // Every request the worker blocks on, the sign-in library's own included, is cut by a close.
  quenta::ServiceWaits::ThreadScope closeCuts(&manager->context_.serviceWaits);
  while (!manager->context_.isShuttingDown && !manager->stopWorker_) {
    // 50 ms between steps, so at most 20 steps a second; a new state or answer can wait about that
    // long before it is noticed.
    usleep(50000);
    manager->workflowStep();
  }
}

// Unlike stopWorkflowThreads, this does not set stopWorker_: the loop's own end comes from
// isShuttingDown, which processTerminateState sets. If the thread was already stopped, the error
// code is returned at once.
int32_t WorkflowManager::waitForWorkflowThread() {
  CoreLog(kTag, 20, "", "%s", "Waiting for workflowThread to terminate.");
  if (workerStarted_.exchange(false)) workerThread_.Stop(nullptr, false);
  return errorCode();
}

// One step: check whether this process may work on the state, run the pending action, then run the
// state's handler. Returning early leaves the state as it is for the next step.
void WorkflowManager::workflowStep() {
  int32_t state = currentState();
  // The state's number carries flag bits that say who may work on it. In a child, a parent-only
  // state holds back the user's actions too, as this return comes before executeUIAction.
  if ((state & WorkflowState::kParentOnly) != 0 && context_.isChild) return;
  if ((state & WorkflowState::kAdminOnly) != 0 && !context_.isAdmin) {
    MessageGateway* gateway = context_.messageGateway.get();
    // The other process, with admin rights, carries this state out, so this one only waits.
    // Without a gateway, or with the value 0, nobody would, and the workflow ends in
    // FATAL_ERROR_STATE.
    if (gateway != nullptr && gateway->isOtherProcessActive != 0) return;
    CoreLog(kTag, 50, "", "Admin only state(%s) and otherProcessNotActive", WorkflowStateName(state));
    setErrorText("OtherProcessInactive" + (gateway != nullptr ? gateway->failureReason() : ""));
    setWorkflowError(1, 0);
    setCurrentState(WorkflowState::FATAL_ERROR_STATE);
    return;
  }
  // false means a question is open or the action has settled this step. The handler is skipped and
  // the changed record goes to the other process.
  if (!executeUIAction()) {
    sendWorkflowStateToOtherProcess();
    return;
  }
  // Read again because the action may have moved the workflow: a retry in CHECK_FOR_NETWORK leaves
  // CHECK_FOR_PLATFORM_COMPATIBILITY here, and that handler runs in this same step.
  state = currentState();
  if ((state & WorkflowState::kWaiting) != 0) return;
  if (!isCollectingLogs)
    CoreLog(kTag, 30, "", "Performing operations for state: %s", WorkflowStateName(state));
  const auto handler = handlers_.find(state);
  if (handler == handlers_.end()) {
    CoreLog(kTag, 30, "", "%s", "currState not found, error case");
    return;
  }
  handler->second();
}

// ---- the user's actions ----

void WorkflowManager::setCurrentUIActionLocked(int32_t action) {
  {
    // Takes the mutex itself, despite the name; as it is recursive, a caller may hold it already.
    // Unlike setCurrentUIAction, this writes the slot directly.
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    // A new question while the person's last answer is still pending: the answer runs after it.
    if (action == UIAction::kWaitingForUser && pendingAnswer_ &&
        IsRunnableAction(record_.currentUIAction))
      queuedUIActions_.push_front(record_.currentUIAction);
    // Example: kRetry is pending when the worker opens a question. kRetry moves to the front of
    // the queue and the slot becomes kWaitingForUser. The answer, say kContinue, then takes the
    // slot and runs first, and kRetry follows on a later step.
    record_.currentUIAction = action;
    pendingAnswer_ = false;
  }
  CoreLog(kTag, 10, "", "WorkflowManager::setCurrentUIAction : Current UI action set to : %d", action);
}

// kNone and kWaitingForUser are set directly. Runnable actions take the slot if it is free and
// otherwise join the queue, so answers run in the order they were given.
void WorkflowManager::setCurrentUIAction(int32_t action) {
  if (!IsRunnableAction(action)) {
    setCurrentUIActionLocked(action);
    return;
  }
  // A close is answered now: the step waiting on a service gives up its wait and the worker
  // comes to the close at once.
  if (action == UIAction::kCancel) cancelServiceWaits();
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    // An answer the worker has not run yet is never replaced (a close right after "No" would
    // otherwise quit without asking): the later action waits its turn. A repeat of the action
    // just before it adds nothing.
    const int32_t current = record_.currentUIAction;
    // pendingAnswer_ marks an action that came through this method and that the worker has not
    // taken yet.
    const bool answerPending = pendingAnswer_ && IsRunnableAction(current);
    // The second half covers a slot just emptied while older actions still wait: with kRetry
    // queued, a new kCancel goes behind it rather than overtaking it.
    if (answerPending || (current == UIAction::kNone && !queuedUIActions_.empty())) {
      // Compared with the newest action waiting. With kRetry pending, another kRetry is dropped; a
      // kCancel is queued, and a second kCancel after it is dropped.
      const int32_t last = queuedUIActions_.empty() ? current : queuedUIActions_.back();
      if (last != action) queuedUIActions_.push_back(action);
      CoreLog(kTag, 10, "", "WorkflowManager::setCurrentUIAction : UI action %d waits for %d",
              action, current);
      return;
    }
    record_.currentUIAction = action;
    pendingAnswer_ = true;
  }
  CoreLog(kTag, 10, "", "WorkflowManager::setCurrentUIAction : Current UI action set to : %d",
          action);
}

// Takes one action and runs it. true lets workflowStep go on to the handler of the current state;
// false ends the step there.
bool WorkflowManager::executeUIAction() {
  int32_t action = UIAction::kNone;
  {
    // Taken and cleared at once: an answer that comes meanwhile is kept for the next step.
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    action = record_.currentUIAction;
    // An open question holds back the queued actions as well, until its answer replaces this
    // value.
    if (action == UIAction::kWaitingForUser) return false;
    if (action == UIAction::kNone) {
      if (queuedUIActions_.empty()) return true;
      action = queuedUIActions_.front();
      queuedUIActions_.pop_front();
    }
    record_.currentUIAction = UIAction::kNone;
    pendingAnswer_ = false;
  }
  CoreLog(kTag, 10, "", "WorkflowManager::setCurrentUIAction : Current UI action set to : %d",
          UIAction::kNone);
  CoreLog(kTag, 30, "", "Executing UI action: %d", action);

  switch (action) {
    // The new credentials reach the view, both event services and the other process before the
    // retry, so the repeated step already works with them.
    case UIAction::kProxyCredentialsEntered:
      if (context_.viewMediator)
        context_.viewMediator->setProxyCredentials(context_.proxyUser, context_.proxyPassword);
      QTRWrapper::getInstance()->setProxyCredentials(context_.proxyUser, context_.proxyPassword);
      IngestWrapper::getInstance()->setProxyCredentials(context_.proxyUser,
                                                        context_.proxyPassword);
      if (context_.messageGateway) context_.messageGateway->sendProxyData();
      retryCurrentState();
      return true;
    case UIAction::kRetry:
      clearErrorState();
      retryCurrentState();
      return true;
    case UIAction::kCancel:
      // The step that the close cut short has ended; later waits wait again.
      resumeServiceWaits();
      // Leaves either kQuit or kWaitingForUser in the slot. Returning false keeps the state's
      // handler from running before that is settled.
      handleCancelClicked();
      return false;
    case UIAction::kQuitWithLogCollection: {
      {
        std::lock_guard<std::recursive_mutex> lock(recordMutex_);
        record_.quitConfirmationShowing = false;
        // Quitting was confirmed: what waited behind it answers nothing any more.
        queuedUIActions_.clear();
      }
      // The log collection that follows may wait on the services again.
      resumeServiceWaits();
      // true only while INSTALLING_ZVL, where the state is kept. Otherwise the state is now
      // TERMINATE_BTX, and its handler waits for a later step.
      const bool result = terminateWorkflow();
      if (context_.messageGateway) context_.messageGateway->startHrvWorkflow();
      return result;
    }
    case UIAction::kQuit: {
      {
        std::lock_guard<std::recursive_mutex> lock(recordMutex_);
        queuedUIActions_.clear();
      }
      if (context_.viewMediator) context_.viewMediator->showStatusScreen(3);
      // While logs are being collected, the quit was decided earlier, so this only ends the
      // collecting. With the flag cleared and true returned, processTerminateState can get past
      // its early return in this same step.
      if (!isCollectingLogs) return terminateWorkflow();
      isCollectingLogs = false;
      return true;
    }
    case UIAction::kContinue: {
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      record_.quitConfirmationShowing = false;
      // Closing the quit question during log collection changes nothing but the flag above.
      if (isCollectingLogs) return true;
      SetRecordText(record_.alertText, "");
      const int32_t state = record_.currentState;
      if (state == WorkflowState::SHOWING_SIGNIN_SCREEN ||
          state == WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN) {
        // Goes back to the state that opens the sign-in again. As false is returned, its handler
        // runs on the next step, after the record has been sent.
        record_.currentState = WorkflowState::START_SIGNIN_WORKFLOW;
        return false;
      }
      if (state == WorkflowState::INSTALLING_ASYNC_PRODUCT) return true;
      // Replaces the kWait that handleCancelClicked set when it asked the question.
      record_.statusKind = StatusKind::kContinue;
      return false;
    }
    default:
      return true;
  }
}

// Clears the texts but not errorCode, which retryCurrentState still reads to report an
// INSTALLING_ZVL retry.
void WorkflowManager::clearErrorState() {
  bool waiting = false;
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    SetRecordText(record_.alertText, "");
    SetRecordText(record_.errorText, "");
    record_.errorDetail.clear();
    waiting = record_.currentUIAction == UIAction::kWaitingForUser;
  }
  // From the kRetry action the slot is already kNone and this is skipped. It matters for a caller
  // that clears the error while a question is still open.
  if (waiting) setCurrentUIActionLocked(UIAction::kNone);
}

// Prepares the current state to be tried again. States without a case need no change: after kRetry
// the action returns true, and the state's handler simply runs once more.
void WorkflowManager::retryCurrentState() {
  using namespace WorkflowState;
  switch (currentState()) {
    case ACQUIRE_LOCKS:
      // Dropping shortLockWait raises the next round in acquireBootstrapperLockWithRetry from 4
      // attempts to 8, that is from 3 one-second pauses to 7.
      if (lockFailureKind == 2) shortLockWait = false;
      lockFailureKind = 0;
      if (context_.viewMediator) context_.viewMediator->showStatusScreen(2);
      break;
    case CHECK_FOR_NETWORK:
      // In this and the next two cases a retry steps on to the state that follows instead of
      // repeating the check.
      setCurrentState(CHECK_FOR_PLATFORM_COMPATIBILITY);
      break;
    case CHECK_FOR_PLATFORM_COMPATIBILITY:
      setCurrentState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
      break;
    case CHECK_PRODUCT_SYSTEM_REQUIREMENTS:
      setCurrentState(SHOW_WELCOME_SCREEN);
      break;
    case SHOWING_SIGNIN_SCREEN:
      if (context_.viewMediator) {
        context_.viewMediator->showStatusScreen(1);
        context_.viewMediator->showSignInView();
      }
      break;
    case DOWNLOADING_BRENK:
      // Goes back from the waiting state to the one whose handler starts the download.
      setCurrentState(DOWNLOAD_AND_LOAD_BRENK);
      break;
    case INSTALLING_ZVL: {
      // The state stays INSTALLING_ZVL; the retry is passed on through statusKind, and the rest of
      // the case only reports it.
      setStatusKind(StatusKind::kRetry);
      const int32_t code = errorCode();
      QTRWrapper* qtr = QTRWrapper::getInstance();
      // A code without a name is reported as its number: with no entry for 215, the name is "215".
      const auto named = qtr->installStatusNames.find(code);
      const std::string name =
          named != qtr->installStatusNames.end() ? named->second : std::to_string(code);
      qtr->sendBootstrapDownloadRetryEvent(name);
      IngestWrapper* ingest = IngestWrapper::getInstance();
      ingest->sendErrorEvent("ZVLC_BOOTSTRAP_DL_RETRY", ingest->getInstallWorkflowName(), "retry",
                             code, "download", name, 0,
                             {{"event.value", std::to_string(progressRecord().progressPercent)}});
      break;
    }
    // The product manager does the retry itself, so the state is left as it is.
    case INSTALLING_ASYNC_PRODUCT:
    case INSTALL_PRODUCT:
    case INSTALLING_PRODUCT:
      if (context_.productInstallManager)
        context_.productInstallManager->productPerformAction(ProductInstallManager::kActionInstall);
      break;
    default:
      break;
  }
}

void WorkflowManager::cancelServiceWaits() {
  // The group first: a step woken by the sign-in waits' cancel finds itself cut.
  context_.serviceWaits.cancel();
  if (context_.userProfile) context_.userProfile->cancelServiceWaits();
}

// Undoes cancelServiceWaits in the opposite order: the group is cut first and freed last. Without
// this, waits begun after a close would stay cut.
void WorkflowManager::resumeServiceWaits() {
  if (context_.userProfile) context_.userProfile->resumeServiceWaits();
  context_.serviceWaits.resume();
}

bool WorkflowManager::serviceWaitsCancelled() const { return context_.serviceWaits.cancelled(); }

// Asks before quitting if the state is recoverable and no question is showing; otherwise quits. So
// the first close opens the question, and a second close while it is showing counts as the
// decision to quit.
void WorkflowManager::handleCancelClicked() {
  bool ask = false;
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    ask = !record_.quitConfirmationShowing && record_.isRecoverable;
    if (ask) {
      record_.quitConfirmationShowing = true;
      // During log collection there is no install to hold up, so statusKind is left alone.
      if (!isCollectingLogs) record_.statusKind = StatusKind::kWait;
    }
  }
  if (!ask) {
    setCurrentUIActionLocked(UIAction::kQuit);
    return;
  }
  // Set before the question is shown. The other way round, a quick answer could be overwritten by
  // kWaitingForUser.
  setCurrentUIActionLocked(UIAction::kWaitingForUser);
  if (!context_.viewMediator) return;
  if (isCollectingLogs)
    context_.viewMediator->showHRVQuitConfirm();
  else
    context_.viewMediator->showQuitConfirmationFeedback();
}

// Reports the quit, then either marks the running ZVL installation as cancelled or moves the
// workflow to TERMINATE_BTX. The return value is the one executeUIAction hands to workflowStep.
bool WorkflowManager::terminateWorkflow() {
  QTRWrapper::getInstance()->sendQuitEvent();
  IngestWrapper::getInstance()->sendQuitClickedEvent();
  // Done before recordMutex_ is taken, so the lock is not held while the product manager runs.
  if (currentState() == WorkflowState::INSTALLING_PRODUCT && context_.productInstallManager)
    context_.productInstallManager->productPerformAction(ProductInstallManager::kActionCancel);
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  record_.statusKind = StatusKind::kCancel;
  // The state stays so that the installation can end by itself; kCancel in statusKind carries the
  // request.
  if (record_.currentState == WorkflowState::INSTALLING_ZVL) return true;
  // An earlier error is kept: 81 stays 81, and only 0 becomes 215.
  if (record_.errorCode == 0) record_.errorCode = 215;
  record_.currentState = WorkflowState::TERMINATE_BTX;
  return false;
}

// ---- the record ----

WorkflowStateRecord WorkflowManager::stateRecord() const {
  // A copy taken under one lock, so its fields belong together. Separate getter calls may see
  // values from different moments.
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  return record_;
}

// These accessors lock for a single field and return it by value, so no reference to the shared
// record leaves the lock. Use stateRecord when several fields must match.
#define RECORD_GET(type, name, field)                           \
  type WorkflowManager::name() const {                          \
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);   \
    return record_.field;                                       \
  }
// A setter overwrites whatever is there. For a change that depends on the present state, use
// changeStateIf.
#define RECORD_SET(type, name, field)                           \
  void WorkflowManager::name(type value) {                      \
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);   \
    record_.field = value;                                      \
  }

RECORD_GET(int32_t, currentState, currentState)
RECORD_SET(int32_t, setCurrentState, currentState)
bool WorkflowManager::changeStateIf(int32_t expected, int32_t next) {
  // Test and write happen under one lock. With currentState followed by setCurrentState, a state
  // set by another thread in between would be lost.
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  if (record_.currentState != expected) return false;
  record_.currentState = next;
  return true;
}

RECORD_GET(int32_t, currentUIAction, currentUIAction)
RECORD_GET(int32_t, statusKind, statusKind)
RECORD_SET(int32_t, setStatusKind, statusKind)
RECORD_GET(int32_t, errorCode, errorCode)
RECORD_GET(bool, isRecoverable, isRecoverable)
RECORD_GET(std::string, errorDetail, errorDetail)
RECORD_GET(bool, quitConfirmed, quitConfirmed)
RECORD_SET(bool, setQuitConfirmed, quitConfirmed)
RECORD_GET(bool, quitConfirmationShowing, quitConfirmationShowing)
RECORD_GET(bool, zvlUpdateAvailable, zvlUpdateAvailable)
RECORD_SET(bool, setZvlUpdateAvailable, zvlUpdateAvailable)
RECORD_GET(bool, installHelperLaunched, installHelperLaunched)
RECORD_SET(bool, setInstallHelperLaunched, installHelperLaunched)
RECORD_GET(int32_t, currentScreen, currentScreen)
RECORD_GET(float, progressValue, progressValue)
RECORD_SET(float, setProgressValue, progressValue)

#undef RECORD_GET
#undef RECORD_SET

std::string WorkflowManager::hrvErrorCode() const {
  // hrvErrorCode_ lies beside the record, not in it, so it is not part of the state sent to the
  // other process.
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  return hrvErrorCode_;
}

void WorkflowManager::setHrvErrorCode(const std::string& code) {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  hrvErrorCode_ = code;
}

std::string WorkflowManager::alertText() const {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  return RecordText(record_.alertText);
}

std::string WorkflowManager::errorText() const {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  return RecordText(record_.errorText);
}

void WorkflowManager::setErrorText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  SetRecordText(record_.errorText, text);
}

void WorkflowManager::setAlertText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  SetRecordText(record_.alertText, text);
}

void WorkflowManager::setErrorDetail(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  record_.errorDetail = text;
}

void WorkflowManager::setCurrentScreen(int32_t screen) {
  context_.screenSetTime = time(nullptr);
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  record_.currentScreen = screen;
}

// The view is updated only when the value rises above the previous one, not above the highest:
// after 30, a 20 is not shown, but a following 25 is. The view is called after the lock is
// released.
void WorkflowManager::updateProgressValue(int32_t value) {
  bool show = false;
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    record_.progressValue = static_cast<float>(value);
    show = record_.progressValue > lastSentState_.progressValue;
    lastSentState_.progressValue = record_.progressValue;
  }
  if (show && context_.viewMediator) context_.viewMediator->updateZVLProgress(value);
}

ProgressRecord WorkflowManager::progressRecord() const {
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  return progress_;
}

void WorkflowManager::setProgress(int32_t minutesLeftMin, int32_t minutesLeftMax,
                                  int32_t progressPercent) {
  // The three values change under one lock, so a reader or a send cannot get the minutes of one
  // update with the percentage of another.
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  progress_.minutesLeftMin = minutesLeftMin;
  progress_.minutesLeftMax = minutesLeftMax;
  progress_.progressPercent = progressPercent;
}

// ---- the other process ----

bool WorkflowManager::sendIfChanged() {
  // Sends a copy taken under the lock, so setters are not held up while the packet goes out. true
  // means that there was nothing to send or that the packet was accepted.
  WorkflowStateRecord record;
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (IsSameWorkflowState(record_, lastSentState_)) return true;
    record = record_;
  }
  MessageGateway* gateway = context_.messageGateway.get();
  // A missing gateway counts as a failed send; here -4 only has to differ from 0.
  const int32_t result =
      gateway != nullptr ? gateway->sendPacket(kStatePacket, ToBase64(EncodeWorkflowState(record)))
                         : -4;
  if (result != 0) {
    // Left as it was, so the next send tries again. A process without another one (a silent
    // run, or before the child was started) has nothing to warn about.
    if (HasOtherProcess(gateway))
      CoreLog(kTag, 40, "", "Workflow state could not be sent to the other process: %d", result);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  // Stores the copy that was sent, not record_. A field changed during the send therefore still
  // differs and goes out next time.
  lastSentState_ = record;
  return true;
}

// The result can be dropped, because a failed send leaves the difference in place for the next
// call.
void WorkflowManager::sendWorkflowStateToOtherProcess() { sendIfChanged(); }

// For callers that need the state delivered now. With attempts at 3 there are up to three sends
// and two pauses of 100 ms; with 0 it returns false without sending.
bool WorkflowManager::flushWorkflowStateToOtherProcess(int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (sendIfChanged()) return true;
    // Without a channel, further tries cannot succeed, so it gives up at once.
    MessageGateway* gateway = context_.messageGateway.get();
    if (gateway == nullptr || gateway->isOtherProcessActive == MessageGateway::kNoChannel)
      return false;
    if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Works like sendIfChanged, with its own last-sent copy: unchanged progress is not sent, and a
// failed send is tried again on the next call.
void WorkflowManager::sendProgressToOtherProcess() {
  ProgressRecord progress;
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (progress_ == lastSentProgress_) return;
    progress = progress_;
  }
  MessageGateway* gateway = context_.messageGateway.get();
  const int32_t result =
      gateway != nullptr ? gateway->sendPacket(kProgressPacket, ToBase64(EncodeProgress(progress)))
                         : -4;
  if (result != 0) {
    if (HasOtherProcess(gateway))
      CoreLog(kTag, 40, "", "Progress could not be sent to the other process: %d", result);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  lastSentProgress_ = progress;
}

// Decodes into local variables first, so a refused payload leaves the record untouched. An
// accepted one replaces the whole record, local changes not yet sent included.
bool WorkflowManager::applyWorkflowStateFromOtherProcess(const std::string& payload) {
  std::string bytes, why;
  WorkflowStateRecord received;
  if (!FromBase64(payload, bytes)) {
    CoreLog(kTag, 40, "", "%s", "Workflow state from the other process refused: not Base64");
    return false;
  }
  if (!DecodeWorkflowState(bytes, received, why)) {
    CoreLog(kTag, 40, "", "Workflow state from the other process refused: %s", why.c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  record_ = received;
  // Counted as already sent, or the next send would return the same record to the process it came
  // from.
  lastSentState_ = received;
  pendingAnswer_ = false;  // the slot holds the other process's action now
  return true;
}

// The same steps for the progress packet: nothing changes unless both the Base64 and the record
// decode.
bool WorkflowManager::applyProgressFromOtherProcess(const std::string& payload) {
  std::string bytes, why;
  ProgressRecord received;
  if (!FromBase64(payload, bytes)) {
    CoreLog(kTag, 40, "", "%s", "Progress from the other process refused: not Base64");
    return false;
  }
  if (!DecodeProgress(bytes, received, why)) {
    CoreLog(kTag, 40, "", "Progress from the other process refused: %s", why.c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(recordMutex_);
  progress_ = received;
  // Keeps sendProgressToOtherProcess from echoing the values just received.
  lastSentProgress_ = received;
  return true;
}

// The flag is cleared first, so a failed call does not keep the success of an earlier one. An
// empty path leaves the stored path as it was, while a path that fails to parse is still stored.
bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  applicationXMLRead_ = false;
  if (path.empty()) {
    CoreLog(kTag, 20, "", "%s", "Inside initializeApplicationXML. Empty path");
    return false;
  }
  applicationXMLPath_ = path;
  applicationXMLRead_ = zvlApplication_->parseApplicationInfoXMLFromPath(path);
  return applicationXMLRead_;
}
