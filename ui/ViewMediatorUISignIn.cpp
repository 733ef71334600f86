// The sign-in views of the main window's mediator: starting the sign-in, classifying every
// address the sign-in and type3 views load or are sent to, and their load errors.
//
// Outcomes arrive as addresses on the intercept origin (the views refuse to load them and hand
// them over). Only an address whose scheme, host and port are exactly the origin's counts, and
// only query parameters of the exact names carry a token, a code or an error. Addresses pass
// through the redaction before any log line or analytics value: they carry tokens and codes.
// What may wait on the network or sleep runs on the sign-in worker, never on the main thread.

#include <map>
#include <string>

#include "AppController.h"
#include "ApplicationContext.h"
#include "Browser.h"
#include "CoreLog.h"
#include "ContextLookups.h"
#include "HTTPConnector.h"
#include "HTTPLogRedaction.h"
#include "IngestWrapper.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QTRWrapper.h"
#include "ServiceUrl.h"
#include "StringUtils.h"
#include "UserProfile.h"
#include "ViewMediatorUI.h"
#include "WebSSOHelper.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "platform/Settings.h"

namespace {

constexpr char kTag[] = "ViewMediatorUI";
// What the platform reports for an address it will not load for being insecure.
constexpr int32_t kRefusedAddress = -1022;
constexpr int32_t kSignInErrorCode = 704;
constexpr char kSignInErrorType[] = "yrt";

// Without a workflow the change is dropped silently, so callers need no null check of their own.
// SetScreen below works the same way.
void SetState(int32_t state) {
  if (WorkflowManager* workflow = uicontext::Workflow()) workflow->setCurrentState(state);
}

void SetScreen(int32_t screen) {
  if (WorkflowManager* workflow = uicontext::Workflow()) workflow->setCurrentScreen(screen);
}

// Empty when there is no application context. Both load-complete handlers test for that before
// comparing origins, so with no origin configured no address counts as an outcome.
std::string InterceptOrigin() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr ? context->configXml.getSignInInterceptOrigin() : "";
}

// A text shorter than the prefix compares unequal instead of throwing, so "/ty" does not start
// with "/type3". The comparison is case-sensitive.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string Loggable(const std::string& url) { return quenta::RedactURLForLog(url); }

// Redaction works on the raw address and only its result is escaped, so an analytics value never
// shows more than the matching log line.
std::string EscapedForAnalytics(const std::string& url) {
  std::string text = quenta::RedactURLForLog(url);
  StringUtils::EscapeURLString(text);
  return text;
}

// The views load only https, or http to loopback when the settings allow it.
bool IsLoadableSignInAddress(const std::string& url) {
  return quenta::IsAcceptableServiceUrl(url, platform::GetSettings().allowLoopbackHttp);
}

// The path of an address: from the end of "scheme://authority" to its query or fragment.
std::string PathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos) return "";
  const size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Where the value of the query parameter of exactly this name starts in the address (the
// first one); npos when the query has none.
size_t ParameterValueAt(const std::string& url, const std::string& name) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t hash = url.find('#', from);
  size_t at = url.find('?', from);
  // A "?" behind the "#" belongs to the fragment, so parameters written there are never found.
  if (at == std::string::npos || (hash != std::string::npos && hash < at)) return std::string::npos;
  const size_t end = hash == std::string::npos ? url.size() : hash;
  for (++at; at <= end;) {
    size_t next = url.find('&', at);
    if (next == std::string::npos || next > end) next = end;
    // This may find the "=" of a later parameter. The next line then ends the name at the
    // separator, so in "?error&code=x" the first name is "error" and not "error&code".
    const size_t equals = url.find('=', at);
    const size_t nameEnd = equals == std::string::npos || equals > next ? next : equals;
    // The length test keeps "error" from matching "error_description", whose first five characters
    // are equal. Names are compared as written, without percent-decoding. A name without "="
    // returns the end of its piece, which reads as an empty value yet still counts as present.
    if (nameEnd - at == name.size() && url.compare(at, name.size(), name) == 0)
      return nameEnd == next ? next : equals + 1;
    at = next + 1;
  }
  return std::string::npos;
}

// The parameter's raw value, up to the next parameter; "" when it is absent or empty.
std::string ParameterValue(const std::string& url, const std::string& name) {
  const size_t at = ParameterValueAt(url, name);
  if (at == std::string::npos) return "";
  // When the parameter has no "=", the position already points at the "&", the "#" or the end of
  // the address, so the length is zero.
  const size_t end = url.find_first_of("&#", at);
  return url.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A parameter's value percent-decoded; "" when it cannot be decoded.
std::string DecodedParameter(const std::string& url, const std::string& name) {
  // The value is cut out before decoding, so an escaped "&" or "#" inside a nested address cannot
  // end it early. Callers cannot tell an undecodable value from an absent or empty one.
  std::string value = ParameterValue(url, name);
  if (!StringUtils::UnescapeURLString(value)) return "";
  return value;
}

// "scheme://host" of an address, for the insecure-address alert (no user part, no port).
std::string OriginForAlert(const std::string& url) {
  // The scheme is copied from the address itself, because only the host is taken from the parsed
  // result.
  const size_t scheme = url.find("://");
  // Not an address with an origin (an escaped one, say): shown as the log shows it.
  if (scheme == std::string::npos) return Loggable(url);
  quenta::HTTPRequestInfo info;
  quenta::HTTPConnector::ParseURL(url, &info);
  return url.substr(0, scheme + 3) + info.urlBase;
}

std::string SocialOrTavi(const ViewMediatorUI& mediator) {
  return mediator.socialSignInStarted ? "social-tavi" : "tavi";
}

}  // namespace

std::string ViewMediatorUI::signInSubcategory() const { return webSSOMode ? "SSO" : "TAVI"; }

// Does nothing unless webSSOMode is set, so it must be called before the flag is cleared on a
// fallback. Without a profile both parameters are still sent, as "" and "0".
void ViewMediatorUI::addTransactionParams(std::map<std::string, std::string>& params) {
  if (!webSSOMode) return;
  UserProfile* profile = uicontext::Profile();
  params["trn.number"] = profile != nullptr ? profile->webSSODebugId : "";
  params["trn.quantity"] = std::to_string(profile != nullptr ? profile->getTAVILoadElapsed() : 0);
}

// Some tasks posted to the worker capture this mediator, so the worker has to stop while the
// mediator still exists.
void ViewMediatorUI::stopBackgroundWork() { signInWorker_.stop(); }

// The detail is copied into the task, which can run after the caller's string is gone.
void ViewMediatorUI::sendNetworkErrorAlertLater(const std::string& detail) {
  // The alert restarts the sign-in first, sleeping between the attempts.
  signInWorker_.post([detail] {
    if (WorkflowManager* workflow = uicontext::Workflow()) workflow->showNetworkErrorAlert(detail);
  });
}

// A refused address is reported through the same handler as a failure from the view itself. That
// happens before this method returns, so kavixLoadFailed may already be set when the caller
// continues.
void ViewMediatorUI::loadSignInPage(const std::string& url) {
  if (IsLoadableSignInAddress(url)) {
    kavixHtmlView_.setUrl(url);
    return;
  }
  CoreLog(kTag, 50, "", "Refusing to load %s in the sign-in view: not a secure address",
          Loggable(url).c_str());
  handleKavixLoadError(2, url, kRefusedAddress);
}

// Starts a fresh attempt in the mode that webSSOMode selects. Its failure branches call
// showNetworkErrorAlert directly, which can sleep, so it belongs on the worker, as in
// handleDelegationEnd.
void ViewMediatorUI::showSignInView() {
  showMainViewOnMainThread();
  UserProfile* profile = uicontext::Profile();
  WorkflowManager* workflow = uicontext::Workflow();
  std::string error;
  const std::string taviUrl = profile != nullptr ? profile->getTAVIUrl(error) : std::string();
  if (profile == nullptr) error = "no user profile";
  SetScreen(3);
  // Both flags must be reset before the load below: loadSignInPage can set kavixLoadFailed at
  // once, and a later reset would erase that. Until this reset, handleLoadComplete ignores
  // whatever the view reports.
  kavixLoadFailed = false;
  socialSignInStarted = false;

  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper* qtr = QTRWrapper::getInstance();
  if (webSSOMode) {
    SetScreen(8);
    std::string internalUrl, externalUrl;
    // One call yields a pair of addresses: the external one goes to the user's browser, the
    // internal one to the sign-in view. A missing profile takes the same failure path as a failed
    // lookup.
    if (profile != nullptr && profile->getWebSSOUrls(internalUrl, externalUrl)) {
      WebSSOHelper::getInstance()->openUrlInExternalBrowser(externalUrl);
      profile->setTAVILoadStartTime();
      ingest->sendEvent("", "SSO", "success", "sso-urls", "", {});
      loadSignInPage(internalUrl);
      return;
    }
    qtr->sendServiceEvent("btx-webSSO-getUrls-failed");
    std::map<std::string, std::string> params;
    // The number is sent only when there is one, unlike in addTransactionParams, which would send
    // an empty string.
    if (profile != nullptr && !profile->webSSODebugId.empty())
      params["trn.number"] = profile->webSSODebugId;
    ingest->sendErrorEvent("btx-webSSO-getUrls-failed", "SSO", "sso-urls", kSignInErrorCode,
                           kSignInErrorType, "get-urls-failed", 0, params);
    // Cleared before the alert, because the alert restarts the sign-in and the next attempt should
    // then take the TAVI branch.
    webSSOMode = false;
    if (workflow != nullptr) workflow->showNetworkErrorAlert("");
    return;
  }
  // Also covers the missing profile, whose error text was set above, so the alert detail says
  // which of the two happened.
  if (taviUrl.empty()) {
    if (workflow != nullptr) workflow->showNetworkErrorAlert("getTAVIUrl-failed : " + error);
    return;
  }
  qtr->sendServiceEvent("btx-tavi-load-start");
  ingest->sendEvent("btx-tavi-load-start", "TAVI", "load-start", "tavi-page", "tavi", {});
  loadSignInPage(taviUrl);
}

// Returns true when the address was dealt with here. handleKavixLoadError relies on this: after
// false it goes on to treat the address as a real load failure.
bool ViewMediatorUI::handleLoadComplete(const std::string& url, bool fromFailure) {
  CoreLog(kTag, 10, "", "handleLoadComplete: %s", Loggable(url).c_str());
  // After a failure, completions are ignored until showSignInView starts a new attempt, so a late
  // one cannot bring the failed view to the front.
  if (kavixLoadFailed) {
    CoreLog(kTag, 40, "", "Ignoring handleLoadComplete as kavix html view is in error state");
    return false;
  }
  const std::string origin = InterceptOrigin();
  // The whole address is compared by origin, not by a text prefix, so a host that merely begins
  // with the origin's name does not match.
  if (!origin.empty() && quenta::IsSameOrigin(url, origin)) {
    const std::string path = PathOf(url);
    // Prefix tests: a longer path of the same start counts as that outcome.
    if (StartsWith(path, "/type3")) return handleType3Redirect(url, path);
    if (StartsWith(path, "/delegation_start")) return handleDelegationStart(url);
    if (StartsWith(path, "/delegation_end")) return handleDelegationEnd(url);
    if (StartsWith(path, "/delegation_error")) return handleDelegationError();
    return handleInterceptedAddress(url, origin, path);
  }
  // A failing address that is not an outcome is the error's to handle.
  if (fromFailure) return false;

  // The sign-in page itself finished loading.
  SetScreen(4);
  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper::getInstance()->sendServiceEvent("btx-tavi-load-end");
  ingest->sendEvent("btx-tavi-load-end", ingest->getWorkflowName(), "load-end", "tavi-page", "tavi",
                    {});
  WorkflowManager* workflow = uicontext::Workflow();
  // While the quit confirmation is showing, the sign-in view is not brought up over it. The load
  // still counts as complete, and true is returned either way.
  if (workflow == nullptr || !workflow->quitConfirmationShowing()) showKavixViewOnMainThread();
  return true;
}

// Returns true on every path, so even an ignored or refused redirect is not treated as a failure
// of the sign-in view.
bool ViewMediatorUI::handleType3Redirect(const std::string& url, const std::string& path) {
  // The caller matches by prefix, but a target is read only for the exact path. "/type3/extra"
  // therefore ends up with an empty target and is logged and ignored.
  const std::string target = path == "/type3" ? DecodedParameter(url, "redirect_uri") : "";
  if (target.empty()) {
    CoreLog(kTag, 40, "", "Ignoring a type3 redirect without a sign-in page: %s",
            Loggable(url).c_str());
    return true;
  }
  if (!IsLoadableSignInAddress(target)) {
    CoreLog(kTag, 50, "", "Refusing to load %s in the type3 view: not a secure address",
            Loggable(target).c_str());
    // With this code the type3 handler shows the insecure-address alert and switches to the
    // browser sign-in, although no type3 view was created for the target.
    handleKavixType3LoadError(2, target, kRefusedAddress);
    return true;
  }
  showMainViewOnMainThread();
  showStatusScreen(0);
  SetScreen(5);
  createKavixType3View(target, getLocalizedString("vli.window.type3title"));
  SetState(WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN);
  return true;
}

// Either address may be absent, and each is handled independently of the other. A browser that
// fails to open is only logged, and the outcome still counts as handled.
bool ViewMediatorUI::handleDelegationStart(const std::string& url) {
  // Stays set until the next showSignInView. Error events sent meanwhile carry "social-tavi"
  // instead of "tavi".
  socialSignInStarted = true;
  QTRWrapper::getInstance()->sendServiceEvent("btx-tavi-social-start");
  IngestWrapper::getInstance()->sendEvent("btx-tavi-social-start", "TAVI", "load-start",
                                          "tavi-page", "social-tavi", {});
  const std::string internalUrl = DecodedParameter(url, "internal_url");
  const std::string externalUrl = DecodedParameter(url, "external_url");
  if (!internalUrl.empty()) loadSignInPage(internalUrl);
  if (!externalUrl.empty() && !quenta::OpenURLInBrowser(externalUrl, false))
    CoreLog(kTag, 50, "", "The browser did not open the social sign-in page %s",
            Loggable(externalUrl).c_str());
  return true;
}

// With an internal address the sign-in continues in the existing view. Without one it starts over
// from showSignInView, which also clears socialSignInStarted.
bool ViewMediatorUI::handleDelegationEnd(const std::string& url) {
  QTRWrapper::getInstance()->sendServiceEvent("btx-tavi-social-end");
  IngestWrapper::getInstance()->sendEvent("btx-tavi-social-end", "TAVI", "load-end", "tavi-page",
                                          "social-tavi", {});
  const std::string internalUrl = DecodedParameter(url, "internal_url");
  if (!internalUrl.empty()) {
    loadSignInPage(internalUrl);
    showMainViewOnMainThread();
    showStatusScreen(0);
  } else {
    showStatusScreen(0);
    // Posted because restarting may wait on the network or sleep, and this handler runs from a
    // view callback.
    signInWorker_.post([this] { showSignInView(); });
  }
  bringApplicationToFront();
  return true;
}

// Only the path decides here: the address's parameters are not read, and the restart follows the
// alert call directly.
bool ViewMediatorUI::handleDelegationError() {
  QTRWrapper::getInstance()->sendServiceEvent("btx-tavi-social-error");
  IngestWrapper::getInstance()->sendErrorEvent("btx-tavi-social-error", "TAVI", "signin",
                                               kSignInErrorCode, kSignInErrorType,
                                               "tavi-social-error", 0, {});
  if (WorkflowManager* workflow = uicontext::Workflow())
    workflow->showErrorAlert("vli.error.kavix.socialSignIn", 1, "", "", "", "", false, {}, 0, "");
  SetState(WorkflowState::START_SIGNIN_WORKFLOW);
  bringApplicationToFront();
  return true;
}

// Tests in a fixed order: device token, code, error, then unidentified. An address that carries
// both a token and an error therefore counts as a success. The path matters only for the favicon
// exception.
bool ViewMediatorUI::handleInterceptedAddress(const std::string& url, const std::string& origin,
                                              const std::string& path) {
  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper* qtr = QTRWrapper::getInstance();

  // An empty "device_token=" counts as absent, and the tests go on to the code and the error.
  const std::string token = ParameterValue(url, "device_token");
  if (!token.empty()) {
    CoreLog(kTag, 10, "", "got device token: %s", Loggable(url).c_str());
    if (UserProfile* profile = uicontext::Profile())
      profile->update([&](UserProfileData& data) { data.deviceToken = token; });
    showMainViewOnMainThread();
    showStatusScreen(0);
    SetScreen(7);
    // The state moves last, after the token is stored, so whatever reacts to the completed sign-in
    // finds the token in the profile.
    SetState(WorkflowState::SIGNIN_COMPLETE);
    return true;
  }

  const std::string code = ParameterValue(url, "code");
  if (!code.empty()) {
    // Unlike the token branch, this logs no address at all, not even a redacted one.
    CoreLog(kTag, 10, "", "got code param in redirect url");
    showMainViewOnMainThread();
    showStatusScreen(0);
    bringApplicationToFront();
    SetScreen(9);
    // The code is copied into the task, since the exchange runs after this method has returned.
    // Until then the state is left alone; exchangeAuthCode moves it on success.
    signInWorker_.post([this, code] { exchangeAuthCode(code); });
    return true;
  }

  // Tests for presence, not for a value, so "?error" and "?error=" also count as errors.
  if (ParameterValueAt(url, "error") != std::string::npos) {
    // Everything after "error=", to the end, as the service's analytics expect it; read from
    // the redacted address so that no secret parameter after it travels along.
    const std::string redacted = Loggable(url);
    // The position is looked up again because redaction can change the text's length, so an offset
    // from the original address could point to the wrong place.
    const size_t at = ParameterValueAt(redacted, "error");
    const std::string errorValue = at == std::string::npos ? "" : redacted.substr(at);
    std::map<std::string, std::string> params{{"errorParamValue", errorValue},
                                              {"vli.loaded_url", EscapedForAnalytics(url)}};
    if (webSSOMode) {
      // Sent before the transaction parameters are added, so those reach only the second event.
      // They also have to be added before webSSOMode is cleared below, or nothing would be added.
      qtr->sendServiceEventWithParams("btx-webSSO-switchToTAVI", params);
      addTransactionParams(params);
      ingest->sendErrorEvent("btx-webSSO-switchToTAVI", "SSO", "signin", kSignInErrorCode,
                             kSignInErrorType, errorValue, 0, params);
      CoreLog(kTag, 30, "", "got error param in redirect url falling back");
      webSSOMode = false;
    } else {
      qtr->sendServiceEventWithParams("btx-TAVI-error", params);
      // Added after the first event is sent, so only the second one carries it.
      params["event.value"] = SocialOrTavi(*this);
      ingest->sendErrorEvent("btx-TAVI-error", "TAVI", "signin", kSignInErrorCode,
                             kSignInErrorType, errorValue, 0, params);
    }
    // Both modes restart the sign-in. After an SSO error the cleared flag makes the next attempt
    // use TAVI.
    SetState(WorkflowState::START_SIGNIN_WORKFLOW);
    bringApplicationToFront();
    return true;
  }

  // Only the bare icon address is exempt from reporting. The same path with a query, such as
  // "/favicon.ico?v=1", is still reported as unidentified.
  const bool favicon = path == "/favicon.ico" && url == origin + path;
  if (!favicon) {
    const std::string escaped = EscapedForAnalytics(url);
    std::map<std::string, std::string> params{{"loadedUrl", escaped}};
    qtr->sendServiceEventWithParams("btx-unidentified-quenta-redirect", params);
    const std::string description = "unidentified-quenta-redirect:" + escaped;
    if (webSSOMode) {
      addTransactionParams(params);
      ingest->sendErrorEvent("btx-unidentified-quenta-redirect", "SSO", "signin",
                             kSignInErrorCode, kSignInErrorType, description, 0, params);
    } else {
      params["event.value"] = SocialOrTavi(*this);
      ingest->sendErrorEvent("btx-unidentified-quenta-redirect", "TAVI", "signin",
                             kSignInErrorCode, kSignInErrorType, description, 0, params);
    }
  }
  CoreLog(kTag, 30, "", "got quenta redirect url: %s", Loggable(url).c_str());
  // False hands a failing address back to handleKavixLoadError, which then treats it as an
  // ordinary load error, after any event sent above.
  return false;
}

// Runs on the worker, so it can wait for the token request and call the alert directly instead of
// posting it.
void ViewMediatorUI::exchangeAuthCode(const std::string& code) {
  UserProfile* profile = uicontext::Profile();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  if (profile != nullptr && profile->fetchDeviceTokenFromAuthCode(code)) {
    ingest->sendEvent("", ingest->getWorkflowName(), "success", "device-token-from-auth-code", "",
                      {});
    SetState(WorkflowState::SIGNIN_COMPLETE);
    return;
  }
  QTRWrapper::getInstance()->sendServiceEvent("btx-webSSO-fetchTokenFromCode-failed");
  std::map<std::string, std::string> params;
  // Must precede the clearing of webSSOMode below, because outside that mode it adds nothing.
  addTransactionParams(params);
  ingest->sendErrorEvent("btx-webSSO-fetchTokenFromCode-failed", ingest->getWorkflowName(),
                         "device-token-from-auth-code", kSignInErrorCode, kSignInErrorType,
                         "device-token-from-code-failed", 0, params);
  CoreLog(kTag, 50, "", "Unable to fetch device token from authorisation code");
  webSSOMode = false;
  if (WorkflowManager* workflow = uicontext::Workflow()) workflow->showNetworkErrorAlert("");
}

void ViewMediatorUI::createKavixType3View(const std::string& url, const std::string& title) {
  // The lambda borrows the title by reference, so it has to finish before this method returns. The
  // posts that pass false in this code capture nothing.
  uithread::RunOnMainThread(
      [&title] {
        if (AppWindowBackend* window = getMainWindow()) window->setType3WindowTitle(title);
      },
      true);
  // Reset before the new view loads, or its completions would be ignored because of the previous
  // attempt's failure.
  type3LoadFailed = false;

  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const std::string productName = context != nullptr ? context->configXml.getProductName() : "";
  // Both placeholder forms are filled in, so with the product name "Demo" either "{0} sign-in" or
  // "{appName} sign-in" becomes "Demo sign-in". An empty table entry falls back to the plain
  // product name.
  std::string dialogTitle = getLocalizedString("vli.window.title");
  if (dialogTitle.empty()) {
    dialogTitle = productName;
  } else {
    // The tables name the product "{appName}"; "{0}" is the older form.
    quenta::ReplaceAll(dialogTitle, "{0}", productName);
    quenta::ReplaceAll(dialogTitle, "{appName}", productName);
  }

  HtmlViewInitData init;
  AppWindowBackend* window = getMainWindow();
  init.parentViewPtr = window != nullptr ? window->type3ViewParent() : nullptr;
  init.loadCompleteCallbackFnPtr = &ViewMediatorUI::onKavixType3ViewLoadComplete;
  init.loadErrorCallbackFnPtr = &ViewMediatorUI::onKavixType3ViewLoadError;
  init.loadWarningCallbackFnPtr = &ViewMediatorUI::onKavixType3ViewLoadWarning;
  init.titleForServerAuthDialog = dialogTitle;
  init.headerForServerAuthDialog = getLocalizedString("vli.error.proxy.connecting");
  init.interceptOrigin = InterceptOrigin();
  // A new attempt's view replaces the earlier one.
  kavixType3HtmlView_.create(init);
  // The proxy credentials go in after the view is created and before its first address is set, so
  // the first load can already use them.
  if (context != nullptr && !context->proxyUser.empty())
    kavixType3HtmlView_.setAuthProxy(context->proxyUser, context->proxyPassword);
  kavixType3HtmlView_.setUrl(url);
  if (testHook_.IsLoaded() && registerHTMLView_ != nullptr)
    registerHTMLView_("kavixType3", &kavixType3HtmlView_);
}

void ViewMediatorUI::handleKavixType3LoadComplete(const std::string& url) {
  CoreLog(kTag, 10, "", "handleKavixType3LoadComplete: %s", Loggable(url).c_str());
  if (type3LoadFailed) {
    CoreLog(kTag, 40, "",
            "Ignoring handleKavixType3LoadComplete as kavix type3 html view is in error state");
    return;
  }
  const std::string origin = InterceptOrigin();
  // Everything outside the origin is treated as a page for the user to see, so the window appears
  // only once such a page has loaded.
  if (origin.empty() || !quenta::IsSameOrigin(url, origin)) {
    // The identity provider's own pages: the type3 window shows them.
    uithread::RunOnMainThread(
        [] {
          if (AppController* controller = AppController::shared())
            controller->showKavixType3Window();
        },
        false);
    std::lock_guard<std::mutex> lock(stateMutex_);
    viewState_ = 2;
    return;
  }
  // Stricter than the sign-in view's handler: the token counts only on the path "/". Anything else
  // on the origin is logged and leaves the window and the state as they are.
  const std::string token = PathOf(url) == "/" ? ParameterValue(url, "device_token") : "";
  if (token.empty()) {
    CoreLog(kTag, 40, "", "Ignoring a type3 redirect without a device token: %s",
            Loggable(url).c_str());
    return;
  }
  uithread::RunOnMainThread(
      [] {
        if (AppController* controller = AppController::shared()) controller->hideKavixType3Window();
      },
      false);
  {
    // The inner block releases the mutex before the main-thread and workflow calls below. Holding
    // it across them could deadlock if the other side needs it too.
    std::lock_guard<std::mutex> lock(stateMutex_);
    viewState_ = 0;
  }
  CoreLog(kTag, 10, "", "got device token: %s", Loggable(url).c_str());
  if (UserProfile* profile = uicontext::Profile())
    profile->update([&](UserProfileData& data) { data.deviceToken = token; });
  showMainViewOnMainThread();
  showStatusScreen(0);
  SetScreen(6);
  SetState(WorkflowState::SIGNIN_COMPLETE);
}

// The view refuses to load addresses on the intercept origin, so real outcomes also arrive here as
// errors and have to be sorted out first.
void ViewMediatorUI::handleKavixLoadError(int32_t type, const std::string& url, int32_t code) {
  CoreLog(kTag, 50, "", "Error in kavix html type: %d url: %s code:%d", static_cast<int>(type),
          Loggable(url).c_str(), static_cast<int>(code));
  // The order matters: the outcome test runs even for type 0, which is otherwise ignored. An
  // outcome returns before kavixLoadFailed is set, so it does not block later completions.
  if (handleLoadComplete(url, true) || type == 0) return;
  kavixLoadFailed = true;
  if (type == 1) {
    if (WorkflowManager* workflow = uicontext::Workflow()) workflow->setWorkflowError(212, 1);
    SetState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  if (type != 2) return;
  std::map<std::string, std::string> params{{"event.value", Loggable(url)}};
  addTransactionParams(params);
  IngestWrapper::getInstance()->sendErrorEvent("", signInSubcategory(), "signin", kSignInErrorCode,
                                               kSignInErrorType, "kavixHtmlLoadError", code,
                                               params);
  // Posted because this handler can be running in a view callback, and the alert sleeps between
  // its attempts.
  sendNetworkErrorAlertLater("kavixHtmlLoadError");
}

void ViewMediatorUI::handleKavixType3LoadError(int32_t type, const std::string& url, int32_t code) {
  const std::string loggable = Loggable(url);
  // Ignored errors leave type3LoadFailed unset, so a later completion of the same view is still
  // processed. Code 401 is ignored only with type 2; with type 1 it restarts the sign-in.
  if (type == 0 || (type == 2 && code == 401)) {
    CoreLog(kTag, 40, "", "Ignoring error in kavixtype3 html type: %d url: %s code:%d",
            static_cast<int>(type), loggable.c_str(), static_cast<int>(code));
    return;
  }
  CoreLog(kTag, 50, "", "Error in kavixtype3 html type: %d url: %s code:%d", static_cast<int>(type),
          loggable.c_str(), static_cast<int>(code));
  type3LoadFailed = true;
  WorkflowManager* workflow = uicontext::Workflow();
  if (type == 1) {
    if (workflow != nullptr) workflow->setWorkflowError(212, 1);
    SetState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  if (type != 2) return;
  // Both ends of the range are included: -1200 and -1204 lead to the alert, while -1205 falls
  // through to the general network error below.
  if ((code >= -1204 && code <= -1200) || code == kRefusedAddress) {
    CoreLog(kTag, 50, "", "Error loading insecure url %s", loggable.c_str());
    const std::string origin = OriginForAlert(url);
    if (workflow != nullptr) {
      // The error text and detail are set before the alert is requested, so they are in place when
      // it is shown.
      workflow->setErrorText(std::to_string(code));
      workflow->setErrorDetail("vli.error.kavix.insecureUrl : " + origin);
      workflow->showErrorAlert("vli.error.kavix.insecureUrl", 1, std::to_string(kSignInErrorCode),
                               origin, "", "", false, {}, 0, "");
    }
    // The next attempt signs in through the browser, which the user can judge.
    webSSOMode = true;
    // The state changes after webSSOMode is set, because showSignInView reads that flag to choose
    // its branch.
    SetState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  std::map<std::string, std::string> params{{"event.value", Loggable(url)}};
  IngestWrapper::getInstance()->sendErrorEvent("", signInSubcategory(), "signin", kSignInErrorCode,
                                               kSignInErrorType, "kavixType3HtmlLoadError", code,
                                               params);
  sendNetworkErrorAlertLater("kavixType3HtmlLoadError");
}

// Every error except the cancelled load is reported as a startup failure. The workflow error is
// set only for type 1 and an address that is not a local file.
void ViewMediatorUI::handleMainLoadError(int32_t type, const std::string& url, int32_t code) {
  // A load the view itself refused (cancelled) is not the page failing.
  if (code == -999) {
    CoreLog(kTag, 40, "", "The page's view refused a navigation: %s", Loggable(url).c_str());
    return;
  }
  CoreLog(kTag, 50, "", "Error in main html type: %d url: %s code:%d", static_cast<int>(type),
          Loggable(url).c_str(), static_cast<int>(code));
  reportStartupFailure("the page failed to load");
  if (type == 1 && !StartsWith(url, "file://")) {
    showMainViewOnMainThread();
    if (WorkflowManager* workflow = uicontext::Workflow()) workflow->setWorkflowError(212, 1);
  }
}

// The views take plain function pointers, so these callbacks look the mediator up on each call and
// do nothing when there is none. The context pointer is unused.
void ViewMediatorUI::onKavixViewLoadComplete(const std::string& url, void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator()) mediator->handleLoadComplete(url, false);
}

void ViewMediatorUI::onKavixViewLoadError(int32_t type, const std::string& url, int32_t code,
                                          void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator()) mediator->handleKavixLoadError(type, url, code);
}

void ViewMediatorUI::onKavixViewLoadWarning(int32_t type, const std::string& pageUrl,
                                            const std::string& failingUrl, int32_t code, void*) {
  // A failing sub-resource is never an outcome: a page could point an image at the origin.
  CoreLog(kTag, 40, "",
          "Warning in kavix html type: Main Url: %s , Error in loading Url: %s type: %d code:%d",
          Loggable(pageUrl).c_str(), Loggable(failingUrl).c_str(), static_cast<int>(type),
          static_cast<int>(code));
}

void ViewMediatorUI::onKavixType3ViewLoadComplete(const std::string& url, void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator()) mediator->handleKavixType3LoadComplete(url);
}

void ViewMediatorUI::onKavixType3ViewLoadError(int32_t type, const std::string& url, int32_t code,
                                               void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator())
    mediator->handleKavixType3LoadError(type, url, code);
}

// Logs only and does not set type3LoadFailed, so a broken sub-resource does not stop the page's
// own completion from being handled.
void ViewMediatorUI::onKavixType3ViewLoadWarning(int32_t type, const std::string& pageUrl,
                                                 const std::string& failingUrl, int32_t code,
                                                 void*) {
  CoreLog(kTag, 40, "",
          "Warning in kavixtype3 html: Main Url: %s , Error in loading Url: %s type: %d code:%d",
          Loggable(pageUrl).c_str(), Loggable(failingUrl).c_str(), static_cast<int>(type),
          static_cast<int>(code));
}
