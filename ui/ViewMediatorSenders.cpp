// The senders of the page's messages: each builds its data and hands name and data to the
// mediator's own sendMessageToView. They run on any thread and never fail; without an
// application context (or without the manager a value comes from) they send the neutral value
// and leave out the screen and the analytics.
#include <json/writer.h>

#include <map>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "FeaturesData.h"
#include "IngestWrapper.h"
#include "MessagingClientConfig.h"
#include "ProductsData.h"
#include "QTRWrapper.h"
#include "UserProfile.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace {

const char kTag[] = "ViewMediatorBase";

// The code a quit is reported with; the dispatcher uses it for the same quit.
const char kQuitErrorCode[] = "715";

// The page reads these exactly as written: compact, members by name, a final line feed.
std::string CompactJson(const Json::Value& value) {
  // An empty indentation makes the writer leave out line breaks and padding, and writeString adds
  // no line feed of its own, so it is appended here. showPIINotice(true) thus sends
  // {"showPIINotice":true} and a line feed.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value) + "\n";
}

// The pointer is borrowed: the context keeps the manager. Null stands for a missing context as
// well as a missing manager, so one test at the caller covers both.
WorkflowManager* Workflow(ApplicationContext* context) {
  return context != nullptr ? context->workflowManager.get() : nullptr;
}

FeaturesData* Features(ApplicationContext* context) {
  return context != nullptr ? context->featuresData.get() : nullptr;
}

// showQuitConfirmationFeedback later picks its choices by the workflow's current screen. Without a
// workflow manager nothing is recorded.
void RecordScreen(int32_t screen) {
  if (WorkflowManager* workflow = Workflow(ApplicationContext::instanceIfAny()))
    workflow->setCurrentScreen(screen);
}

// Analytics go only through a running context's wrapper: without one the process-wide
// wrapper would be made from nothing just to drop the event.
void SendIngestEvent(const std::string& eventContext, const std::string& subcategory,
                     const std::string& type, const std::string& subtype) {
  if (ApplicationContext::instanceIfAny() == nullptr) return;
  IngestWrapper::getInstance()->sendEvent(eventContext, subcategory, type, subtype, "", {});
}

// The subcategory is the workflow name held by the wrapper itself, so the context has to be tested
// before getInstance and not left to SendIngestEvent.
void SendWorkflowIngestEvent(const std::string& type, const std::string& subtype) {
  if (ApplicationContext::instanceIfAny() == nullptr) return;
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("", ingest->getWorkflowName(), type, subtype, "", {});
}

// A missing context or features manager counts as not prechecked.
bool HrvConsentPrechecked() {
  FeaturesData* features = Features(ApplicationContext::instanceIfAny());
  return features != nullptr && features->isHrvConsentPrechecked();
}

// Both members are JSON booleans, while the alerts that contain this object carry several flags as
// the texts "true" and "false". The page gets both forms as they are, so a member must keep its
// type.
Json::Value HrvData(bool enable, bool prechecked) {
  Json::Value hrv(Json::objectValue);
  hrv["enableHrv"] = enable;
  hrv["hrvConsentPrechecked"] = prechecked;
  return hrv;
}

// Why the user quits, as offered on the screen the page shows. On the welcome screen the
// choices follow what it announced: web sign-in and the administrator prompt.
std::vector<std::string> QuitFeedbackOptions(int32_t screen, bool webSSO, bool elevation) {
  using namespace WorkflowScreen;
  switch (screen) {
    // Elevation alone gives DontKnowAdmin, NoPermissions, InstallDifferentApp, ChangedMind and
    // SomethingElse. With web sign-in as well, the two ID choices come in while NoPermissions and
    // ChangedMind drop out, so the list stays at five. With neither flag three choices remain.
    case WELCOME_SCREEN: {
      std::vector<std::string> options;
      if (webSSO) {
        options.push_back("NoZorvoID");
        options.push_back("CantRememberZorvoID");
      }
      if (elevation) options.push_back("DontKnowAdmin");
      if (elevation && !webSSO) options.push_back("NoPermissions");
      options.push_back("InstallDifferentApp");
      if (!(webSSO && elevation)) options.push_back("ChangedMind");
      options.push_back("SomethingElse");
      return options;
    }
    case TAVI_SCREEN:
      return {"NoZorvoID", "CantRememberZorvoID", "InstallDifferentApp", "ChangedMind",
              "SomethingElse"};
    case GDPR_SCREEN:
      return {"NoDataCollected", "ChangedMind", "SomethingElse"};
    case SPINNER_AFTER_TAVI_TYPE3:
    case SPINNER_AFTER_TAVI_SCREEN:
    case SPINNER_AFTER_WEBSSO_POLLING_SCREEN:
    case MAIN_SCREEN:
    case LAUNCH_SCREEN:
      return {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
    // The test below relies on the numeric order of WorkflowScreen: a new screen numbered above
    // LAUNCH_SCREEN gets the install choices without a case of its own.
    default:
      // Screens past the launch are later stages of the same install.
      if (screen > LAUNCH_SCREEN)
        return {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
      // Reached by screens without a case that are not numbered above LAUNCH_SCREEN;
      // InstallDifferentApp is the one choice they have and the later stages lack.
      return {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind",
              "SomethingElse"};
  }
}

// The value starts as an array, so an empty list would be written as [] and not as null. The order
// of the texts is kept.
Json::Value TextArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const auto& text : texts) array.append(text);
  return array;
}

}  // namespace

// The call is virtual, so the derived mediator decides where the text goes. Messages sent through
// here end in a line feed; the senders that pass a plain or empty text directly add none.
void ViewMediatorBase::sendJson(const std::string& name, const Json::Value& data) {
  sendMessageToView(name, CompactJson(data));
}

void ViewMediatorBase::showStatusScreen(int32_t kind) {
  switch (kind) {
    case 1:
      sendMessageToView("showReconnectScreen", "");
      break;
    case 2:
      sendMessageToView("showResumeScreen", "");
      break;
    case 3:
      sendMessageToView("showQuittingScreen", "");
      break;
    default:
      sendMessageToView("showSpinnerScreen", "");
      break;
  }
}

// The first parameter is deliberately not called showElevationInfo as in the header: that name
// must mean the member here, or the assignment below would change the parameter and the quit
// confirmation would see the old value.
void ViewMediatorBase::showWelcomeScreen(bool elevationInfo, bool showSSOInfo) {
  // Recorded before the message goes out: the user may quit as soon as the page shows the screen,
  // and the choices offered depend on it.
  RecordScreen(WorkflowScreen::WELCOME_SCREEN);
  // The quit confirmation reads them: stored before the page can ask for it.
  showElevationInfo = elevationInfo;
  webSSOMode = showSSOInfo;
  Json::Value data(Json::objectValue);
  data["showElevationInfo"] = elevationInfo;
  data["showSSOInfo"] = showSSOInfo;
  sendJson("showWelcomeScreen", data);
}

// Neither this sender nor showTAVIScreen records a screen, so the workflow's current screen stays
// what it was.
void ViewMediatorBase::showWebSSOPollingScreen() {
  sendMessageToView("showWebSSOPollingScreen", "");
}

void ViewMediatorBase::showTAVIScreen() { sendMessageToView("showTAVIScreen", ""); }

void ViewMediatorBase::showMainScreen() {
  RecordScreen(WorkflowScreen::MAIN_SCREEN);
  sendMessageToView("showMainScreen", "");
  // SendIngestEvent tests the context too, but its argument getInstallWorkflowName is evaluated
  // before that test runs. This return is what keeps both wrappers from being created without a
  // context.
  if (ApplicationContext::instanceIfAny() == nullptr) return;
  QTRWrapper::getInstance()->sendServiceEvent("btx-window-load");
  SendIngestEvent("btx-window-load", IngestWrapper::getInstance()->getInstallWorkflowName(),
                  "render", "screen");
}

void ViewMediatorBase::showProgressScreen() { sendMessageToView("showProgressScreen", ""); }

void ViewMediatorBase::showLaunchingScreen() {
  RecordScreen(WorkflowScreen::LAUNCH_SCREEN);
  sendMessageToView("showLaunchingScreen", "");
}

// The page knows this message as showGDPRScreen. Its ending also matters to ViewMediatorUI, which
// keeps messages named show...Screen and sends the last one again after a reload.
void ViewMediatorBase::showPIINotice(bool showPIINotice) {
  Json::Value data(Json::objectValue);
  data["showPIINotice"] = showPIINotice;
  sendJson("showGDPRScreen", data);
}

void ViewMediatorBase::updateUserProfile() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  Json::Value data(Json::objectValue);
  // Without a context or a profile the member is still sent, with an empty text.
  data["email"] = context != nullptr && context->userProfile ? context->userProfile->email
                                                              : std::string();
  sendJson("updateUserProfile", data);
}

// A configuration's own text is sent as it stands and does not pass through CompactJson. Without
// one the page still gets the message, with an empty object as its data.
void ViewMediatorBase::initMessagingClient() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  MessagingClientConfig* config =
      context != nullptr ? context->getMessagingClientConfig() : nullptr;
  // Its text holds the access token: it goes to the page and nowhere else.
  if (config != nullptr)
    sendMessageToView("initMessagingClient", config->toJsonString());
  else
    sendJson("initMessagingClient", Json::Value(Json::objectValue));
}

void ViewMediatorBase::showErrorAlert(const std::string& errorType, int32_t buttonsKind,
                                      const std::string& errorCode,
                                      const std::string& errorParam,
                                      const std::string& errorTitle,
                                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                                      const std::vector<std::string>& errorFixes,
                                      const std::string& additionalErrorDescription) {
  Json::Value alert(Json::objectValue);
  alert["errorType"] = errorType;
  alert["errorTitle"] = errorTitle;
  alert["errorCode"] = errorCode;
  alert["errorParam"] = errorParam;
  alert["moreInfoLink"] = moreInfoLink;
  // Sent as a text, unlike the booleans inside hrvData; the same holds for appendChatClientLink.
  alert["appendParamsAtEnd"] = appendParamsAtEnd ? "true" : "false";
  alert["appendChatClientLink"] = "true";
  alert["buttonsData"] = buildAlertButtons(buttonsKind);
  // An empty list is left out, so the page finds no member instead of an empty array. The
  // additional description follows the same rule.
  if (!errorFixes.empty()) alert["errorFixes"] = TextArray(errorFixes);
  if (!additionalErrorDescription.empty())
    alert["additionalErrorDescription"] = additionalErrorDescription;
  alert["hrvData"] = buildHrvData(errorCode);
  sendJson("showErrorAlert", alert);
}

// Shares the page message of the error alerts; dialogType tells the page what it is. No error code
// is sent, so log collection is not offered, yet the consent's preselection still follows the
// features.
void ViewMediatorBase::showConfirmationDialog(const std::string& errorType,
                                              const std::string& errorTitle,
                                              const std::string& errorParam,
                                              int32_t buttonsKind) {
  Json::Value dialog(Json::objectValue);
  dialog["errorType"] = errorType;
  dialog["errorTitle"] = errorTitle;
  dialog["dialogType"] = "confirmation";
  dialog["buttonsData"] = buildAlertButtons(buttonsKind);
  dialog["errorParam"] = errorParam;
  dialog["hrvData"] = HrvData(false, HrvConsentPrechecked());
  sendJson("showErrorAlert", dialog);
}

// Differs from the confirmation in its dialogType, in having no errorParam, and in sending both
// log collection flags as false without asking the features.
void ViewMediatorBase::showInformationDialog(const std::string& errorType,
                                             const std::string& errorTitle,
                                             int32_t buttonsKind) {
  Json::Value dialog(Json::objectValue);
  dialog["errorType"] = errorType;
  dialog["errorTitle"] = errorTitle;
  dialog["dialogType"] = "information";
  dialog["buttonsData"] = buildAlertButtons(buttonsKind);
  dialog["hrvData"] = HrvData(false, false);
  sendJson("showErrorAlert", dialog);
}

// Sets no dialogType; showIncompatibilityDetails marks it instead. It carries an error code, so
// buildHrvData may offer log collection here, which the confirmation and information dialogs rule
// out.
void ViewMediatorBase::showIncompatibilityDialog(const std::string& errorType,
                                                 const std::string& errorTitle,
                                                 const std::string& errorCode,
                                                 int32_t buttonsKind,
                                                 const std::vector<std::string>& errorFixes) {
  Json::Value dialog(Json::objectValue);
  dialog["errorType"] = errorType;
  dialog["errorTitle"] = errorTitle;
  dialog["errorCode"] = errorCode;
  dialog["showIncompatibilityDetails"] = "true";
  dialog["buttonsData"] = buildAlertButtons(buttonsKind);
  dialog["hrvData"] = buildHrvData(errorCode);
  if (!errorFixes.empty()) dialog["errorFixes"] = TextArray(errorFixes);
  sendJson("showErrorAlert", dialog);
}

bool ViewMediatorBase::showProxyAlert() {
  CoreLog(kTag, 30, "", "%s", "Inside showProxyAlert");
  // The wait is set before the page can answer: a quick answer must not be overwritten.
  if (WorkflowManager* workflow = Workflow(ApplicationContext::instanceIfAny()))
    workflow->setCurrentUIAction(UIAction::kWaitingForUser);
  // Tested apart from the workflow manager: the event needs a context, even one without a manager.
  if (ApplicationContext::instanceIfAny() != nullptr)
    QTRWrapper::getInstance()->sendProxyModeEvent();
  sendMessageToView("showProxyAlert", "");
  return true;
}

void ViewMediatorBase::showQuitConfirmationFeedback() {
  WorkflowManager* workflow = Workflow(ApplicationContext::instanceIfAny());
  // Without a manager NO_SCREEN is passed on, so the page still gets a list of choices.
  const int32_t screen =
      workflow != nullptr ? workflow->currentScreen() : WorkflowScreen::NO_SCREEN;
  Json::Value data(Json::objectValue);
  data["isMessageFromNative"] = "true";
  data["showQuitConfirmationFeedback"] = true;
  // showWelcomeScreen writes the two flags, possibly on another thread; they are atomics, so no
  // lock is taken. They affect the choices of the welcome screen alone.
  data["feedbackOptions"] = TextArray(QuitFeedbackOptions(screen, webSSOMode, showElevationInfo));
  data["hrvData"] = buildHrvData(kQuitErrorCode);
  SendWorkflowIngestEvent("render", "feedback");
  sendJson("showQuitConfirmation", data);
}

void ViewMediatorBase::showInstallCompleteWidget(const std::string& data) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // Without a context the locale is empty, matches neither name below and the widget is shown. The
  // comparison is exact: zh_CN is held back, zh_HK is not.
  const std::string locale = context != nullptr ? context->locale : std::string();
  if (locale == "zh_CN" || locale == "zh_TW") {
    CoreLog(kTag, 30, "",
            "Inside showInstallCompleteWidget. Skip showing installCompleteWidget for "
            "restrictedLocales: %s",
            locale.c_str());
  } else {
    sendMessageToView("showInstallComplete", data);
  }
  SendIngestEvent("", "UserSignals:VLD-Installed", "render", "modal");
}

// The caller's text is passed on unchanged, with no line feed added, so it must already have the
// form the page reads.
void ViewMediatorBase::loadSurvey(const std::string& data) {
  sendMessageToView("loadSurvey", data);
}

void ViewMediatorBase::loadOnboarding(const std::string& data) {
  sendMessageToView("loadOnboarding", data);
}

void ViewMediatorBase::showOnboardingSpinner() { sendMessageToView("showOnboardingSpinner", ""); }

void ViewMediatorBase::showHRVProgress() { sendMessageToView("showHRVProgress", ""); }

void ViewMediatorBase::showHRVComplete() { sendMessageToView("showHRVComplete", ""); }

void ViewMediatorBase::showHRVQuitConfirm() { sendMessageToView("showHRVQuitConfirm", ""); }

// The number goes out as decimal text, 42 as "42". Like the other percent senders it does not
// clamp the value; the range is up to the caller.
void ViewMediatorBase::updateZVLInstallWeightage(int32_t percent) {
  sendMessageToView("updateZVLInstallWeightage", std::to_string(percent));
}

// Takes finished text, unlike the percent senders around it.
void ViewMediatorBase::updateInstallWeightage(const std::string& data) {
  sendMessageToView("updateInstallWeightage", data);
}

void ViewMediatorBase::updateZVLProgress(int32_t percent) {
  sendMessageToView("updateZVLProgress", std::to_string(percent));
}

void ViewMediatorBase::updateVCRedistInitProgress() {
  sendMessageToView("updateVCRedistInitProgress", "");
}

void ViewMediatorBase::updateProductProgress(int32_t percent) {
  sendMessageToView("updateProductProgress", std::to_string(percent));
}

void ViewMediatorBase::updateAsyncProgress(int32_t percent) {
  sendMessageToView("updateAsyncProgress", std::to_string(percent));
}

void ViewMediatorBase::updateZdsInitProgress() { sendMessageToView("updateZdsInitProgress", ""); }

void ViewMediatorBase::updateProductExtractProgress() {
  sendMessageToView("updateProductExtractProgress", "");
}

// The switch changes the texts that differ from the defaults: the primary button confirms, the
// secondary one quits, and quitting asks again. Empty texts are then left out. Kind 6 thus sends
// primaryButtonStr "continue" with "onConfirm" and no secondary label, though
// secondaryButtonActionStr "onQuit" and showQuitConfirm "true" are still there.
Json::Value ViewMediatorBase::buildAlertButtons(int32_t buttonsKind) {
  std::string primary, primaryAction = "onConfirm", secondary, secondaryAction = "onQuit";
  std::string analyticsDesc, url, showQuitConfirm = "true";
  switch (buttonsKind) {
    case 1:
      primary = "retry";
      secondary = "quitInstallation";
      break;
    case 2:
      primary = "continue";
      secondary = "quitInstallation";
      break;
    case 3: {
      primary = "systemReq";
      secondary = "quitInstallation";
      analyticsDesc = "systemRequirements";
      ApplicationContext* context = ApplicationContext::instanceIfAny();
      if (context != nullptr && context->productsData)
        url = context->productsData->getSystemRequirementURL();
      // The product's own address wins; the translated one is the fallback. A mediator without
      // translations returns an empty text, and then confirmActionUrl is left out altogether.
      if (url.empty()) url = getLocalizedURL("systemRequirements");
      showQuitConfirm = "false";
      break;
    }
    case 4:
      primary = "quitInstallation";
      // The actions are swapped with the labels: here the primary button quits and the secondary
      // one confirms. Changing a label without its action would make the button do the opposite.
      primaryAction = "onQuit";
      secondary = "installVelmora";
      secondaryAction = "onConfirm";
      analyticsDesc = "installVelmora";
      showQuitConfirm = "false";
      break;
    case 5:
      primary = "download";
      secondary = "quitInstallation";
      analyticsDesc = "download-installer";
      url = getLocalizedURL("download.installer");
      showQuitConfirm = "false";
      break;
    case 6:
      primary = "continue";
      break;
    case 7:
      primary = "continueInstall";
      secondary = "quit";
      showQuitConfirm = "false";
      break;
    // An unknown kind still gives the user a way out: one labelled button, which quits without
    // asking again.
    default:
      primary = "quitInstallation";
      primaryAction = "onQuit";
      showQuitConfirm = "false";
      break;
  }
  const std::map<std::string, std::string> members = {
      {"primaryButtonStr", primary},
      {"primaryButtonActionStr", primaryAction},
      {"secondaryButtonStr", secondary},
      {"secondaryButtonActionStr", secondaryAction},
      {"confirmActionAnalyticsDesc", analyticsDesc},
      {"confirmActionUrl", url}};
  Json::Value buttons(Json::objectValue);
  for (const auto& member : members)
    if (!member.second.empty()) buttons[member.first] = member.second;
  // Set outside the table because it is never empty. It is a text, not a boolean.
  buttons["showQuitConfirm"] = showQuitConfirm;
  return buttons;
}

// Without the features manager both flags are false. The error alert, the incompatibility dialog
// and the quit confirmation build their object here, so a code is judged alike in all three.
Json::Value ViewMediatorBase::buildHrvData(const std::string& errorCode) {
  FeaturesData* features = Features(ApplicationContext::instanceIfAny());
  return HrvData(features != nullptr && features->isHrvErrorCode(errorCode),
                 features != nullptr && features->isHrvConsentPrechecked());
}
