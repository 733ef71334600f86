// The launch, product and termination states, the desktop-service connection error and the
// desktop app's launch agent.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "ArgumentMask.h"
#include "ContentServices.h"
#include "CoreLog.h"
#include "DesktopApp.h"
#include "FolderKinds.h"
#include "IngestWrapper.h"
#include "PathUtils.h"
#include "ProcessUtils.h"
#include "QTRWrapper.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "platform/LaunchAgent.h"
#include "platform/Users.h"

namespace {

constexpr char kLogTag[] = "WorkflowManager";
// Joined to a folder path and then normalized as text. With "/Library/Application Support" as the
// folder, the ".." drops the last part and leaves
// "/Library/LaunchAgents/com.zorvo.ZorvoVelmora.plist".
constexpr char kLaunchAgentRelativePath[] = "/../LaunchAgents/com.zorvo.ZorvoVelmora.plist";
constexpr char kProductLaunchEvent[] = "btx-appstore-product-launch";

// Zero or a negative value returns at once, so setting a delay field to 0 turns its pause off.
void SleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Starts ZDS when there is an async update to install or the in-app installer is on; otherwise it
// skips straight to POST_PRODUCT_INSTALL. Both ways of failing, skelm not initializing and ZDS not
// launching, meet in handleZDSConnectionError and differ only in the detail text they pass.
void WorkflowManager::processLaunchZdsState() {
  AsyncProductInstallManager* async = context_.asyncProductInstallManager.get();
  // processInstallAsyncProductState makes the same three-part test to choose its next state, so
  // the two must stay alike.
  const bool asyncInstall =
      async != nullptr && async->isAsyncInstallSupported() && zvlUpdateAvailable();
  if (!asyncInstall && !context_.configXml.isInAppInstaller()) {
    setCurrentState(WorkflowState::POST_PRODUCT_INSTALL);
    return;
  }

  std::string detail;
  SkelmWrapperHelper* skelm = context_.skelmWrapperHelper.get();
  if (skelm == nullptr || !skelm->initialize()) {
    CoreLog(kLogTag, 50, "", "%s", "Failed to initialize skelmwrapper. Launching VLD.");
    detail = "skelm-init-failed";
  } else {
    // false gives up the zvl installation lock as well. This comes before launchZDS, so ZDS does
    // not start while this process still holds the locks. They are not taken back if the launch
    // fails.
    releaseLocks(false);
    VLDManager* vld = context_.vldManager.get();
    if (vld != nullptr && vld->launchZDS()) {
      CoreLog(kLogTag, 30, "", "%s", "Launched ZDS to install Async products.");
      if (context_.viewMediator) context_.viewMediator->updateZdsInitProgress();
      setCurrentState(WorkflowState::INSTALL_ASYNC_PRODUCT);
      return;
    }
    CoreLog(kLogTag, 50, "", "%s", "Failed to launch ZDS. Launching VLD.");
    detail = "zds-launch-failed";
  }
  handleZDSConnectionError(detail);
}

void WorkflowManager::processInstallAsyncProductState() {
  AsyncProductInstallManager* async = context_.asyncProductInstallManager.get();
  const bool asyncInstall =
      async != nullptr && async->isAsyncInstallSupported() && zvlUpdateAvailable();
  // The state is written before registerWithPlindoBL, so a status that arrives as a result of
  // registering is not overwritten by this line.
  setCurrentState(asyncInstall ? WorkflowState::INSTALLING_ASYNC_PRODUCT
                               : WorkflowState::INSTALL_PRODUCT);
  if (context_.configXml.isInAppInstaller() && context_.productInstallManager)
    context_.productInstallManager->registerWithPlindoBL();
}

void WorkflowManager::processInstallProductState() {
  if (!context_.configXml.isInAppInstaller()) {
    setCurrentState(WorkflowState::POST_PRODUCT_INSTALL);
    return;
  }
  // A Completed status (or a connection error) may already have moved the workflow on.
  if (!changeStateIf(WorkflowState::INSTALL_PRODUCT, WorkflowState::INSTALLING_PRODUCT)) return;
  // Reached only when this call made the state change itself. If another thread has already moved
  // the workflow on, the timer is left alone.
  if (context_.productInstallManager) context_.productInstallManager->resetPlindoBLTimer();
}

void WorkflowManager::processPostProductInstallState() {
  ViewMediatorBase* view = context_.viewMediator.get();
  if (view != nullptr) view->updateProductProgress(100);
  SurveyManager* survey = context_.surveyManager.get();
  // With a survey manager that does not report "not fetched", the workflow parks in
  // WAITING_TO_LAUNCH_VLD. The constructor's table has no handler for that state, so something
  // outside the worker's handlers must move it to LAUNCH_VLD. Without a survey manager the launch
  // follows directly.
  if (survey != nullptr && !survey->isSurveyNotFetched()) {
    CoreLog(kLogTag, 30, "", "%s", "Survey not complete, show open app count");
    if (view != nullptr) view->showInstallCompleteWidget("");
    setCurrentState(WorkflowState::WAITING_TO_LAUNCH_VLD);
    return;
  }
  setCurrentState(WorkflowState::LAUNCH_VLD);
}

void WorkflowManager::processLaunchVldState() {
  if (context_.viewMediator) context_.viewMediator->showLaunchingScreen();
  releaseLocks(false);
  VLDManager* vld = context_.vldManager.get();
  // A missing manager or a failed launch is only logged; the installer still goes on to terminate.
  if (vld == nullptr || !vld->openVLD()) CoreLog(kLogTag, 40, "", "%s", "Failed to launch VLD");
  setCurrentState(WorkflowState::TERMINATE_BTX);
  // Read by processTerminateState on a later worker step, where it brings in the launch agent and
  // the clean-up copy.
  cleanupOnExit = true;
}

void WorkflowManager::processLaunchAlreadyInstalledProductState() {
  if (context_.viewMediator) context_.viewMediator->showLaunchingScreen();
  releaseLocks(false);
  ProcessUtils::OpenApplication(productLaunchPath, {}, context_.getLogger());
  QTRWrapper::getInstance()->sendServiceEvent(kProductLaunchEvent);
  IngestWrapper::getInstance()->sendEvent(kProductLaunchEvent, "Boot Strap", "click", "launch",
                                          "app-store", {});
  // The product starts from the mounted image; the clean-up copy unmounts it once it runs.
  SleepMs(relaunchDelayMs);
  relaunchInstallerCopy();
  // cleanupOnExit stays false: the terminating handler must not relaunch a second copy.
  setCurrentState(WorkflowState::TERMINATE_BTX);
}

// Handles both FATAL_ERROR_STATE and TERMINATE_BTX. The order matters: clean-up copy and survey
// first, then the wait for the install thread, and only then the shutdown flag, the locks and the
// application itself.
void WorkflowManager::processTerminateState() {
  // The state does not change here, so the worker comes back on its next step, about 50 ms later,
  // until the kQuit action clears isCollectingLogs. A child process does not wait for the logs.
  if (!context_.isChild && isCollectingLogs) return;
  // Leaving the Dock has no counterpart without one: nothing to do for it.
  SleepMs(terminateDelayMs);
  if (cleanupOnExit) {
    loadZvlLaunchAgent();
    relaunchInstallerCopy();
  }
  if (!context_.isChild && !context_.isSilentMode() && context_.surveyManager)
    context_.surveyManager->sendSurveyData();
  // The engine may still be returning on the install thread; it must be done before the
  // context can be torn down.
  waitForInstallThread();
  // Ends the loop in workflowThreadProc once this step returns, so the handler is not entered
  // again.
  context_.isShuttingDown = true;
  if (context_.viewMediator) context_.viewMediator->hideWindow();
  releaseLocks(false);
  if (context_.viewMediator) context_.viewMediator->terminateApplication();
}

// Without the in-app installer there is no product to fail, so the workflow simply goes on.
// Otherwise it settles in PRODUCT_INSTALL_ERROR, opens VLD, shows the alert and reports detail in
// the error event.
void WorkflowManager::handleZDSConnectionError(const std::string& detail) {
  CoreLog(kLogTag, 50, "", "%s", "Inside handleZDSConnectionError.");
  if (!context_.configXml.isInAppInstaller()) {
    setCurrentState(WorkflowState::POST_PRODUCT_INSTALL);
    return;
  }
  if (context_.productInstallManager) context_.productInstallManager->updateCancelButtonState(true);
  setCurrentState(WorkflowState::PRODUCT_INSTALL_ERROR);
  if (context_.vldManager) context_.vldManager->openVLD();
  showErrorAlert("vli.error.product.noProgress", 0, "", "", "vli.error.product.noProgress.title",
                 "", false, {"product.openVLD", "product.quitLaunch"}, kOriginNone, "");
  // The count reported is the last progress percentage: at 42 percent the event carries "42".
  const std::map<std::string, std::string> params = {
      {"event.count", std::to_string(progressRecord().progressPercent)}};
  IngestWrapper::getInstance()->sendErrorEvent("", "", "error", 711, "yrt", detail, 0, params);
}

// Best effort: a missing folder, plist or console user ends it with a log line, and the
// termination that called it carries on.
void WorkflowManager::loadZvlLaunchAgent() {
  std::string folder;
  if (!FileUtils::CreateFolderOfKind(FolderKind::LocalAppSupport, folder, false)) {
    CoreLog(kLogTag, 40, "", "%s", "No local Application Support folder for the launch agent");
    return;
  }
  const std::string plist = FileUtils::NormalizePathLexically(folder + kLaunchAgentRelativePath);
  if (!FileUtils::PathExists(plist)) {
    CoreLog(kLogTag, 20, "", "LaunchdPlist file is not present at %s", plist.c_str());
    return;
  }
  // The agent belongs in the console user's session; the name must lead back to the same account.
  const std::optional<platform::UserInfo> console = platform::ConsoleUser();
  const std::optional<platform::UserInfo> account =
      console ? platform::LookupUserByName(console->name) : std::nullopt;
  // account can hold a value only if console does, so console->uid is not read from an empty
  // optional. The uid comparison refuses a name that resolves to a different account.
  if (!account || account->uid != console->uid) {
    CoreLog(kLogTag, 20, "", "%s", "getpwuid returned NULL pointer to logged in user");
    return;
  }
  platform::LaunchAgentProgram agent;
  std::string error;
  if (!platform::ReadLaunchAgent(plist, &agent, &error)) {
    CoreLog(kLogTag, 40, "", "Launch agent not loaded: %s", error.c_str());
    return;
  }
  // This string is for the log only, with its arguments masked. The launch below takes the
  // unmasked agent.arguments, so masking does not alter what runs.
  std::string command = agent.program;
  for (const std::string& argument : agent.arguments)
    command += " " + quenta::MaskArgumentForLog(argument);
  CoreLog(kLogTag, 20, "", "Running launchctl Command: %s", command.c_str());
  int64_t errorCode = 0, status = 0;
  if (!ProcessUtils::LaunchProcessDeElevated(agent.program, agent.arguments, errorCode, false,
                                             status, false, context_.getLogger()))
    CoreLog(kLogTag, 40, "", "Launch agent could not be started as %s", account->name.c_str());
}
