// Installer error codes and the alerts they select.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "WorkflowManager.h"

namespace {

// One alert shared by several codes. The keys are copied into std::string, so they must not be
// null; an empty titleKey passes on an empty title, and an empty fixLinks offers no remedies.
struct ErrorRow {
  std::vector<int32_t> codes;
  const char* messageKey;
  const char* titleKey;
  std::vector<std::string> fixLinks;
};

const char kGenericTitle[] = "vli.error.info.generic.title";

// Codes whose alert depends on nothing but the code (21, 206, 212 and the temporary-folder
// variant of 1 and 81 are chosen in setWorkflowError).
const std::vector<ErrorRow>& ErrorRows() {
  // Built once, on the first call. No code stands in two rows; if one did, the later row would
  // win, because the lookup in setWorkflowError runs to the end.
  static const std::vector<ErrorRow> rows = {
      {{1}, "vli.error.init.generic", kGenericTitle, {}},
      {{4, 72, 73, 203, 214}, "vli.error.download.failedZGV", "", {}},
      {{22}, "vli.error.init.caseSensitiveVolume", "", {}},
      {{23}, "vli.error.install.lowDiskSpace", "", {}},
      {{24}, "vli.error.install.adminPrivilege", "", {}},
      {{25}, "vli.error.install.invalidArchitecture.mac", "vli.error.product.noProgress.title", {}},
      {{41, 47}, "vli.error.install.fileAccess", "", {}},
      {{42, 45, 46, 48, 49},
       "vli.error.install.fileExtraction",
       kGenericTitle,
       {"disableAntivirus", "quitAndRestart"}},
      {{43}, "vli.error.install.fileCopy", "", {}},
      {{44}, "vli.error.install.fileCreate", "", {}},
      {{50, 61, 62, 63, 64}, "vli.error.install.fileBackup", kGenericTitle, {}},
      {{71}, "vli.error.init.networkPath", "", {}},
      {{81},
       "vli.error.init.anotherInstallerRunning",
       "vli.error.anotherInstallerRunning.title",
       {"mac.openActivityMonitor", "restartMachine"}},
      {{82, 83}, "vli.error.install.zamRunning", "", {}},
      {{84, 85}, "vli.error.install.notifierRunning", "", {}},
      {{86}, "vli.error.install.vldRunning", "", {}},
      {{87},
       "vli.error.init.anotherMSIRunning",
       "vli.error.init.anotherMSIRunning.title",
       {"mac.openActivityMonitor", "restartMachine"}},
      {{88}, "vli.error.install.browserPluginLoaded", "", {}},
      {{201}, "vli.error.install.downloadStatus", kGenericTitle, {}},
      {{202}, "vli.error.download.extraction", "", {}},
      {{204}, "vli.error.download.fileAccess", "", {}},
      {{205}, "vli.error.download.validation", "", {}},
      {{207}, "vli.error.download.serverUnresponsive", "", {}},
      {{208}, "vli.error.download.lowDiskSpace", "", {}},
      {{209}, "vli.error.download.permision", "", {}},
      {{210, 211, 213}, "vli.error.download.generic", "", {}},
  };
  return rows;
}

// The letter goes in front of the code in the alert text; an unknown origin adds nothing, leaving
// the bare code.
const char* OriginLetter(int32_t origin) {
  switch (origin) {
    case kOriginWorkflow:
      return "P";
    case kOriginProduct:
      return "C";
    case kOriginRequirements:
      return "K";
    default:
      return "";
  }
}

constexpr char kLogTag[] = "WorkflowManager";

}  // namespace

// Picks the alert by whether the network is reported as up (state 1). A missing userProfile counts
// as no network. Links are appended, so the caller clears the list first.
void WorkflowManager::selectNetworkErrorAlert(std::string& messageKey,
                                              std::vector<std::string>& fixLinks) {
  if (context_.userProfile && context_.userProfile->getNetworkState(false) == 1) {
    messageKey = "vli.error.generic.serverUnreachable";
    fixLinks.push_back("checkFirewall");
    fixLinks.push_back("disableAntivirus");
  } else {
    messageKey = "vli.error.generic.networkUnavailable";
    fixLinks.push_back("checkNetwork");
  }
}

// Records the code, chooses an alert for it and passes that to showErrorAlert. Code 0 only resets
// the record and shows nothing. A code that is neither in the table nor handled below gets the
// generic message with an empty title. buttonSet 0 marks the error as not recoverable.
void WorkflowManager::setWorkflowError(int32_t code, int32_t buttonSet) {
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    record_.errorCode = code;
    record_.isRecoverable = buttonSet != 0;
  }
  if (code == 0) return;

  std::string messageKey = "vli.error.generic";
  std::string titleKey;
  std::string codeText = std::to_string(code);
  std::string errorParam;
  std::vector<std::string> fixLinks;
  int32_t origin = kOriginWorkflow;

  for (const ErrorRow& row : ErrorRows()) {
    for (int32_t rowCode : row.codes) {
      if (rowCode != code) continue;
      messageKey = row.messageKey;
      titleKey = row.titleKey;
      fixLinks = row.fixLinks;
    }
  }
  if (code == 21) {
    if (context_.installMode == 1 && context_.configXml.isSuiteAppSapCode()) {
      messageKey = "vli.error.init.compatibility.esd";
      errorParam = zvlApplication_->appVersion;
    } else {
      messageKey = "vli.error.init.compatibility.generic";
    }
  } else if (code == 206) {
    fixLinks.clear();
    selectNetworkErrorAlert(messageKey, fixLinks);
    // The title key is derived from the message just chosen, for example
    // vli.error.generic.networkUnavailable.title, so the selection has to come first.
    titleKey = messageKey + ".title";
  } else if (code == 212) {
    messageKey = "vli.error.download.proxy";
    // A silent run has nobody to ask: it reports the error like any other.
    if (buttonSet != 0 && !context_.isSilent) {
      CoreLog(kLogTag, 30, "", "%s", "Prompting for proxy credentials");
      setStatusKind(StatusKind::kWait);
      if (context_.viewMediator) context_.viewMediator->showProxyAlert();
      sendWorkflowStateToOtherProcess();
      // A stub run retries at once, after the state has been sent. In either case the return skips
      // showErrorAlert, so the record keeps code 212 instead of having it cleared.
      if (context_.isStubMode) retryCurrentState();
      return;
    }
  }
  // An unusable temporary folder explains these two codes better than their table rows, so it
  // overrides them. Code 81 then appears as K702 with disk repair links, and the permissions of
  // both folders go into the error text. For other codes the folder is not checked.
  if ((code == 1 || code == 81) && !tmpChecks_->isTmpAccessible()) {
    messageKey = "vli.error.install.fileExtraction";
    titleKey = kGenericTitle;
    fixLinks = {"runDiskUtility", "restartMachine"};
    codeText = "702";
    origin = kOriginRequirements;
    std::string privateTmp, tmp;
    tmpChecks_->getPrivateTmpDirectoryPermission(privateTmp);
    tmpChecks_->getTmpDirectoryPermission(tmp);
    setErrorText("privateTmp:" + privateTmp + "||tmp:" + tmp);
  }
  showErrorAlert(messageKey, buttonSet, codeText, errorParam, titleKey, "", false, fixLinks,
                 origin, "");
}

// Has four outcomes, tested in this order: a stub run records the error and ends, a silent run
// prints it and ends, a run collecting logs drops it, and otherwise the alert is shown. The order
// matters, as a run that is both stub and silent takes the stub path and prints nothing.
void WorkflowManager::showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                                     const std::string& codeText, const std::string& errorParam,
                                     const std::string& titleKey, const std::string& moreInfoLink,
                                     bool appendParamsAtEnd,
                                     const std::vector<std::string>& fixLinks,
                                     int32_t originLetter,
                                     const std::string& additionalDescription) {
  const std::string alert = OriginLetter(originLetter) + codeText;
  if (context_.isStubMode) {
    CoreLog(kLogTag, 30, "", "Inside showErrorAlert. Skipping errorAlert for %s as installer is running in stub mode",
        codeText.c_str());
    {
      std::lock_guard<std::recursive_mutex> lock(recordMutex_);
      record_.currentState = WorkflowState::TERMINATE_BTX;
      record_.isRecoverable = false;
      // Reads the number back from the text, so the 702 substituted in setWorkflowError reaches
      // the record in place of the original code; an empty text gives 0.
      record_.errorCode = static_cast<int32_t>(std::strtol(codeText.c_str(), nullptr, 10));
      if (!codeText.empty()) SetRecordText(record_.alertText, alert);
    }
    sendWorkflowStateToOtherProcess();
    return;
  }
  if (context_.isSilent) {
    CoreLog(kLogTag, 30, "",
        "Inside showErrorAlert. Skipping errorAlert for %s as installer is running in silent mode",
        codeText.c_str());
    // A code without text (the compatibility error) still names the code that ends the run.
    const std::string printed = codeText.empty() ? std::to_string(errorCode()) : codeText;
    std::printf("Installation failed with error code: %s\n", printed.c_str());
    // Standard output is buffered when it goes to a pipe or file; flushing puts the line out
    // before the state change that ends the run.
    std::fflush(stdout);
    setCurrentState(WorkflowState::TERMINATE_BTX);
    return;
  }
  if (isCollectingLogs) {
    CoreLog(kLogTag, 30, "", "Inside showErrorAlert. Skipping errorAlert for %s as installer is collecting logs",
        codeText.c_str());
    return;
  }
  CoreLog(kLogTag, 30, "", "Inside showErrorAlert. Showing errorAlert for %s", codeText.c_str());
  setCurrentUIActionLocked(UIAction::kWaitingForUser);
  {
    // The lock covers just the record and is released before the view is called. Clearing
    // errorCode leaves alertText as the carrier of the code, for example P206; an empty codeText
    // keeps the earlier text.
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    record_.errorCode = 0;
    record_.isRecoverable = buttonSet != 0;
    if (!codeText.empty()) SetRecordText(record_.alertText, alert);
  }
  if (context_.viewMediator)
    context_.viewMediator->showErrorAlert(messageKey, buttonSet, codeText, errorParam, titleKey,
                                          moreInfoLink, appendParamsAtEnd, fixLinks,
                                          additionalDescription);
  sendWorkflowStateToOtherProcess();
}

// During sign-in the first three failures wait a second, blocking the calling thread, and reopen
// the sign-in view. The counter reads 0, 1 and 2 for them, logged as 1 to 3; the fourth reads 3
// and falls through to the alert. On other screens the alert comes at once.
void WorkflowManager::showNetworkErrorAlert(const std::string& detail) {
  const int32_t screen = currentScreen();
  const bool signInScreen = screen == 3 || screen == 4 || screen == 5 || screen == 8 || screen == 9;
  if (signInScreen) {
    const int32_t tries = networkRetryCount++;
    if (tries <= 2) {
      CoreLog(kLogTag, 30, "", "Network failure during sign-in: starting the sign-in again (%d of 3)",
              tries + 1);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (context_.viewMediator) context_.viewMediator->showSignInView();
      return;
    }
  }
  // The detail and the text are stored first so that they are in place when setWorkflowError
  // raises the alert.
  setErrorDetail(detail);
  const bool reachable = context_.userProfile && context_.userProfile->getNetworkState(true) == 1;
  setErrorText(reachable ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR");
  setWorkflowError(206, 1);
  // Gives the next sign-in failure three fresh tries. Other screens leave the counter alone.
  if (signInScreen) networkRetryCount = 0;
}

// In silent mode this returns before touching the record or the UI action, so an earlier error
// stays recorded. Otherwise the record becomes recoverable whatever buttonSet is, unlike in
// showErrorAlert, where buttonSet 0 makes it unrecoverable.
void WorkflowManager::showConfirmationAlert(const std::string& messageKey,
                                            const std::string& titleKey,
                                            const std::string& codeText, int32_t originLetter,
                                            const std::string& errorParam, int32_t buttonSet) {
  if (context_.isSilentMode()) return;
  setCurrentUIActionLocked(UIAction::kWaitingForUser);
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    record_.errorCode = 0;
    record_.isRecoverable = true;
    if (!codeText.empty()) SetRecordText(record_.alertText, OriginLetter(originLetter) + codeText);
  }
  if (context_.viewMediator)
    context_.viewMediator->showConfirmationDialog(messageKey, titleKey, errorParam, buttonSet);
  sendWorkflowStateToOtherProcess();
}

// Logs the code even in silent mode, then returns without a dialog. The P prefix is the letter
// OriginLetter gives for the workflow origin. isRecoverable is not written here and keeps the
// value of the last call that set it.
void WorkflowManager::showCompatibilityErrorAlert(const std::string& codeText,
                                                  const std::vector<std::string>& fixLinks) {
  CoreLog(kLogTag, 40, "", "Inside showCompatibilityErrorAlert. Showing errorCode %s", codeText.c_str());
  if (context_.isSilentMode()) return;
  setCurrentUIActionLocked(UIAction::kWaitingForUser);
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (!codeText.empty()) SetRecordText(record_.alertText, "P" + codeText);
    record_.errorCode = 0;
  }
  const std::string key = "vli.error.product.updateRequired";
  if (context_.viewMediator)
    context_.viewMediator->showIncompatibilityDialog(key, key + ".title", codeText, 3, fixLinks);
  sendWorkflowStateToOtherProcess();
}

// Carries no code, so alertText keeps what an earlier alert left there while errorCode is cleared.
void WorkflowManager::showInformationAlert(const std::string& messageKey,
                                           const std::string& titleKey, int32_t buttonSet) {
  if (context_.isSilentMode()) return;
  setCurrentUIActionLocked(UIAction::kWaitingForUser);
  {
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    record_.errorCode = 0;
    record_.isRecoverable = true;
  }
  if (context_.viewMediator)
    context_.viewMediator->showInformationDialog(messageKey, titleKey, buttonSet);
  sendWorkflowStateToOtherProcess();
}
