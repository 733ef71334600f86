// The welcome, sign-in and privacy-notice states, and the privacy-notice preference file.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
#include "WorkflowManager.h"
#include "XMLParser.h"

namespace {

constexpr char kLogTag[] = "WorkflowManager";
constexpr char kElevationSSO[] = "Elevation+SSO";
constexpr char kPIIPrefsRelativePath[] = "Zorvo/PII/com.zorvo.pii.prefs";
// Must match what savePIINoticeShown builds: property elements directly under a prefs root, told
// apart by their key attribute. Changing the layout on one side alone makes an accepted notice
// read as not accepted.
constexpr char kPIINoticeShownQuery[] = "/prefs/property[@key='piiNoticeShown']";

// Local time without a zone, 19 characters for a four-digit year. If the clock value can't be
// converted or formatted the result is empty, and the saved property then simply has an empty
// value.
std::string LocalTimestamp() {
  const time_t now = time(nullptr);
  struct tm local = {};
  char text[32] = {};
  if (localtime_r(&now, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return "";
  return text;
}

// Call with the console user's file ids in force.
bool PIIPrefsPath(std::string& path) {
  std::string folder;
  if (!FileUtils::GetFolderPath(FolderKind::UserAppSupport, folder) ||
      !FileUtils::AppendPathComponent(folder, kPIIPrefsRelativePath))
    return false;
  // Assigned only after both steps succeed, so a caller's path stays unchanged on failure instead
  // of holding just the folder.
  path = folder;
  return true;
}

// The file holds the user's e-mail address and id. It is made 0600 before a byte is written;
// the atomic writer keeps the mode of the regular file it replaces, and the mode is checked
// again on the result.
bool WritePrivateFile(const std::string& path, const std::string& content) {
  // unlink removes the link itself and leaves its target alone.
  if (FileUtils::IsSymbolicLink(path)) unlink(path.c_str());
  // O_EXCL makes this fail when anything is still at the path, so the caller has to clear an older
  // file or folder first. In return the file is known to be newly made here, and the umask can
  // only take bits away from 0600.
  const int placeholder =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (placeholder < 0) return false;
  close(placeholder);
  if (!FileUtils::CreateFileWithContentAtPath(path, content, nullptr, false)) {
    // Without this the empty placeholder could stay behind as if it were a preference file.
    unlink(path.c_str());
    return false;
  }
  // Non-blocking: a pipe swapped in at the path must not stall the worker.
  const int written = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (written < 0) return false;
  struct stat info;
  // Checked on the descriptor, so the answer is about the file that was opened even if the path
  // changes meanwhile. A second hard link is refused because the content would be reachable under
  // another name. The mask 07777 includes the setuid, setgid and sticky bits: a mode of 0644
  // differs from 0600 and leads to fchmod, whose failure fails the whole write.
  const bool ok = fstat(written, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                  ((info.st_mode & 07777) == 0600 || fchmod(written, 0600) == 0);
  close(written);
  return ok;
}

}  // namespace

// ---- the preference file ----
// In the user's own folder, so it is read and written as the console user: root never follows
// the user's links there and leaves nothing the user cannot remove.

bool WorkflowManager::isPIINoticeAccepted() {
  // Every failure below answers false, so an unreadable file counts as a notice not yet accepted
  // and a type 1 account is asked again.
  LoginUserSwitcher asConsoleUser;
  std::string path;
  if (!asConsoleUser.Ok() || !PIIPrefsPath(path)) return false;
  bool isFolder = false;
  if (!FileUtils::PathExistsIsDir(path, isFolder)) return false;
  // A folder can't be the preference file; it is cleared away and the answer is the same as for a
  // missing file.
  if (isFolder) {
    FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, true);
    return false;
  }
  XMLParser parser;
  std::string shown;
  if (!parser.initWithXMLPath(path) || !parser.stringValueForXQuery(kPIINoticeShownQuery, shown))
    return false;
  // Case is ignored, so "yes" counts like the "YES" that savePIINoticeShown writes.
  return strcasecmp(shown.c_str(), "YES") == 0;
}

// Collects the values, builds the XML in memory and only then switches user to write it. Nothing
// is returned: a failed save is logged and the workflow goes on.
void WorkflowManager::savePIINoticeShown() {
  // Everything that may wait on another thread comes before the switch: the switcher's lock
  // is process-wide.
  ViewMediatorBase* view = context_.viewMediator.get();
  const UserProfile& profile = *context_.userProfile;
  const std::vector<std::pair<std::string, std::string>> properties = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", LocalTimestamp()},
      {"zorvoID", profile.email},
      {"userGuid", profile.userId},
      {"locale", context_.locale},
      {"consentButtonLabel", view ? view->getLocalizedString("vli.common.continue") : ""},
  };
  XMLParser document;
  XMLNode root = nullptr;
  // The flag is chained through every step below. Once it is false, the && skips the remaining
  // document calls, so a null root is never used and a partial document is never written.
  bool built = document.initWithXMLString("<prefs/>") && document.getRootNode(root) &&
               root != nullptr;
  for (const auto& property : properties) {
    XMLNode node = nullptr;
    built = built && document.createNodeWithNameAndValue("property", property.second, &node) &&
            document.addAttributeToNode(node, "key", property.first) &&
            document.addChildToNode(node, root);
  }
  std::string xml;
  built = built && document.getXMLString(xml);

  std::string path;
  bool saved = false;
  {
    LoginUserSwitcher asConsoleUser;
    // The order matters: without a successful switch nothing in the user's folder is touched, and
    // the path is looked up before the flag is tested so that the log line can name the file even
    // when building the XML failed.
    if (asConsoleUser.Ok() && PIIPrefsPath(path) && built) {
      // Whatever occupies the path is removed, since WritePrivateFile refuses an existing entry.
      // When nothing is there the parent folder may be missing too; a failure to create it shows
      // up as a failed write.
      bool isFolder = false;
      if (!FileUtils::PathExistsIsDir(path, isFolder)) {
        std::string parent = path;
        if (FileUtils::ParentDirectory(parent)) FileUtils::CreateDirectory(parent, false, nullptr);
      } else if (isFolder) {
        FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, true);
      } else {
        FileUtils::DeleteFile(path);
      }
      saved = WritePrivateFile(path, xml);
    }
  }
  if (!saved) CoreLog(kLogTag, 50, "", "Save PII failed - File: %s", path.c_str());
}

// ---- the states ----

void WorkflowManager::processShowWelcomeScreenState() {
  const bool isAdmin = context_.isAdmin;
  const std::string userGuid = context_.configXml.getUserGuid();
  // Starts as "the configuration names a user" and is withdrawn below if the person is already
  // signed in on the device or the browser check fails.
  bool webSSO = !userGuid.empty();
  QTRWrapper* qtr = QTRWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();

  UserProfile& profile = *context_.userProfile;
  profile.setProxyCredentials();
  // Kept in the member because processStartSigninWorkflowState later uses it to choose between the
  // sign-in page and the privacy notice.
  isUserSignedIn = profile.checkIfUserLoggedIn();
  // Returns with the state unchanged, so no event is sent and no page shown for a check that was
  // cut short.
  if (serviceWaitsCancelled()) return;

  if (isUserSignedIn) {
    qtr->sendServiceEvent("btx-already-signed-in");
    ingest->sendEvent("btx-already-signed-in", kElevationSSO, "check", "signed-on-device", "yes",
                      {});
    webSSO = false;
  } else {
    ingest->sendEvent("", kElevationSSO, "check", "signed-on-device", "no", {});
    if (webSSO) {
      ingest->sendEvent("", kElevationSSO, "check", "signed-on-web", "yes", {});
      std::string reason;
      if (!context_.uiBridge->checkBrowserInstalled(WebSSOHelper::getInstance(), reason)) {
        qtr->sendServiceEvent("btx-webSSO-skipped");
        ingest->sendEvent("btx-webSSO-skipped", kElevationSSO, "check", "sso-experience",
                          "skipped", {{"event.error_type", "yrt"}, {"event.error_desc", reason}});
        webSSO = false;
      } else {
        ingest->sendEvent("btx-webSSO-welcome", kElevationSSO, "check", "sso-experience", "yes",
                          {});
      }
    } else {
      ingest->sendEvent("", kElevationSSO, "check", "signed-on-web", "no", {});
      qtr->sendServiceEvent("btx-welcome-skipped");
      ingest->sendEvent("btx-welcome-skipped", kElevationSSO, "check", "sso-experience", "no", {});
    }
  }

  // A process without admin rights shows the page in every case. An admin process shows it only
  // for web sign-on: with a user id configured, nobody signed in and a usable browser. Otherwise
  // it goes straight on to the gateway.
  if (!isAdmin || webSSO) {
    qtr->sendServiceEvent("btx-welcome");
    ingest->sendEvent("btx-welcome", kElevationSSO, "render", "welcome-page", "", {});
    // The waiting state comes first: the page's continue may arrive as soon as it is shown.
    setCurrentState(WorkflowState::SHOWING_WELCOME_SCREEN);
    if (context_.viewMediator) context_.viewMediator->showWelcomeScreen(!isAdmin, webSSO);
    return;
  }

  // Only an admin process gets here. With no page to wait for, it opens the gateway itself and
  // moves to the sign-in step in the same pass.
  MessageGateway& gateway = *context_.messageGateway;
  if (gateway.InitMessageGateway(context_.commandLineArgs.GetArguments())) {
    setCurrentState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  CoreLog(kLogTag, 50, "", "%s", "Some error occured in initializing MessageGateway.");
  // The reason is appended without a separator, so a reason of "X" gives "OtherProcessInactiveX".
  setErrorText("OtherProcessInactive" + gateway.failureReason());
  setWorkflowError(1, 0);
}

void WorkflowManager::processStartSigninWorkflowState() {
  if (!isUserSignedIn) {
    // 0x0A05 carries the kWaiting bit (5 = 4 + 1), so no handler runs until an event ends the
    // state. It is set before the view calls so that such an event finds the state already in
    // place.
    setCurrentState(WorkflowState::SHOWING_SIGNIN_SCREEN);
    if (ViewMediatorBase* view = context_.viewMediator.get()) {
      view->showStatusScreen(0);
      view->showSignInView();
    }
    return;
  }
  setCurrentState(WorkflowState::SHOW_GDPR_SCREEN);
  IngestWrapper::getInstance()->sendEvent("", "Internal", "status", "user-login",
                                          context_.configXml.getUserGuid(),
                                          {{"ui.view_type", "none"}});
}

void WorkflowManager::processSigninCompleteState() {
  const UserProfileResult result = context_.userProfile->storeDeviceTokenAndGetUserProfile();
  // Cut short by a close: nothing failed, the step runs again if the person goes on.
  if (result.status == -1 && serviceWaitsCancelled()) return;
  // Only -1 is a failure; any other status continues as a completed sign-in.
  if (result.status == -1) {
    // Back on the sign-in page, which the alert may reload.
    setCurrentState(WorkflowState::SHOWING_SIGNIN_SCREEN);
    showNetworkErrorAlert(result.detail);
    return;
  }
  ViewMediatorBase* view = context_.viewMediator.get();
  // Without a view both flags are false, and the sign-in is reported as "device" and "tavi".
  const bool webSignIn = view != nullptr && view->webSSOMode;
  const bool socialSignIn = view != nullptr && view->socialSignInStarted;
  IngestWrapper* ingest = IngestWrapper::getInstance();
  QTRWrapper::getInstance()->sendServiceEvent("btx-login");
  ingest->sendEvent("", "Internal", "status", "user-login", context_.configXml.getUserGuid(),
                    {{"ui.view_type", webSignIn ? "browser" : "device"}});
  // Web sign-on takes precedence: if both flags are set the event says "sso", not "social-tavi".
  if (webSignIn)
    ingest->sendEvent("btx-login", "SSO", "success", "signin", "sso", {});
  else
    ingest->sendEvent("btx-login", "TAVI", "success", "signin",
                      socialSignIn ? "social-tavi" : "tavi", {});
  setCurrentState(WorkflowState::SHOW_GDPR_SCREEN);
}

// Ends in one of three ways: notice already accepted, notice shown to a type 1 account, or notice
// skipped for other accounts. Only the second waits for the person.
void WorkflowManager::processShowGDPRScreenState() {
  ViewMediatorBase* view = context_.viewMediator.get();
  if (view != nullptr) {
    view->updateUserProfile();
    view->initMessagingClient();
  }
  context_.featuresData->fetchFeatures();
  // The state is still SHOW_GDPR_SCREEN here, so a repeated pass also repeats the profile update
  // and messaging start above.
  if (serviceWaitsCancelled()) return;

  UserProfile& profile = *context_.userProfile;
  IngestWrapper* ingest = IngestWrapper::getInstance();
  if (isPIINoticeAccepted()) {
    ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "yes", {});
    QTRWrapper::getInstance()->sendPiiNoticeEvent(
        {{"locale", context_.locale}, {"zorvoID", profile.email}}, true);
    enterMainScreenState();
    return;
  }
  if (profile.isType1Account()) {
    ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "no", {});
    setCurrentState(WorkflowState::SHOWING_GDPR_SCREEN);
    setCurrentScreen(WorkflowScreen::GDPR_SCREEN);
    if (view != nullptr) view->showPIINotice(true);
    return;
  }
  ingest->sendEvent("", "PII", "check", "pii-accepted-on-device", "skipped", {});
  enterMainScreenState();
}

void WorkflowManager::processGDPRScreenShownState() {
  // The outcome isn't consulted: the main screen follows even if the file could not be written.
  savePIINoticeShown();
  ViewMediatorBase* view = context_.viewMediator.get();
  IngestWrapper::getInstance()->sendEvent(
      "", "PII", "click", "continue",
      view != nullptr ? view->getLocalizedString("vli.welcome.gdpr.continue") : "", {});
  enterMainScreenState();
}

void WorkflowManager::enterMainScreenState() {
  // Clears the once-only flag so that processShowMainScreenState shows its pages on the first
  // pass. Enter the main screen through this method rather than by setting the state directly.
  mainScreenShown_ = false;
  setCurrentState(WorkflowState::SHOW_MAIN_SCREEN);
}

void WorkflowManager::processShowMainScreenState() {
  // The handler runs again and again while the other process is awaited, about 20 passes for a
  // ten-second wait. The flag keeps the pages, the carousel event and the survey to the first
  // pass.
  if (!mainScreenShown_) {
    mainScreenShown_ = true;
    ViewMediatorBase* view = context_.viewMediator.get();
    QTRWrapper::getInstance()->sendCarouselLoadEvent(1);
    if (view != nullptr) view->showMainScreen();
    updateProgressValue(1);
    if (view != nullptr) view->showProgressScreen();
    // The survey's reply may come at once: it must reach the page after the progress screen,
    // which would cover it otherwise.
    if (!context_.isSilentMode()) context_.surveyManager->startSurveyWorkflow();
    if (context_.configXml.isInAppInstaller() && context_.onboardingCarouselManager)
      context_.onboardingCarouselManager->startOnboardingWorkflow();
  }

  MessageGateway& gateway = *context_.messageGateway;
  // Read once, so both tests below judge the same value.
  const int32_t connection = gateway.isOtherProcessActive;
  if (connection == MessageGateway::kWaitingForOtherProcess && !context_.isAdmin) {
    CoreLog(kLogTag, 30, "", "%s", "In parent process and waiting for other Process");
    // Paces the polling; the state stays as it is and the next pass reads the connection again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return;
  }
  // Leaving, or stopping at an error: a later entry shows the pages again.
  mainScreenShown_ = false;
  // An admin process goes on whatever the connection says. A parent goes on unless there is no
  // channel, the one case that ends in the error below.
  if (connection != MessageGateway::kNoChannel || context_.isAdmin) {
    // Set before the packets are sent, so the state passed to the other process is this one and
    // not SHOW_MAIN_SCREEN. Its value 0x1302 has the kAdminOnly bit: a parent without root leaves
    // the work to the other process.
    setCurrentState(WorkflowState::DOWNLOAD_ZVL_APPLICATION_XML);
    gateway.sendInitPacket();
    gateway.sendProxyData();
    sendWorkflowStateToOtherProcess();
    return;
  }
  CoreLog(kLogTag, 50, "", "%s", "Error Case: In parent process and otherProcessNotActive");
  setErrorText("OtherProcessInactive" + gateway.failureReason());
  setWorkflowError(1, 0);
}
