/*
 * Connects the page's web views with native code in the process that has a window. Outgoing
 * messages pass through sendMessageToView, which brings the main view forward for dialogs,
 * remembers the last screen and open dialog, and then hands the message to the main view. Incoming
 * ones arrive at a static callback and reach handleMessageFromView, which answers window and page
 * matters itself and passes the rest on for routing. stateMutex_ guards the translations, view
 * state and alert times, readyMutex_ the startup watch; neither may be held while calling a method
 * that takes it again. Translations must be loaded before the page reports ready, because the
 * first payload is built then.
 */
#include "ViewMediatorUI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "AppController.h"
#include "ApplicationContext.h"
#include "CoreLog.h"
#include "ContextLookups.h"
#include "FolderKinds.h"
#include "HTTPLogRedaction.h"
#include "IngestWrapper.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PageBridge.h"
#include "PageMessageRouting.h"
#include "QTRWrapper.h"
#include "SafeJson.h"
#include "SourceFiles.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "platform/Settings.h"
#include "platform/JsonText.h"

namespace {

constexpr char kTag[] = "ViewMediatorUI";
// Looked for in the ZorvoAppSupport folder under exactly this name.
constexpr char kHookName[] = "HTMLViewTester.dylib";
constexpr char kOriginForFileSystem[] = "https://www.zorvo.com";
constexpr char kStartupFailure[] = "The installer's window could not be shown.";
// 8 MiB, or 8,388,608 bytes, is the limit passed to the reader for one translation file.
constexpr size_t kMaxTranslationBytes = 8 * 1024 * 1024;

// While one of these is unanswered it is kept in openDialogName_ and shown again after a page
// reload.
const char* const kDialogMessages[] = {"showErrorAlert", "showProxyAlert", "showQuitConfirmation"};
// An answer named here makes the mediator forget the open dialog.
const char* const kDialogAnswers[] = {"retryClicked", "cancelButtonClicked",
                                      "quitConfirmationYesClicked", "quitConfirmationNoClicked",
                                      "proxyAlertLoginButtonClicked"};

bool IsOneOf(const std::string& name, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (name == list[i]) return true;
  return false;
}
// Deduces the array's length, so a name added to one of the lists above needs no count changed
// elsewhere.
template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&list)[N]) {
  return IsOneOf(name, list, N);
}

// The length test keeps size() - 6 from wrapping around and demands something between the two
// parts: showMainScreen passes, while showScreen, at exactly 10 characters, does not.
bool IsScreenMessage(const std::string& name) {
  return name.size() > 10 && name.compare(0, 4, "show") == 0 &&
         name.compare(name.size() - 6, 6, "Screen") == 0;
}

// xx, xxx, xx_YY or xxx_YY: anything else could name a file outside the translations.
bool IsLocaleName(const std::string& locale) {
  // For en_US the loop stops at i = 2, and the length 5 equals i + 3, so an underscore and two
  // capitals must follow. A name starting with a dot or a slash stops at 0 and is refused.
  size_t i = 0;
  while (i < locale.size() && locale[i] >= 'a' && locale[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  if (i == locale.size()) return true;
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The length is compared first, so the indexes after it stay inside the text.
  return locale.size() == i + 3 && locale[i] == '_' && upper(locale[i + 1]) && upper(locale[i + 2]);
}

// A link or a FIFO planted at the path is refused without blocking; a run as root takes only
// what root alone can change or the bundle's seal vouches for.
bool ReadTextFile(const std::string& path, std::string& text) {
  std::string reason;
  bool missing = false;
  if (SourceFiles::Read(path, kMaxTranslationBytes, &text, &reason, &missing)) return true;
  // A missing file is an ordinary case and is not logged here; the caller falls back to en_US.
  if (!missing) CoreLog(kTag, 40, "", "Translations refused: %s", reason.c_str());
  // The caller must not see a partly read text after a failure.
  text.clear();
  return false;
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, since that matches at every
// position.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Mode 0755 passes and 0775 does not, because the group could write. In a run as root the
// effective user is 0, so root's own files alone pass.
bool OwnedRight(const struct stat& info) {
  const bool owner = info.st_uid == 0 || info.st_uid == geteuid();
  return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The hook's descriptor when the folder and the file may be trusted, else -1 with the reason.
int OpenTrustedHook(const std::string& folder, std::string& reason) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  // The reason stays empty, which loadTestHook takes as nothing to report: having no such folder
  // is normal.
  if (dir < 0) return -1;
  struct stat info;
  if (fstat(dir, &info) != 0 || !OwnedRight(info)) {
    reason = "its folder is not owned by root or this user, or others may write to it";
    close(dir);
    return -1;
  }
  // Opened relative to the descriptor just checked, so replacing the folder's path in the meantime
  // does not change which folder is searched.
  const int fd = openat(dir, kHookName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  close(dir);
  if (fd < 0) {
    if (errno != ENOENT) reason = "it cannot be opened as a file";
    return -1;
  }
  // The checks run on the open descriptor, so they describe the very file that will be loaded.
  // Directories and devices are refused as well.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnedRight(info)) {
    reason = "it is not a file owned by root or this user, or others may write to it";
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Posted without waiting, so it can be called from any thread. The controller is looked up when
// the task runs, as it may be gone by then.
void HideType3WindowLater() {
  uithread::RunOnMainThread(
      [] {
        if (AppController* controller = AppController::shared()) controller->hideKavixType3Window();
      },
      false);
}

}  // namespace

ViewMediatorUI::ViewMediatorUI() { dockProgress_.init(100); }

std::unique_ptr<ViewMediatorUI> ViewMediatorUI::create(int argc, char** argv) {
  std::unique_ptr<ViewMediatorUI> mediator(new ViewMediatorUI());
  // Loaded before the mediator is handed out, so createWebViews already finds registerHTMLView_
  // set when a hook is present.
  mediator->loadTestHook(argc, argv);
  return mediator;
}

void ViewMediatorUI::loadTestHook(int argc, char** argv) {
  std::string folder;
  if (!FileUtils::GetFolderPath(FolderKind::ZorvoAppSupport, folder)) return;
  std::string reason;
  const int fd = OpenTrustedHook(folder, reason);
  const std::string path = folder + "/" + kHookName;
  if (fd < 0) {
    if (!reason.empty()) CoreLog(kTag, 40, "", "Test hook %s not loaded: %s", path.c_str(), reason.c_str());
    return;
  }
  // Asked after the file has been found, so the refusal is logged when there is a hook to refuse
  // and ordinary runs stay quiet.
  if (!platform::GetSettings().allowTestHook) {
    CoreLog(kTag, 40, "", "Test hook %s not loaded: the settings do not allow it", path.c_str());
    close(fd);
    return;
  }
  // The checked descriptor is what gets loaded, not whatever the path names by then.
  const bool loaded = testHook_.Load("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!loaded) return;
  CoreLog(kTag, 30, "", "Test hook loaded from %s", path.c_str());
  // May be null when the library lacks the symbol; createWebViews tests for that before calling
  // it.
  registerHTMLView_ = reinterpret_cast<RegisterHTMLView>(testHook_.GetSymbol("registerHTMLView"));
  using InitializeTester = void (*)(int, char**);
  auto initialize = reinterpret_cast<InitializeTester>(testHook_.GetSymbol("initializeTester"));
  if (initialize != nullptr) initialize(argc, argv);
}

// The order matters: first the threads that may still use this object are ended, then the hook,
// which was given pointers to two of the views, finishes while those views exist, and the views go
// last.
ViewMediatorUI::~ViewMediatorUI() {
  waitForElevationRequest();
  signInWorker_.stop();
  stopReadyWatch();
  if (testHook_.IsLoaded()) {
    using FinalizeTester = void (*)();
    auto finalize = reinterpret_cast<FinalizeTester>(testHook_.GetSymbol("finalizeTester"));
    if (finalize != nullptr) finalize();
    // The pointer leads into the library and must not outlive the unload.
    registerHTMLView_ = nullptr;
    testHook_.Unload();
  }
  kavixType3HtmlView_.destroy();
  kavixHtmlView_.destroy();
  mainHtmlView_.destroy();
  dockProgress_.release();
}

// Whole seconds. A clock that has been set replaces the system time, which lets the alert pauses
// be measured without waiting.
int64_t ViewMediatorUI::now() const {
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

// 0 is the main view, 1 the sign-in view below the page's top strip, and 2 the state in which the
// type 3 window has to be hidden when another view is shown.
int32_t ViewMediatorUI::viewState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return viewState_;
}

// Counts alerts that were answered; one still open is added when its answer arrives.
int32_t ViewMediatorUI::pausedSeconds() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return pausedSeconds_;
}

// Changes locale to en_US when its own file cannot be used, so the caller learns which language
// was loaded. The text is just stored here; buildInitializePayload parses it.
void ViewMediatorUI::loadTranslations(std::string& locale) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const std::string folder =
      (context != nullptr ? context->bundlePath() : std::string()) + "/Contents/Resources/translations/";
  std::string text;
  // The name is checked before it becomes part of a path, and a refused name never reaches the
  // file system.
  const bool found = IsLocaleName(locale) && ReadTextFile(folder + locale + ".json", text);
  if (!found) {
    CoreLog(kTag, 30, "", "No translations for the locale, using en_US");
    locale = "en_US";
    if (!ReadTextFile(folder + "en_US.json", text)) text.clear();
  }
  // Locked for the exchange alone; the files are read without holding up other threads.
  std::lock_guard<std::mutex> lock(stateMutex_);
  translationText_ = std::move(text);
}

void ViewMediatorUI::loadTranslations(const std::string& locale) {
  // The copy is needed to reach the other overload, which takes a changeable string: passing the
  // const parameter itself would call this method again without end.
  std::string chosen = locale;
  loadTranslations(chosen);
  // The rest of the run uses the locale the page was given.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context != nullptr) context->locale = chosen;
}

void ViewMediatorUI::createWebViews(void* parentView, const std::string& pageUrl) {
  HtmlViewInitData main;
  main.parentViewPtr = parentView;
  main.initUrl = pageUrl;
  main.messageCallbackFnPtr = &ViewMediatorUI::onMessageFromHtml;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::onMainViewLoadError;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::onMainViewLoadWarning;
  main.originForFileSystem = kOriginForFileSystem;
  // Started before the view exists, because it resets pageReady_: the other way round, a page that
  // reports ready quickly would have its report erased.
  startReadyWatch();
  if (!mainHtmlView_.create(main)) reportStartupFailure("the page's view could not be created");

  // The sign-in view starts hidden; it is shown once its page has loaded.
  HtmlViewInitData kavix;
  kavix.parentViewPtr = parentView;
  kavix.showOnInit = false;
  kavix.loadCompleteCallbackFnPtr = &ViewMediatorUI::onKavixViewLoadComplete;
  kavix.loadErrorCallbackFnPtr = &ViewMediatorUI::onKavixViewLoadError;
  kavix.loadWarningCallbackFnPtr = &ViewMediatorUI::onKavixViewLoadWarning;
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context != nullptr) kavix.interceptOrigin = context->configXml.getSignInInterceptOrigin();
  kavixHtmlView_.create(kavix);

  // The hook keeps working on the mediator's own views, so these must stay alive until it is
  // finalized in the destructor.
  if (testHook_.IsLoaded() && registerHTMLView_ != nullptr) {
    registerHTMLView_("main", &mainHtmlView_);
    registerHTMLView_("kavix", &kavixHtmlView_);
  }
}

void ViewMediatorUI::startReadyWatch() {
  // Assigning to a std::thread that is still joinable ends the process, so an earlier watch is
  // stopped and joined first.
  stopReadyWatch();
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    pageReady_ = false;
    stopWatch_ = false;
  }
  readyWatch_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(readyMutex_);
    // The condition is tested before waiting and after each wake-up, so a report that came early
    // is seen and a spurious wake-up is ignored. False means the time ran out with neither flag
    // set.
    if (readyChanged_.wait_for(lock, documentReadyTimeout, [this] { return pageReady_ || stopWatch_; }))
      return;
    // reportStartupFailure takes the same mutex, which cannot be locked twice by one thread.
    lock.unlock();
    reportStartupFailure("the page did not report ready in time");
  });
}

void ViewMediatorUI::stopReadyWatch() {
  {
    // Set under the mutex so that the watch cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard<std::mutex> lock(readyMutex_);
    stopWatch_ = true;
  }
  readyChanged_.notify_all();
  // Joined with the mutex released, since the watch needs it to leave its wait.
  if (readyWatch_.joinable()) readyWatch_.join();
}

void ViewMediatorUI::reportStartupFailure(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    // The first failure wins, and a page that is already ready cancels it. If creating the view
    // fails, the timeout that follows finds startupFailed_ set and shows nothing more.
    if (startupFailed_ || pageReady_) return;
    startupFailed_ = true;
  }
  CoreLog(kTag, 50, "", "The installer's window could not be shown: %s", reason.c_str());
  uithread::RunOnMainThread(
      [] {
        if (AppWindowBackend* window = getMainWindow()) window->showStartupFailure(kStartupFailure);
      },
      false);
}

void ViewMediatorUI::showMainView() {
  WindowRect frame;
  bool zoomed = false;
  if (AppWindowBackend* window = getMainWindow()) window->mainWindowFrame(frame, zoomed);
  mainHtmlView_.resize(frame.width, frame.height, 0, 0);
  kavixHtmlView_.hide();
  mainHtmlView_.show();
  bool hideType3 = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The old state is read and replaced under one lock, so of two calls at the same time just one
    // sees the 2 and hides the window.
    hideType3 = viewState_ == 2;
    viewState_ = 0;
  }
  if (hideType3) HideType3WindowLater();
}

void ViewMediatorUI::showKavixView() {
  // webSSOMode was stored by showWelcomeScreen; it decides what the page shows in the strip that
  // stays visible above the sign-in view.
  if (webSSOMode) showWebSSOPollingScreen();
  else showTAVIScreen();
  WindowRect frame;
  bool zoomed = false;
  if (AppWindowBackend* window = getMainWindow()) window->mainWindowFrame(frame, zoomed);
  // The page keeps a strip 40 high at the top and the sign-in view takes the rest: in a window 600
  // high it starts at 40 and is 560 high.
  mainHtmlView_.resize(frame.width, 40, 0, 0);
  mainHtmlView_.show();
  kavixHtmlView_.resize(frame.width, frame.height - 40, 0, 40);
  kavixHtmlView_.show();
  bool hideType3 = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    hideType3 = viewState_ == 2;
    viewState_ = 1;
  }
  if (hideType3) HideType3WindowLater();
}

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
  // Must come first: a progress message consumed here neither changes the remembered state nor
  // reaches the page.
  if (consumeProgressMessage(name, data)) return;

  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const bool dialog = IsOneOf(name, kDialogMessages) || name == "showCompatibilityErrorAlert";
  if (name == "showQuitConfirmation") {
    HideType3WindowLater();
    {
      // Released before the next call, because showing the main view takes this mutex too.
      std::lock_guard<std::mutex> lock(stateMutex_);
      viewState_ = 0;
    }
    showMainViewOnMainThread();
    bringApplicationToFront();
    // While the asynchronous product is installing, the quit question does not start a pause.
    const bool asyncInstall = context != nullptr && context->workflowManager &&
                              context->workflowManager->currentState() ==
                                  WorkflowState::INSTALLING_ASYNC_PRODUCT;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!asyncInstall && alertShownTime_ == 0) alertShownTime_ = now();
  } else if (dialog) {
    CoreLog(kTag, 10, "", "Sending error message to UI message: %s data: %s", name.c_str(),
            data.c_str());
    showMainViewOnMainThread();
    bringApplicationToFront();
    // An alert already open keeps its start: its pause is not lost.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (alertShownTime_ == 0) alertShownTime_ = now();
  }
  {
    // Remembered before sending, so a reload at any later moment can bring the page back. After
    // showMainScreen and then showErrorAlert both are kept, as a dialog does not replace its
    // screen.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (IsScreenMessage(name)) {
      lastScreenName_ = name;
      lastScreenData_ = data;
    } else if (IsOneOf(name, kDialogMessages)) {
      openDialogName_ = name;
      openDialogData_ = data;
    }
  }
  // The name alone is logged: the data can hold the access token sent with initMessagingClient.
  CoreLog(kTag, 10, "", "Sending message to UI: %s", name.c_str());
  mainHtmlView_.sendMessageToView(name, data);
}

// The screen goes first so that the dialog ends up on top of it. An empty name means there is
// nothing to restore.
void ViewMediatorUI::resendPageState(const std::string& screenName, const std::string& screenData,
                                     const std::string& dialogName, const std::string& dialogData) {
  if (!screenName.empty()) sendMessageToView(screenName, screenData);
  if (!dialogName.empty()) sendMessageToView(dialogName, dialogData);
}

void ViewMediatorUI::handleMessageFromView(const std::string& name, const std::string& data) {
  if (name == "documentReady" || name == "documentExpired") {
    std::string screenName, screenData, dialogName, dialogData;
    bool reload = name == "documentExpired";
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // The first report makes the count 1 and is no reload; the second makes it 2 and is. An
      // expired document is a reload from the start and is not counted.
      if (name == "documentReady") reload = ++documentReadyCount_ > 1;
      // Copied before initializeView runs: its spinner passes through sendMessageToView and would
      // replace the remembered screen with showSpinnerScreen.
      screenName = lastScreenName_;
      screenData = lastScreenData_;
      dialogName = openDialogName_;
      dialogData = openDialogData_;
    }
    {
      std::lock_guard<std::mutex> lock(readyMutex_);
      // Ends the startup watch, and from here on reportStartupFailure does nothing.
      pageReady_ = true;
    }
    readyChanged_.notify_all();
    initializeView(name == "documentReady");
    if (reload) resendPageState(screenName, screenData, dialogName, dialogData);
    if (name == "documentReady") {
      QTRWrapper::getInstance()->sendServiceEvent("btx-ui-launch");
      IngestWrapper::getInstance()->sendEvent("btx-ui-launch", "Boot Strap", "success", "binary",
                                              "", {});
    }
    return;
  }
  if (name == "topNavDragStart") {
    CoreLog("ViewMediatorUIMac", 30, "", "OnTopNavDragStart()");
    uithread::RunOnMainThread(
        [] {
          if (AppWindowBackend* window = getMainWindow()) window->beginWindowDrag();
        },
        true);
    return;
  }
  if (name == "topNavDoubleClick") {
    zoomMainWindow();
    return;
  }
  if (name == "vlLogoClick") {
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ingest->sendEvent("", ingest->getWorkflowName(), "click", "vllogo", "", {});
    return;
  }
  if (name == "logMessage") {
    // The page's text stays one bounded line: a line feed in it must not start a line of its own.
    CoreLog("MainJs", 10, "", "%s", pagebridge::TextForLog(data).c_str());
    return;
  }
  if (name == "sendToastAnalytics") {
    Json::Value root;
    if (!safejson::Parse(data, &root, true) || !root.isObject()) {
      CoreLog(kTag, 50, "", "Inside sendToastAnalytics, json data parsing FAILURE");
      return;
    }
    const Json::Value* event = safejson::Member(root, "event");
    const Json::Value* content = safejson::Member(root, "content");
    // Stands in for a missing event or content object, so the lookups below need no branch of
    // their own.
    const Json::Value empty;
    const std::string value = safejson::Text(event ? *event : empty, "value");
    const std::string type = safejson::Text(event ? *event : empty, "type");
    const std::string subType = safejson::Text(event ? *event : empty, "subType");
    const std::string action = safejson::Text(content ? *content : empty, "action");
    std::map<std::string, std::string> extra;
    // Left out when empty, so the event carries no blank member.
    if (!action.empty()) extra["content.action"] = action;
    CoreLog(kTag, 30, "",
            "Inside sendToastAnalytics, json data parsing SUCCESS | eventValue: %s | eventType: %s "
            "| eventSubType: %s",
            pagebridge::TextForLog(value).c_str(), pagebridge::TextForLog(type).c_str(),
            pagebridge::TextForLog(subType).c_str());
    const uint32_t sent =
        IngestWrapper::getInstance()->sendEvent("", "Boot Strap", type, subType, value, extra);
    if (sent != 0) CoreLog(kTag, 30, "", "Inside sendToastAnalytics, Analytics posting SUCCESS");
    else CoreLog(kTag, 50, "", "Inside sendToastAnalytics, Analytics posting FAILURE");
    return;
  }
  // These go straight to the dispatcher of this process, past the alert bookkeeping and the
  // routing below.
  if (name == "openurl" || name == "surveyRendered" || name == "surveyAction" ||
      name == "surveyAllQuestionsAnswered" || name == "summaryContinueClicked") {
    processMessageFromView(name, data);
    return;
  }
  if (name == "quitConfirmationYesClicked") setWindowCloseButtonEnabled(false);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // An alert shown at 100 and answered at 130 adds 30 seconds. Zero then means that no pause is
    // running, so a second answer adds nothing.
    if (alertShownTime_ != 0 &&
        (name == "quitConfirmationNoClicked" || name == "quitConfirmationYesClicked" ||
         name == "retryClicked" || name == "proxyAlertLoginButtonClicked")) {
      pausedSeconds_ += static_cast<int32_t>(now() - alertShownTime_);
      alertShownTime_ = 0;
    }
    // An answered dialog must not come back when the page reloads.
    if (IsOneOf(name, kDialogAnswers)) {
      openDialogName_.clear();
      openDialogData_.clear();
    }
  }
  // Called with the mutex released: handling the message can send others to the page, and
  // sendMessageToView takes it.
  pagerouting::DeliverPageMessage(*this, name, data);
}

// The page needs its texts before it can draw, so the payload goes first. The spinner comes before
// the workflow starts, or it could cover a screen the workflow has already sent. The window is
// shown at the end.
void ViewMediatorUI::initializeView(bool firstTime) {
  std::string title;
  const Json::Value payload = buildInitializePayload(title);
  sendMessageToView(firstTime ? "initialize" : "reinitialize", platform::CompactJson(payload));
  showStatusScreen(0);
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (firstTime && context != nullptr && context->workflowManager)
    context->workflowManager->StartWorkflow();
  bringApplicationToFront();
  showMainViewOnMainThread();
  showWindow(title);
}

Json::Value ViewMediatorUI::buildInitializePayload(std::string& title) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    Json::Value map;
    // A broken or missing translation text becomes a null value; lookups then give empty texts and
    // the run goes on.
    if (!safejson::Parse(translationText_, &map, false) || !map.isObject()) map = Json::Value();
    localizationMap_ = map;
  }
  const ConfigXml* config = context != nullptr ? &context->configXml : nullptr;
  const bool inApp = config != nullptr && config->isInAppInstaller();
  const std::string productName = config != nullptr ? config->getProductName() : "";
  // Outside the lock, as getLocalizedString takes it. Without a translation the title is built
  // from fixed words, the in-app one with the product's name.
  title = getLocalizedString(inApp ? "vli.window.title.inAppInstaller" : "vli.window.title");
  if (!title.empty()) ReplaceAll(title, "{appName}", productName);
  else title = inApp ? "Zorvo " + productName : "Zorvo Velmora";

  Json::Value payload(Json::objectValue);
  payload["applicationName"] = productName;
  payload["sapCode"] = config != nullptr ? config->getSapCode() : "";
  payload["platform"] = "mac";
  // Several flags in this payload are the texts "true" and "false", while isVLDOnly,
  // inAppInstaller and surveyTestFlag are booleans; the page depends on the difference.
  payload["isHighDpi"] = getScreenScaleFactor() > 1.0f ? "true" : "false";
  payload["locale"] = context != nullptr ? context->locale : "";
  payload["isTestWorkflow"] = context != nullptr && context->isTestWorkflow ? "true" : "false";
  payload["environment"] = config != nullptr ? config->getEnvironment() : "";
  payload["autoDeleteAfterInstall"] = context != nullptr && context->installMode == 0 ? "true" : "false";
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    payload["localizationStringMap"] = localizationMap_;
  }
  payload["isVLDOnly"] = config != nullptr && config->isSuiteAppSapCode();
  payload["inAppInstaller"] = inApp;
  payload["surveyTestFlag"] = context != nullptr && context->isSurveyTestMode();
  return payload;
}

void ViewMediatorUI::terminateApplication() {
  // Never waits: the main thread may itself be waiting for the caller.
  uithread::RunOnMainThread(
      [] {
        AppController* controller = AppController::shared();
        // The controller is asked first and may refuse, in which case the application keeps
        // running.
        if (controller != nullptr && controller->applicationShouldTerminate())
          controller->backend().terminate();
      },
      false);
}

// Returns a copy made under the lock, since the map can be replaced by a page reload. A missing
// key or a value that is no string gives an empty text.
std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const Json::Value* value = safejson::Member(localizationMap_, key.c_str());
  if (value == nullptr || !value->isString()) return "";
  return value->asString();
}

// The key download.installer becomes vli.url.download.installer, with .stage added in the stage
// environment. A missing entry gives an empty text, with no second try under the plain key.
std::string ViewMediatorUI::getLocalizedURL(const std::string& key) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  std::string fullKey = "vli.url." + key;
  if (context != nullptr && context->configXml.isStageEnvironment()) fullKey += ".stage";
  std::string url = getLocalizedString(fullKey);
  ReplaceAll(url, "{productName}", context != nullptr ? context->configXml.getSapCode() : "");
  return url;
}

void ViewMediatorUI::showWindow(const std::string& title) {
  // The title is captured by reference, which is sound because the call waits until the task has
  // run.
  uithread::RunOnMainThread(
      [&title] {
        AppController* controller = AppController::shared();
        if (controller == nullptr) return;
        AppWindowBackend& window = controller->backend();
        window.setMainWindowTitle(title);
        MenuItem menu = window.menu();
        controller->localizeMenu(menu);
        window.setMenu(menu);
        window.showMainWindow();
      },
      true);
}

void ViewMediatorUI::hideWindow() {
  uithread::RunOnMainThread(
      [] {
        if (AppWindowBackend* window = getMainWindow()) window->hideMainWindow();
      },
      true);
}

// Given to all three views, since each of them loads pages through the proxy by itself.
void ViewMediatorUI::setProxyCredentials(const std::string& user, const std::string& password) {
  mainHtmlView_.setAuthProxy(user, password);
  kavixHtmlView_.setAuthProxy(user, password);
  kavixType3HtmlView_.setAuthProxy(user, password);
}

// The mediator is looked up at the moment of the call, so a message arriving when there is none is
// dropped.
void ViewMediatorUI::onMessageFromHtml(const std::string& name, const std::string& data, void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator()) mediator->handleMessageFromView(name, data);
}

void ViewMediatorUI::onMainViewLoadError(int32_t type, const std::string& url, int32_t code, void*) {
  if (ViewMediatorUI* mediator = uicontext::Mediator()) mediator->handleMainLoadError(type, url, code);
}

// A warning is logged and changes nothing, while an error goes on to the mediator. Addresses are
// redacted first, as they may carry sign-in data.
void ViewMediatorUI::onMainViewLoadWarning(int32_t type, const std::string& pageUrl,
                                           const std::string& failingUrl, int32_t code, void*) {
  CoreLog(kTag, 40, "", "Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d",
          quenta::RedactURLForLog(pageUrl).c_str(), quenta::RedactURLForLog(failingUrl).c_str(),
          static_cast<int>(type), static_cast<int>(code));
}
