/*
 * Turns named messages from the page into workflow actions, state changes and analytics events.
 * Each message is logged with its secrets masked, then matched against a table whose handlers read
 * the JSON data and act through the application context. Most handlers finish at once; the welcome
 * step instead starts a helper thread, because its prompt can block. One mutex guards that thread,
 * and its owner must wait for it before the mediator or the context's managers are destroyed.
 */
#include "ViewMediatorBase.h"

#include <json/writer.h>

#include <cmath>
#include <system_error>

#include "ApplicationContext.h"
#include "ArgumentMask.h"
#include "Browser.h"
#include "CoreLog.h"
#include "PageBridge.h"
#include "SafeJson.h"
#include "StringUtils.h"
#include "WorkflowTypes.h"

namespace {

constexpr char kTag[] = "ViewMediatorBase";

using Params = std::map<std::string, std::string>;

// A JSON object of the page, or nothing: a root of another type counts as data that does not
// parse.
bool ParseObject(const std::string& data, Json::Value* root) {
  // On false, root may still hold a parsed value of another type, so callers must not read it.
  return safejson::Parse(data, root, true) && root->isObject();
}

// A text member; any other type reads as absent.
std::string StringOf(const Json::Value& object, const char* name) {
  const Json::Value* value = safejson::Member(object, name);
  return value != nullptr && value->isString() ? value->asString() : std::string();
}

// The page sends the consent as a boolean, the text "true" or a number.
bool ConsentOf(const Json::Value& object) {
  // A missing member is no consent. The number 1 gives true and 0 false, but the text "1" gives
  // false, because only the exact text "true" counts.
  const Json::Value* value = safejson::Member(object, "hrvConsentValue");
  if (value == nullptr) return false;
  if (value->isBool()) return value->asBool();
  if (value->isString()) return value->asString() == "true";
  if (value->isNumeric()) return value->asDouble() != 0.0;
  return false;
}

// Stricter than the consent: a number reads as false here, so 1 does not turn remembering on.
bool RememberOf(const Json::Value& object) {
  const Json::Value* value = safejson::Member(object, "rememberMe");
  if (value == nullptr) return false;
  if (value->isBool()) return value->asBool();
  return value->isString() && value->asString() == "true";
}

// Walks objects and arrays to any depth and edits the value in place, so it must be given a copy
// made for the log. A sensitive name hides its whole value, even when that is an object or array;
// other plain values stay as they are.
void MaskSecrets(Json::Value& value) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (quenta::IsSensitiveKey(name))
        value[name] = "****";
      else
        MaskSecrets(value[name]);
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) MaskSecrets(element);
  }
}

// The data as the trace line shows it: JSON with its secret members masked; the proxy
// credentials only as such an object, never as text that may hold the password; other text
// escaped and bounded, so that it stays in its line.
std::string DataForLog(const std::string& name, const std::string& data) {
  const bool credentials = name == "proxyAlertLoginButtonClicked";
  Json::Value root;
  // For credentials an array falls through to the fixed text below, because its elements have no
  // names by which a password could be recognised.
  if (safejson::Parse(data, &root, true) &&
      (root.isObject() || (!credentials && root.isArray()))) {
    MaskSecrets(root);
    Json::StreamWriterBuilder writer;
    // An empty indentation writes the JSON without line breaks, which keeps the trace on one line.
    writer["indentation"] = "";
    return pagebridge::TextForLog(Json::writeString(writer, root));
  }
  return credentials ? "(credentials not logged)" : pagebridge::TextForLog(data);
}

IngestWrapper* Ingest() { return IngestWrapper::getInstance(); }

// Leaves the first argument of sendEvent empty. RequestElevation calls sendEvent directly because
// it has to fill that argument.
void SendEvent(const std::string& subcategory, const std::string& type, const std::string& subtype,
               const std::string& value = "", const Params& params = {}) {
  Ingest()->sendEvent("", subcategory, type, subtype, value, params);
}

std::string WorkflowName() { return Ingest()->getWorkflowName(); }

void OpenFile(const std::string& data) {
  // Backslashes are turned before the test, so "\tmp\a.html" is opened as "/tmp/a.html", while
  // "C:\a.html" becomes "C:/a.html" and is refused as not absolute.
  std::string path = data;
  quenta::ReplaceAll(path, "\\", "/");
  if (path.empty() || path[0] != '/') {
    CoreLog(kTag, 40, "", "%s", "openFileURL: the path is not absolute; nothing opened");
    return;
  }
  if (!quenta::OpenFileInBrowser(path))
    CoreLog(kTag, 40, "", "%s", "openFileURL: the file could not be opened");
}

void ShowOnboardingIfInApp(ApplicationContext& context) {
  if (context.configXml.isInAppInstaller() && context.onboardingCarouselManager)
    context.onboardingCarouselManager->showOnboarding();
}

// Steps after the label of "welcomeContinue", on the mediator's helper thread: the prompt for
// administrator rights may stay open for long.
void RequestElevation(const std::string& label) {
  // Looked up again on this thread instead of being passed in, and left without effect if the
  // gateway or the workflow is absent.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr || !context->messageGateway || !context->workflowManager) return;
  // Both events are sent before the prompt opens, so they count the click even when the user then
  // refuses.
  QTRWrapper::getInstance()->sendServiceEvent("btx-welcome-continue-clicked");
  Ingest()->sendEvent("btx-welcome-continue-clicked", "Elevation+SSO", "click", "continue", label,
                      {});
  // Blocks until the prompt is answered. Only success moves the workflow on; a refusal leaves the
  // state alone, so the user can click again.
  if (context->messageGateway->InitMessageGateway(context->commandLineArgs.GetArguments())) {
    context->workflowManager->setCurrentState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  CoreLog(kTag, 50, "", "%s", "User cancelled on elevation permission.");
}

}  // namespace

ViewMediatorBase::ViewMediatorBase() = default;

// A std::thread destroyed while joinable ends the process, and the helper also writes to this
// object when it finishes, so it has to be joined first.
ViewMediatorBase::~ViewMediatorBase() { waitForElevationRequest(); }

// May block for as long as the prompt is open. The helper's closure does not take this mutex
// itself, so joining under it does not wait on the lock. Calling this from the helper would be a
// self-join. It can be repeated, as a joined thread is no longer joinable.
void ViewMediatorBase::waitForElevationRequest() {
  std::lock_guard<std::mutex> lock(elevationMutex_);
  if (elevationThread_.joinable()) elevationThread_.join();
}

void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string& data) {
  // Logged before the context is checked, so a message that is then dropped still leaves a trace.
  CoreLog(kTag, 10, "", "Processing message from view: %s data:%s",
          pagebridge::TextForLog(name).c_str(), DataForLog(name, data).c_str());
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // Applies to every message, even those such as openurl whose handler uses neither object, so the
  // handlers can take both references without a check.
  if (context == nullptr || !context->workflowManager) return;
  ApplicationContext& ctx = *context;
  WorkflowManager& workflow = *ctx.workflowManager;

  // The handlers capture nothing, which lets them be plain function pointers in a table built
  // once; everything they need comes in as arguments. A new page action needs an entry here, and
  // also a place in IsChildAction if the elevated child is to act on it.
  struct Entry {
    const char* name;
    void (*run)(ViewMediatorBase& self, ApplicationContext& ctx, WorkflowManager& workflow,
                const std::string& data);
  };
  // In the order the page's vocabulary lists them; names compare whole and case-sensitive.
  static const Entry kEntries[] = {
      {"openurl",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         quenta::OpenURLInBrowser(data, true);
       }},
      {"openFileURL",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         OpenFile(data);
       }},
      {"piiLearnMoreClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string&) {
         QTRWrapper::getInstance()->sendServiceEvent("btx-pii-notice-learn-more");
         SendEvent("PII", "click", "learn-more");
       }},
      {"piiAccountPreferencesClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string&) {
         SendEvent("PII", "click", "account-preferences");
       }},
      {"welcomeContinue",
       [](ViewMediatorBase& self, ApplicationContext&, WorkflowManager&, const std::string&) {
         self.welcomeContinue();
       }},
      {"cancelButtonClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager& workflow, const std::string&) {
         workflow.setCurrentUIAction(UIAction::kCancel);
       }},
      {"quitConfirmationYesClicked",
       [](ViewMediatorBase& self, ApplicationContext&, WorkflowManager& workflow,
          const std::string& data) {
         // Converting NaN or infinity to int is undefined, so such a progress counts as 0. A
         // finite value is cut, not rounded: 57.9 is sent as "57".
         const float progress = workflow.progressValue();
         Params params{{"event.count",
                        quenta::IntToString(std::isfinite(progress) ? static_cast<int>(progress)
                                                                    : 0)}};
         // Must come before parseQuitFeedback, which reads event.error_code from this same map and
         // may replace it for the event below.
         Ingest()->addErrorParams(params);
         std::string feedback;
         const bool consent = self.parseQuitFeedback(data, feedback, params);
         // Without a visible confirmation only the click event is left out; the quit itself still
         // goes ahead.
         if (workflow.quitConfirmationShowing())
           SendEvent(WorkflowName(), "click", "feedback", feedback, params);
         // Set before the action, so code that reacts to the action already finds the quit
         // confirmed.
         workflow.setQuitConfirmed(true);
         workflow.setCurrentUIAction(consent ? UIAction::kQuitWithLogCollection : UIAction::kQuit);
       }},
      {"quitConfirmationNoClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager& workflow,
          const std::string& data) {
         SendEvent(WorkflowName(), "click", "continue-installation", data);
         workflow.setCurrentUIAction(UIAction::kContinue);
       }},
      {"retryClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager& workflow, const std::string&) {
         Params params;
         // Collected and sent before the retry action is set, so the event describes the state in
         // which the user clicked.
         Ingest()->addQuitTimeParams(params);
         Ingest()->addErrorParams(params);
         Ingest()->addScreenParams(params);
         SendEvent(WorkflowName(), "click", "retry", "", params);
         workflow.setCurrentUIAction(UIAction::kRetry);
       }},
      {"proxyAlertLoginButtonClicked",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager& workflow,
          const std::string& data) {
         Json::Value root;
         // Data that is not an object leaves the earlier credentials and the current action
         // untouched.
         if (!ParseObject(data, &root)) return;
         ctx.proxyUser = StringOf(root, "userName");
         ctx.proxyPassword = StringOf(root, "password");
         ctx.proxyRemember = RememberOf(root);
         // Comes last, so whoever acts on it finds all three credential fields filled. A missing
         // name or password has become an empty string.
         workflow.setCurrentUIAction(UIAction::kProxyCredentialsEntered);
       }},
      {"openVLD",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager& workflow,
          const std::string&) {
         // After a failed product install the manager opens it directly and the workflow stays in
         // its error state. In any other state the survey data is sent first, and the workflow is
         // moved on instead.
         if (workflow.currentState() == WorkflowState::PRODUCT_INSTALL_ERROR) {
           if (ctx.vldManager) ctx.vldManager->openVLD();
           return;
         }
         if (ctx.surveyManager) ctx.surveyManager->sendSurveyData();
         workflow.setCurrentState(WorkflowState::LAUNCH_VLD);
         SendEvent("UserSignals:VLD-Installed", "click", "open");
       }},
      {"surveyRendered",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string& data) {
         if (ctx.surveyManager) ctx.surveyManager->handleSurveyRendered(data);
       }},
      {"surveyAction",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string& data) {
         if (ctx.surveyManager) ctx.surveyManager->handleSurveyAction(data);
       }},
      {"ignoreProductInstall",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string&) {
         ctx.configXml.setIgnoreProductInstall();
       }},
      {"surveyAllQuestionsAnswered",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string&) {
         if (ctx.surveyManager) ctx.surveyManager->setSurveyState(4);
         ShowOnboardingIfInApp(ctx);
       }},
      {"helpMenuOpened",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string&) {
         SendEvent("Help", "render", "menu");
       }},
      {"helpMenuItemClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         Json::Value root;
         if (!ParseObject(data, &root)) return;
         const std::string itemType = StringOf(root, "type");
         Params params;
         // Only a link reports its action: type "link", id "faq" and action "open" send the value
         // "faq" with content.action "open". For another type the action is ignored.
         if (itemType == "link") {
           const std::string action = StringOf(root, "action");
           if (!action.empty()) params["content.action"] = action;
         }
         SendEvent("Help", "click", itemType, StringOf(root, "id"), params);
       }},
      {"chatClientInitialized",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         SendEvent("Help", "init", "chat", data);
       }},
      {"chatClientClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string&) {
         SendEvent("Help", "click", "chat");
       }},
      {"gdprConfirmed",
       [](ViewMediatorBase& self, ApplicationContext& ctx, WorkflowManager& workflow,
          const std::string&) {
         // The event records the button's text in the current language, together with an empty
         // address when no profile is loaded. It is sent before the state changes.
         const std::string label = self.getLocalizedString("vli.common.continue");
         const Params params{{"locale", ctx.locale},
                             {"zorvoID", ctx.userProfile ? ctx.userProfile->email : ""},
                             {"consentButtonLabel", label}};
         QTRWrapper::getInstance()->sendPiiNoticeEvent(params, false);
         workflow.setCurrentState(WorkflowState::GDPR_SCREEN_SHOWN);
       }},
      {"delayToastAction",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         Json::Value root;
         if (!ParseObject(data, &root)) return;
         Params params;
         Ingest()->addQuitTimeParams(params);
         // Type and subtype come straight from the page; a missing one is sent as an empty string.
         SendEvent(WorkflowName(), StringOf(root, "event.type"), StringOf(root, "event.subtype"),
                   "slow-stall-toast", params);
       }},
      {"errorLinkClicked",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         if (data.empty()) {
           CoreLog(kTag, 50, "", "%s", "Errorlink data is empty");
           return;
         }
         Params params;
         Ingest()->addErrorParams(params);
         SendEvent(WorkflowName(), "click", "errorLink", data, params);
       }},
      {"summaryContinueClicked",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string&) {
         ShowOnboardingIfInApp(ctx);
       }},
      {"editLocationClicked",
       [](ViewMediatorBase&, ApplicationContext& ctx, WorkflowManager&, const std::string&) {
         CoreLog(kTag, 30, "", "%s", "editLocationClicked");
         Params params;
         Ingest()->addErrorParams(params);
         SendEvent(WorkflowName(), "click", "editInstallLocation", "", params);
         if (ctx.vldManager) ctx.vldManager->openVLD();
       }},
      {"onboardingRendered",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         OnboardingCarouselManager::handleOnboardingRendered(data);
       }},
      {"onboardingAction",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager&, const std::string& data) {
         OnboardingCarouselManager::handleOnboardingAction(data);
       }},
      {"openTaskManager",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager& workflow, const std::string&) {
         workflow.yrtUtils().openActivityMonitor();
       }},
      {"postHRVWorkflowQuit",
       [](ViewMediatorBase&, ApplicationContext&, WorkflowManager& workflow, const std::string&) {
         // Cleared before the action is reset, so code that sees no pending action does not still
         // find log collection marked as running. No quit action is set here.
         workflow.isCollectingLogs = false;
         workflow.setCurrentUIAction(UIAction::kNone);
       }},
  };

  // A linear search that ends at the first match. An unknown name has no effect beyond the trace
  // line above.
  for (const Entry& entry : kEntries) {
    if (name == entry.name) {
      entry.run(*this, ctx, workflow, data);
      return;
    }
  }
}

// Fills feedback even when it returns false for disabled HRV, since the caller still reports it.
// The result is true only for a readable object, HRV enabled and consent given; params is both
// read and changed.
bool ViewMediatorBase::parseQuitFeedback(const std::string& data, std::string& feedback,
                                         std::map<std::string, std::string>& params) {
  Json::Value root;
  if (!ParseObject(data, &root)) return false;
  feedback = StringOf(root, "feedback");
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr || !context->featuresData || !context->featuresData->isHrvEnabled())
    return false;

  const bool consent = ConsentOf(root);
  if (consent) {
    std::string code;
    // With no feedback the code already in params is kept. If there is none, the lookup adds an
    // empty entry, which then goes out with the events.
    if (feedback.empty()) {
      code = params["event.error_code"];
    } else {
      Json::Value choice;
      // The feedback is JSON text inside a JSON member, hence the second parse. The option
      // "TakingTooLong" gives "716" and any other, or none, gives "715"; feedback that is not an
      // object leaves the code empty.
      if (ParseObject(feedback, &choice)) {
        code = StringOf(choice, "feedbackOption") == "TakingTooLong" ? "716" : "715";
        params["event.error_code"] = code;
      }
    }
    if (context->workflowManager) context->workflowManager->setHrvErrorCode(code);
  }
  // Sent for a refusal too, but not when HRV is disabled. It follows the code selection so that
  // its parameters carry the chosen code.
  Ingest()->sendEvent("", "Log Collection", consent ? "accept" : "decline", "consent",
                      getLocalizedString("vli.hrvConsent.desc"), params);
  return consent;
}

void ViewMediatorBase::welcomeContinue() {
  // Fetched on the calling thread and copied into the closure, so the helper does not have to call
  // back into the mediator for it.
  const std::string label = getLocalizedString("vli.common.continue");
  std::lock_guard<std::mutex> lock(elevationMutex_);
  // A second click while the prompt is open is no grant: only the running request decides.
  if (elevationRunning_) {
    CoreLog(kTag, 30, "", "%s",
            "welcomeContinue ignored: the request for administrator rights is still open");
    return;
  }
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // The context waits for a running request before its managers go; none may start after.
  if (context == nullptr || context->isShuttingDown) return;
  // The earlier helper has cleared its flag and is at its end, so this wait is short. It is still
  // needed: assigning to a joinable std::thread ends the process.
  if (elevationThread_.joinable()) elevationThread_.join();
  // Set before the thread starts. Set afterwards, it could overwrite the false of a helper that
  // finished quickly, and every later click would be ignored.
  elevationRunning_ = true;
  try {
    elevationThread_ = std::thread([this, label] {
      RequestElevation(label);
      elevationRunning_ = false;
    });
  } catch (const std::system_error&) {
    // The closure never ran, so nothing else would clear the flag; with it cleared the user can
    // try again.
    elevationRunning_ = false;
    CoreLog(kTag, 50, "", "%s", "Could not start the request for administrator rights.");
  }
}
