// The install thread and the engine's progress callback.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"
#include "XMLParser.h"
#include "engine/BrenkApi.h"

namespace {

constexpr char kLogTag[] = "WorkflowManager";

// Longest sub-code detail taken from the engine's record.
constexpr size_t kMaxSubCodeDetail = 1024;

// The engine's download summary, copied out of its record (whose texts are the engine's).
EngineProgressRecord DownloadSummary(const BrenkProgressRecord& record) {
  // Fields are copied by value, and the detail text is cut at kMaxSubCodeDetail characters;
  // strnlen also keeps the read within that limit if no terminator comes sooner.
  EngineProgressRecord summary;
  summary.status = record.errorCode;
  summary.downloadPercent = record.downloadPercent;
  summary.downloadRate = record.downloadRate;
  summary.buttonClickTime = record.buttonClickTime;
  if (record.subCodeDetail != nullptr)
    summary.subCodeDetail.assign(record.subCodeDetail,
                                 strnlen(record.subCodeDetail, kMaxSubCodeDetail));
  return summary;
}

// Wall-clock time, which can be set back while an install runs; getElapsedTimeText therefore
// checks for a start later than now.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Starts at most one install at a time. installThreadRunning_ says the thread's work is in
// progress, and installThreadStarted_ says there is a thread object still to be taken back; a
// finished thread has the first false and the second true.
void WorkflowManager::StartInstallWorkflow() {
  if (installThreadRunning_) {
    CoreLog(kLogTag, 40, "", "StartInstallWorkflow: thread (%lu) is already running",
            static_cast<unsigned long>(installThread_.GetHandle()));
    setErrorText("InstallThreadRunning");
    setWorkflowError(1, 0);
    setCurrentState(WorkflowState::INSTALLING_ZVL);
  } else {
    // A thread that ran before has ended: take it back before starting the next.
    if (installThreadStarted_.exchange(false)) installThread_.Stop(nullptr, false);
    // Raised before Start because the new thread clears it when it ends. Set afterwards, it could
    // overwrite the clear of a very short run and block later installs.
    installThreadRunning_ = true;
    // Also comes before Start, so it cannot overwrite the final state that a quick run sets from
    // its own thread.
    setCurrentState(WorkflowState::INSTALLING_ZVL);
    if (installThread_.Start(&WorkflowManager::InstallThreadProc, this)) {
      // Set only on success, so waitForInstallThread does not stop a thread that never began.
      installThreadStarted_ = true;
    } else {
      // Takes back the flag raised above; otherwise the next attempt would be refused as already
      // running.
      installThreadRunning_ = false;
      CoreLog(kLogTag, 40, "", "%s", "failed to create a new install workflow thread.");
      setErrorText("InstallThreadCreationFailure");
      setWorkflowError(1, 0);
      setCurrentState(WorkflowState::TERMINATE_BTX);
    }
  }
  sendWorkflowStateToOtherProcess();
}

// The exchange lets one caller only take the thread back, whether that is this method or
// StartInstallWorkflow; a second call returns at once.
void WorkflowManager::waitForInstallThread() {
  if (!installThreadStarted_.exchange(false)) return;
  if (installThreadRunning_)
    CoreLog(kLogTag, 30, "", "%s", "Waiting for the install thread to return from the engine");
  installThread_.Stop(nullptr, false);
}

void WorkflowManager::InstallThreadProc(void* self) {
  auto* manager = static_cast<WorkflowManager*>(self);
  manager->runInstallWorkflow();
  // Cleared last, after the final state is recorded and sent, since from here on
  // StartInstallWorkflow accepts a new run.
  manager->installThreadRunning_ = false;
}

// A code without a name is returned as its decimal text, so 42 gives "42" and the reports do not
// get an empty status.
std::string WorkflowManager::getBrenkStatusName(int32_t code) const {
  const auto& names = QTRWrapper::getInstance()->installStatusNames;
  const auto found = names.find(code);
  return found != names.end() ? found->second : std::to_string(code);
}

// The install end event is measured from the install start; any other name is measured from the
// download start. With a start of 10000 and a time now of 12999, the result is "2999" in
// milliseconds or "2" in whole seconds. A start that was never set, or lies in the future, gives
// an empty text.
std::string WorkflowManager::getElapsedTimeText(const std::string& eventName,
                                                bool milliseconds) const {
  const int64_t start =
      eventName == "ZVLC_BOOTSTRAP_INSTALL_END" ? installStartTime.load() : downloadStartTime.load();
  const int64_t now = NowMs();
  if (start <= 0 || start > now) return "";
  return std::to_string(milliseconds ? now - start : (now - start) / 1000);
}

// Runs the engine on the install thread and blocks until it returns, while the engine reports
// through updateProgressCallbackProc. The result is then sorted into cancelled, failed, installed
// or no update, and each outcome sets the record and next state before the other process is told.
void WorkflowManager::runInstallWorkflow() {
  if (geteuid() != 0 && geteuid() != getuid()) {
    CoreLog(kLogTag, 30, "", "Mismatch in euid: %d and uid:%d", static_cast<int>(geteuid()),
            static_cast<int>(getuid()));
    if (seteuid(getuid()) != 0) CoreLog(kLogTag, 50, "", "%s", "Could not drop to the real user");
  }
  CoreLog(kLogTag, 30, "", "%s", "Installing latest Zorvo Velmora");
  // Clears a leftover answer and engine error, so that an earlier run cannot decide the first
  // callback or the outcome of this one.
  setStatusKind(StatusKind::kNone);
  cancelledEngineError_ = 0;

  // Owned by this thread for the whole engine call: the page may replace the context's copies.
  const std::string applicationXml = zvlApplication_->applicationXml;
  std::string proxyUser, proxyPassword;
  {
    // User and password are copied under one lock, so the pair belongs together.
    std::lock_guard<std::mutex> lock(engineProxyMutex_);
    proxyUser = context_.proxyUser;
    proxyPassword = context_.proxyPassword;
  }
  // Zeroed first, so any field not assigned below is zero or null for the engine. The pointers set
  // here refer to the local strings above, which must not change until the call returns.
  BrenkStartRecord start = {};
  start.installMode = static_cast<int32_t>(context_.installMode.load());
  start.callback = &WorkflowManager::updateProgressCallbackProc;
  start.applicationXml = applicationXml.c_str();
  start.proxyUserName = proxyUser.c_str();
  start.proxyPassword = proxyPassword.c_str();
  int64_t engineContext = 0;

  // Stays 1 when the engine's entry point cannot be found, in which case the error text is set to
  // "InvalidBrenk" instead.
  int32_t result = 1;
  std::string sourcePath;
  // A source path counts only in install mode 1; in other modes the argument is ignored and the
  // plain start is used.
  if (context_.commandLineArgs.GetArgumentValue("sourcePath", sourcePath) &&
      context_.installMode == 1) {
    CoreLog(kLogTag, 30, "", "%s", "Passing sourcePath information to Brenk");
    XMLParser data;
    XMLNode root = nullptr;
    std::string dataXml;
    // Each step needs the one before it, and the first failure ends the chain.
    if (data.initWithXMLString("<data/>") && data.getRootNode(root) &&
        data.createNodeWithNameAndValue("sourcePath", sourcePath, root) &&
        data.getXMLString(dataXml)) {
      CoreLog(kLogTag, 30, "", "Inside InstallThreadProc. Passing dataXML to Brenk: %s",
              dataXml.c_str());
    }
    auto startWithData = reinterpret_cast<BrenkStartWorkflowWithDataFn>(
        brenkLibrary_.GetSymbol("brenk_startWorkflowWithData"));
    if (startWithData != nullptr)
      result = startWithData(&start, dataXml.c_str(), &engineContext);
    else
      setErrorText("InvalidBrenk");
  } else {
    auto startWorkflow =
        reinterpret_cast<BrenkStartWorkflowFn>(brenkLibrary_.GetSymbol("brenk_startWorkflow"));
    if (startWorkflow != nullptr)
      result = startWorkflow(&start, &engineContext);
    else
      setErrorText("InvalidBrenk");
  }

  // An engine error that had to be answered with a cancel is what ended the install.
  const int32_t engineError = cancelledEngineError_;
  // For example, if onEngineProgress stored error 7 and answered with a cancel, the engine returns
  // the cancelled code and it becomes 7 here, so the run is reported as a failure and not as a
  // user's cancel.
  if (result == BRENK_RESULT_CANCELLED && engineError != 0) result = engineError;

  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper* qtr = QTRWrapper::getInstance();
  // Times are taken right after the engine returns: the quantity in milliseconds since the install
  // started, the total in seconds since the download started.
  std::map<std::string, std::string> params = {
      {"trn.product", "install"},
      {"trn.quantity", getElapsedTimeText("ZVLC_BOOTSTRAP_INSTALL_END", true)},
      {"vli.totalTime", getElapsedTimeText("ZVLC_BOOTSTRAP_DL_END", false)}};
  const std::string shownProgress = std::to_string(progressRecord().progressPercent);

  // Fetches the engine's status text for the reports. It needs both functions, because the engine
  // allocates the string and it must be released through brenk_freeString once both users have
  // been given it.
  auto readStatus = [&] {
    auto getStatus =
        reinterpret_cast<BrenkGetInstallStatusFn>(brenkLibrary_.GetSymbol("brenk_getInstallStatus"));
    auto freeString =
        reinterpret_cast<BrenkFreeStringFn>(brenkLibrary_.GetSymbol("brenk_freeString"));
    if (getStatus == nullptr || freeString == nullptr) return;
    char* status = nullptr;
    getStatus(&status);
    if (status == nullptr) return;
    qtr->installStatusText = status;
    ingest->addBRENKStatusData(status, params);
    freeString(&status);
  };

  // A confirmed quit counts as a cancel even if the engine finished its work, unless an engine
  // error was stored, which takes priority.
  if (result == BRENK_RESULT_CANCELLED || (quitConfirmed() && engineError == 0)) {
    CoreLog(kLogTag, 50, "", "%s", "Installation of ZVL is cancelled");
    params["event.value"] = shownProgress;
    // The end of an install is reported to ingest only if its start was, so the events stay
    // paired.
    if (ingest->installStartSent)
      ingest->sendErrorEvent("", ingest->getInstallWorkflowName(), "cancel", result, "install",
                             getBrenkStatusName(result), 0, params);
    {
      // Code and state are written under one lock, so a reader holding the same lock does not see
      // the new code with the old state.
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      record_.errorCode = result;
      record_.currentState = WorkflowState::TERMINATE_BTX;
    }
  } else if (result != BRENK_RESULT_INSTALLED && result != BRENK_RESULT_NO_UPDATE) {
    readStatus();
    params["event.value"] = shownProgress;
    const std::string statusName = getBrenkStatusName(result);
    qtr->sendBootstrapInstallFatalErrorEvent(statusName);
    if (ingest->installStartSent)
      ingest->sendErrorEvent("ZVLC_BOOTSTRAP_INSTALL_FATAL_ERROR", ingest->getInstallWorkflowName(),
                             "error", result, "install", statusName, 0, params);
    setCurrentState(WorkflowState::FATAL_ERROR_STATE);
    if (engineError != 0) {
      // Already reported when the engine raised it.
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      // Only the code is stored, since onEngineProgress already called setWorkflowError; calling
      // it again would raise the same error twice.
      record_.errorCode = result;
    } else {
      setWorkflowError(result, 0);
    }
  } else if (result == BRENK_RESULT_INSTALLED) {
    {
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      record_.errorCode = 0;
    }
    readStatus();
    qtr->sendBootstrapInstallEndEvent();
    if (ingest->installStartSent)
      ingest->sendEvent("ZVLC_BOOTSTRAP_INSTALL_END", ingest->getInstallWorkflowName(), "install",
                        "end", shownProgress, params);
    CoreLog(kLogTag, 30, "", "%s", "ZVL installation is completed successfully");
    setCurrentState(WorkflowState::POST_ZVL_INSTALL_ADMIN);
  } else {
    {
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      record_.errorCode = 0;
    }
    CoreLog(kLogTag, 30, "", "%s", "VLD update not available");
    setZvlUpdateAvailable(false);
    // The same next state as after a successful install: having nothing newer to install is not an
    // error.
    setCurrentState(WorkflowState::POST_ZVL_INSTALL_ADMIN);
  }
  sendWorkflowStateToOtherProcess();
}

// Static, so the engine can hold it as a plain function pointer. It looks up the manager on each
// call and answers BRENK_ANSWER_NO_RECORD if the context or manager is gone, which leaves the
// record untouched.
int32_t WorkflowManager::updateProgressCallbackProc(BrenkProgressRecord* record) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (record == nullptr || context == nullptr || !context->workflowManager)
    return BRENK_ANSWER_NO_RECORD;
  return context->workflowManager->onEngineProgress(record);
}

// Answers one engine event. A decision left in the status by an earlier error is handled first;
// otherwise the event is reported, an error is turned into a wait or a cancel, and plain progress
// updates the shown value.
int32_t WorkflowManager::onEngineProgress(BrenkProgressRecord* record) {
  const int32_t kind = record->eventKind;
  switch (statusKind()) {
    case StatusKind::kWait:
      // While the user has not decided, the engine is told to keep waiting, but progress events
      // still pass through to the code below.
      if (kind != BRENK_EVENT_PROGRESS) return BRENK_ANSWER_WAIT;
      break;
    case StatusKind::kContinue:
      // An answer is used once: the status is reset before returning, so the next event is judged
      // afresh. The cancel and retry cases do the same.
      setStatusKind(StatusKind::kNone);
      sendWorkflowStateToOtherProcess();
      return BRENK_ANSWER_CONTINUE;
    case StatusKind::kCancel:
      // A progress event does not use up the cancel; the status stays and the next event of
      // another kind returns it.
      if (kind == BRENK_EVENT_PROGRESS) break;
      setStatusKind(StatusKind::kNone);
      sendWorkflowStateToOtherProcess();
      return BRENK_ANSWER_CANCEL;
    case StatusKind::kRetry:
      setStatusKind(StatusKind::kNone);
      // New credentials go into the record only for this error; a retry after any other error
      // leaves the record as the engine filled it.
      if (record->errorCode == BRENK_RESULT_PROXY_AUTHENTICATION) {
        // Copies that stay put until the engine's next callback, whatever the page does.
        std::lock_guard<std::mutex> lock(engineProxyMutex_);
        engineProxyUser_ = context_.proxyUser;
        engineProxyPassword_ = context_.proxyPassword;
        record->proxyUserName = engineProxyUser_.c_str();
        record->proxyPassword = engineProxyPassword_.c_str();
      }
      sendWorkflowStateToOtherProcess();
      return BRENK_ANSWER_RETRY;
    default:
      break;
  }

  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper* qtr = QTRWrapper::getInstance();
  const std::string workflowName = ingest->getInstallWorkflowName();
  // Read before this event updates the progress, so reports carry the value shown up to now.
  const std::string shownProgress = std::to_string(progressRecord().progressPercent);
  const EngineProgressRecord progress = DownloadSummary(*record);

  switch (kind) {
    case BRENK_EVENT_DOWNLOAD_STARTED:
      setStatusKind(StatusKind::kDownloading);
      // Must be set before the download ends or fails, as those events work out their elapsed time
      // from it.
      downloadStartTime = NowMs();
      sendWorkflowStateToOtherProcess();
      qtr->sendBootstrapDownloadStartEvent();
      ingest->sendEvent("ZVLC_BOOTSTRAP_DL_START", workflowName, "download", "start",
                        shownProgress, {});
      ingest->downloadStartSent = true;
      return BRENK_ANSWER_GO_ON;
    case BRENK_EVENT_DOWNLOAD_ENDED:
      setStatusKind(StatusKind::kDownloadOver);
      sendWorkflowStateToOtherProcess();
      qtr->sendBootstrapDownloadEndEvent(progress);
      if (ingest->downloadStartSent)
        ingest->sendEvent("ZVLC_BOOTSTRAP_DL_END", workflowName, "download", "end", shownProgress,
                          {{"trn.product", "download"},
                           {"trn.quantity", getElapsedTimeText("ZVLC_BOOTSTRAP_DL_END", true)}});
      return BRENK_ANSWER_GO_ON;
    case BRENK_EVENT_DOWNLOAD_FAILED: {
      setStatusKind(StatusKind::kDownloadOver);
      sendWorkflowStateToOtherProcess();
      // A download stopped by a cancel arrives as a failure too, so the code decides whether it is
      // reported as "cancel" or "error".
      const bool cancelled = record->errorCode == BRENK_RESULT_CANCELLED;
      qtr->sendBootstrapDownloadFatalErrorEvent(getBrenkStatusName(record->errorCode),
                                                getBrenkStatusName(record->subErrorCode),
                                                cancelled, progress);
      if (ingest->downloadStartSent)
        ingest->sendErrorEvent("ZVLC_BOOTSTRAP_DL_FATAL_ERROR", workflowName,
                               cancelled ? "cancel" : "error", record->errorCode, "download",
                               getBrenkStatusName(record->errorCode), record->subErrorCode,
                               {{"event.value", shownProgress},
                                {"trn.product", "download"},
                                {"trn.quantity", getElapsedTimeText("ZVLC_BOOTSTRAP_DL_END", true)}});
      // Returns before the general error check below, so a failed download does not by itself set
      // a workflow error or cancel the engine.
      return BRENK_ANSWER_GO_ON;
    }
    case BRENK_EVENT_INSTALL_STARTED:
      qtr->sendBootstrapInstallStartEvent();
      installStartTime = NowMs();
      ingest->sendEvent("ZVLC_BOOTSTRAP_INSTALL_START", workflowName, "install", "start",
                        shownProgress, {});
      ingest->installStartSent = true;
      // Leaves the switch instead of returning, so this event also goes through the error check
      // and the progress update below.
      break;
    default:
      break;
  }

  if (record->errorCode != 0) {
    const bool recoverable = record->recoverable != 0;
    setWorkflowError(record->errorCode, recoverable ? 1 : 0);
    // Without a user to answer (silent and stub runs) the engine is cancelled and its error
    // is what the run reports.
    if (context_.isSilentMode()) {
      // Kept because the engine answers a cancel with its cancelled code; runInstallWorkflow puts
      // this error back as the result.
      cancelledEngineError_ = record->errorCode;
      return BRENK_ANSWER_CANCEL;
    }
    if (recoverable) {
      // From now on the first switch answers further events with a wait, until the status is
      // changed to continue, cancel or retry.
      setStatusKind(StatusKind::kWait);
      return BRENK_ANSWER_WAIT;
    }
    // An error that cannot be recovered ends the run in the same way as in silent mode, without
    // waiting for an answer.
    cancelledEngineError_ = record->errorCode;
    return BRENK_ANSWER_CANCEL;
  }
  // The error code is left as it is: progress never clears a failure.
  sendWorkflowStateToOtherProcess();
  // Maps the engine's 0 to 100 onto 5 to 100, with the fraction cut off: 0 gives 5, 50 gives 52.5
  // and so 52, and 100 gives 100.
  updateProgressValue(static_cast<int32_t>(record->progressPercent * 95.0f / 100.0f + 5.0f));
  return BRENK_ANSWER_GO_ON;
}
