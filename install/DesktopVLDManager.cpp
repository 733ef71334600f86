/*
 * Builds command lines for the suite's desktop service and desktop app, starts both as an ordinary
 * user, and follows their progress through workflow states. launchZDS prepares a helper channel,
 * starts the service and then a wait thread, which moves a stalled asynchronous install on.
 * launchZVL starts the app, telling it whether the service already runs; with a wait it starts the
 * app hidden first and visibly afterwards. Messages reach the waits through resetZDSTimer and
 * onAppsUILoaded. mutex_ guards the shared flags, channel name and events, and is released before
 * waiting or calling the workflow manager.
 */
#include "DesktopVLDManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ApplicationContext.h"
#include "CommBridge.h"
#include "CoreLog.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "HelperTool.h"
#include "HtmlView.h"
#include "LoginUserSwitcher.h"
#include "PathUtils.h"
#include "ProcessUtils.h"
#include "StringUtils.h"
#include "TrustedLocation.h"
#include "UIBridge.h"
#include "WorkflowManager.h"
#include "platform/Users.h"

namespace {

constexpr char kTag[] = "VLDManager";
constexpr char kProductInfoName[] = "productInfo.xml";
constexpr size_t kMaxDeepLinkValueBytes = 2048;
constexpr size_t kMaxDeepLinkKeyBytes = 64;

// Options this manager sets itself: a deep link must not pose as one of them.
const std::set<std::string>& ReservedOptions() {
  // Names are held without the leading "--", as they are compared with the bare deep link key.
  static const std::set<std::string> names = {
      "mode",          "subMode",          "btxWorkflowID", "btxInstallerWorkflowID",
      "skipVLDUpdate", "helperBridgeName", "appletID",      "appletVersion",
      "inputXmlPath",  "zdsPrelaunched",   "showwindow",    "dims"};
  return names;
}

// Accepts 1 to 64 ASCII characters, a letter first, then letters, digits or underscores. "lang_2"
// passes; "2lang", "a-b" and "a=b" do not, so the first "=" in the finished argument always ends
// the key.
bool IsUsableDeepLinkKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxDeepLinkKeyBytes) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(key[0])) return false;
  for (char c : key)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return ReservedOptions().count(key) == 0;
}

bool HasControlCharacter(const std::string& text) {
  for (char c : text) {
    // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and so below
    // 0x20. The cast keeps non-ASCII text from being taken for control characters.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

ApplicationContext* Context() { return ApplicationContext::instanceIfAny(); }

// Without a context or workflow manager the answer is STATE_NONE, so callers can compare states
// without null checks and the wait loop ends by itself.
int32_t CurrentState() {
  ApplicationContext* context = Context();
  if (context == nullptr || !context->workflowManager) return WorkflowState::STATE_NONE;
  return context->workflowManager->currentState();
}

// Gives an empty string when the base folder cannot be resolved, rather than a relative path made
// of the two components alone.
std::string FolderPath(uint32_t kind, const char* first, const char* second) {
  std::string path;
  if (!FileUtils::GetFolderPath(kind, path)) return std::string();
  FileUtils::AppendPathComponent(path, first);
  FileUtils::AppendPathComponent(path, second);
  return path;
}

quenta::Logger* Logger() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->getLogger() : nullptr;
}

}  // namespace

DesktopVLDManager::DesktopVLDManager(int32_t zdsRoundMs, int32_t appsUILoadedWaitMs,
                                     WorkflowIdSource workflowIds)
    : zdsRoundMs_(zdsRoundMs),
      appsUILoadedWaitMs_(appsUILoadedWaitMs),
      workflowIds_(std::move(workflowIds)) {}

// The wait thread runs on this object, so it has to end before the members it uses are destroyed.
DesktopVLDManager::~DesktopVLDManager() { shutDown(); }

std::string DesktopVLDManager::desktopServicePath() {
  return FolderPath(FolderKind::ZorvoDesktopCommon, "ZDS",
                    "Zorvo Desktop Service.app/Contents/MacOS/Zorvo Desktop Service");
}

std::string DesktopVLDManager::desktopAppPath() {
  return FolderPath(FolderKind::VelmoraUtilities, "ZVL", "Velmora.app/Contents/MacOS/Velmora");
}

bool DesktopVLDManager::isZDSLaunched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isZDSLaunched_;
}

std::string DesktopVLDManager::helperBridgeName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helperBridgeName_;
}

bool DesktopVLDManager::isProductInfoXMLArgumentAdded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isProductInfoXMLArgumentAdded_;
}

// Without a context only the mode is added. Otherwise the arguments describe this run, so that
// service and app share its workflow ids.
void DesktopVLDManager::getModeArguments(std::vector<std::string>& args) {
  ApplicationContext* context = Context();
  args.push_back("--mode=VLDI");
  if (context == nullptr) return;
  if (context->configXml.isInAppInstaller()) args.push_back("--subMode=singleApp");
  // An id given to this run wins; the source is asked only for a missing one. With neither, the
  // option is still passed, with nothing after the "=".
  auto id = [&](const std::string& given, int kind) {
    if (!given.empty()) return given;
    return workflowIds_ ? workflowIds_(kind) : std::string();
  };
  args.push_back("--btxWorkflowID=" + id(context->workflowId, 0));
  args.push_back("--btxInstallerWorkflowID=" + id(context->btxInstallerWorkflowID, 1));
  // The update is left on only for an update run whose product is not a suite app: isUpdate true
  // and isSuiteAppSapCode false give "--skipVLDUpdate=false"; the other three combinations give
  // "true".
  const bool skip = !context->isUpdate || context->configXml.isSuiteAppSapCode();
  args.push_back(std::string("--skipVLDUpdate=") + (skip ? "true" : "false"));
}

// Writes the product information file first and adds its arguments only once it exists. On failure
// args is left untouched, so callers can go on and start the program without them.
bool DesktopVLDManager::getProductXMLArguments(std::vector<std::string>& args, bool addSapCode) {
  ApplicationContext* context = Context();
  // Each file gets a fresh folder of its own: "/tmp" is shared, and a name there that someone
  // else made first must never be written through.
  std::string folder;
  std::string guid;
  bool written = false;
  std::string path;
  folder = productInfoBaseFolder();
  if (context != nullptr && !folder.empty() && StringUtils::CreateGUIDString(guid)) {
    FileUtils::AppendPathComponent(folder, guid);
    // Mode 0755 lets other users read the folder but not write to it. That matters when root
    // creates it and the program reading the file runs as the console user.
    if (FileUtils::CreateOwnFolder(folder, 0755)) {
      path = folder;
      FileUtils::AppendPathComponent(path, kProductInfoName);
      written = context->configXml.createProductXml(path, true, addSapCode);
      // rmdir removes the folder only while it is empty, so a partly written file would keep it in
      // place.
      if (!written) ::rmdir(folder.c_str());
    }
  }
  if (!written) {
    CoreLog(kTag, 50, "", "%s",
            "Inside getProductXMLArguments, arguments not added into ProductXML .");
    return false;
  }
  args.push_back("--appletID=Plindo_BL");
  args.push_back("--appletVersion=1.0");
  args.push_back("--inputXmlPath=" + path);
  CoreLog(kTag, 30, "", "%s", "Inside getProductXMLArguments, arguments added successfully.");
  std::lock_guard<std::mutex> lock(mutex_);
  isProductInfoXMLArgumentAdded_ = true;
  return true;
}

// Writes a file as the other overload does, but drops the arguments: what remains for the caller
// is the file and the flag read by isProductInfoXMLArgumentAdded.
void DesktopVLDManager::getProductXMLArguments() {
  std::vector<std::string> scratch;
  getProductXMLArguments(scratch, true);
}

// Turns deep link parameters into "--key=value" arguments. A refused entry is skipped on its own
// and the others still go through.
void DesktopVLDManager::getDeepLinkArguments(std::vector<std::string>& args) {
  ApplicationContext* context = Context();
  if (context == nullptr) return;
  std::vector<std::string> passed;
  for (const auto& entry : context->configXml.getDeepLinkParams()) {
    if (!IsUsableDeepLinkKey(entry.first)) {
      // A key with control characters is not printed, since a line break in it could forge or
      // split log lines.
      CoreLog(kTag, 40, "", "Skipping deep link parameter with refused key %s",
              HasControlCharacter(entry.first) ? "(unprintable)" : entry.first.c_str());
      continue;
    }
    std::string value;
    // A value that cannot be decoded is passed on as it came. The checks below run on the decoded
    // text, so "%0A" is refused as the byte 0x0A, and the 2048-byte limit counts decoded bytes.
    if (!URLDecode(entry.second.c_str(), value)) value = entry.second;
    if (HasControlCharacter(value) || value.size() > kMaxDeepLinkValueBytes) {
      CoreLog(kTag, 40, "", "Skipping deep link parameter %s: unusable value", entry.first.c_str());
      continue;
    }
    passed.push_back("--" + entry.first + "=" + value);
  }
  if (passed.empty()) return;
  CoreLog(kTag, 30, "", "Inside launchZDS. Adding %d deepLink params",
          static_cast<int>(passed.size()));
  args.insert(args.end(), passed.begin(), passed.end());
}

bool DesktopVLDManager::reinitInstallHelper(std::string& name) {
  std::string folder;
  std::string file;
  name.clear();
  if (!StringUtils::CreateGUIDString(folder) || !StringUtils::CreateGUIDString(file)) return false;
  // The first GUID names the private folder under /tmp and the second the channel inside it; the
  // clean-up below relies on this shape.
  name = folder + "/" + file;
  ApplicationContext* context = Context();
  InstallHelperInterface* helper = context != nullptr && context->workflowManager
                                       ? context->workflowManager->installHelper.get()
                                       : nullptr;
  if (helper == nullptr) return false;
  // The channel's private folder exists before the Install Helper learns its name. Its owners
  // are the desktop service and app, which run as the console user: a root process makes it as
  // that user.
  int32_t prepared = -1;
  if (geteuid() == 0) {
    LoginUserSwitcher asConsoleUser;
    if (asConsoleUser.Ok() && asConsoleUser.Switched())
      prepared = quenta::CommBridge::prepareChannelFolder(name);
  } else {
    prepared = quenta::CommBridge::prepareChannelFolder(name);
  }
  if (prepared != 0) return false;
  // If the Install Helper does not take the name, the new folder has no use and is removed again.
  if (helper->sendReinit(name)) return true;
  ::rmdir(("/tmp/" + folder).c_str());
  return false;
}

// An empty result makes getProductXMLArguments write no file at all.
std::string DesktopVLDManager::productInfoBaseFolder() {
  std::string folder;
  return FileUtils::GetFolderPath(FolderKind::Temp, folder) ? folder : std::string();
}

bool DesktopVLDManager::isTrustedProgram(const std::string& path) {
  return TrustedLocation::CheckAndLog(path, "Zorvo Desktop Service", kTag);
}

// Both branches refuse when launchUser is set and differs from the user the program would run as.
// A refusal also fills errorCode and exitStatus, because callers log them after a failed start.
bool DesktopVLDManager::startProgram(const std::string& path, const std::vector<std::string>& args,
                                     bool bringToFront, int64_t& errorCode, int64_t& exitStatus) {
  if (geteuid() == 0) {
    // A root process never starts the suite's programs as root: only as the console user.
    const std::optional<platform::UserInfo> console = platform::ConsoleUser();
    // A console uid of 0 counts as no console user: lowering rights to that account would still
    // start the program as root.
    if (!console || console->uid == 0 || (!launchUser.empty() && launchUser != console->name)) {
      CoreLog(kTag, 50, "", "No console user to start %s as; not starting it as root",
              path.c_str());
      errorCode = ProcessUtils::kLaunchErrorNoTask;
      exitStatus = 0;
      return false;
    }
    return ProcessUtils::LaunchProcessDeElevated(path, args, errorCode, false, exitStatus,
                                                 bringToFront, Logger(), true);
  }
  // A process without root rights cannot start programs as somebody else, so its own account must
  // be the wanted one. An empty launchUser accepts the current user.
  if (!launchUser.empty()) {
    const std::optional<platform::UserInfo> self = platform::LookupUserById(geteuid());
    if (!self || self->name != launchUser) {
      CoreLog(kTag, 50, "", "Cannot start %s as %s from another user", path.c_str(),
              launchUser.c_str());
      errorCode = ProcessUtils::kLaunchErrorNoTask;
      exitStatus = 0;
      return false;
    }
  }
  // Under the installer's settings here too: the settings packed beside an installed program
  // name the root of whoever built the package, not this run's.
  return ProcessUtils::LaunchProcess(path, args, errorCode, false, exitStatus, bringToFront, false,
                                     Logger(), true);
}

// Starts the service at most once per manager. The channel must be ready before the start because
// its name travels on the command line; failing to prepare it ends the launch, while missing
// product information or deep links do not.
bool DesktopVLDManager::launchZDS() {
  CoreLog(kTag, 30, "", "%s", "Inside launchZDS. Launching Zorvo Desktop Service");
  if (isZDSLaunched()) {
    CoreLog(kTag, 30, "", "%s", "Zorvo Desktop Service is already launched");
    return true;
  }
  const std::string path = desktopServicePath();
  std::vector<std::string> args;
  getModeArguments(args);

  std::string pipeName;
  if (!reinitInstallHelper(pipeName)) {
    CoreLog(kTag, 50, "", "%s", "launchZDS: Failed to reinit second Install Helper");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the start, so that if the start fails, launchZVL can hand the app this same
    // channel, which the Install Helper already knows.
    helperBridgeName_ = pipeName;
  }
  args.push_back("--helperBridgeName=" + pipeName);
  ApplicationContext* context = Context();
  // The result is ignored on purpose: the service is started with or without the product
  // information.
  getProductXMLArguments(args, context != nullptr && context->configXml.isInAppInstaller());
  getDeepLinkArguments(args);

  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  bool started = false;
  if (isTrustedProgram(path)) {
    started = startProgram(path, args, true, errorCode, exitStatus);
  } else {
    struct stat info;
    // Tells the two refusals apart for the log: a file that exists but was not accepted gives
    // kLaunchErrorNoTask, one that cannot be found gives kLaunchErrorMissing.
    errorCode = ::stat(path.c_str(), &info) == 0 ? ProcessUtils::kLaunchErrorNoTask
                                                 : ProcessUtils::kLaunchErrorMissing;
  }
  if (!started) {
    CoreLog(kTag, 50, "",
            "Launched Zorvo Desktop Service from path %s with errorcode %d and returncode %d",
            path.c_str(), static_cast<int>(errorCode), static_cast<int>(exitStatus));
    std::lock_guard<std::mutex> lock(mutex_);
    // The arguments never reached a running service, so the flag must not claim that they were
    // delivered.
    isProductInfoXMLArgumentAdded_ = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isZDSLaunched_ = true;
  }
  bool threadStarted = false;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // Start and join share threadMutex_, so shutDown cannot meet a half-started thread. If
    // shutDown came first, stopping_ is still set and the new thread returns in its first round.
    if (!threadStarted_) threadStarted_ = zdsWaitingThread_.Start(&zdsWaitingThreadProc, this);
    threadStarted = threadStarted_;
  }
  if (!threadStarted) {
    CoreLog(kTag, 40, "", "%s", "failed to create a new thread.");
    return false;
  }
  return true;
}

void DesktopVLDManager::zdsWaitingThreadProc(void* manager) {
  static_cast<DesktopVLDManager*>(manager)->waitLoop();
}

// Each pass is one round with a new event. The loop goes on only in the two states in which the
// service is expected to report; a set event begins a new round, and a timeout acts only during
// the asynchronous install.
void DesktopVLDManager::waitLoop() {
  while (true) {
    const int32_t state = CurrentState();
    if (state != WorkflowState::INSTALLING_ASYNC_PRODUCT && state != WorkflowState::LAUNCH_ZDS)
      return;
    QUENTA_Event_t* event = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked under the same lock that stores the event. shutDown therefore either finds the
      // event and sets it, or this check sees stopping_; a stop cannot slip between the two and
      // leave a full round to wait out.
      if (stopping_) return;
      event = CreateEvnt();
      zdsWaitEvent_ = event;
    }
    if (event == nullptr) return;
    const int32_t result = WaitforEvent(event, static_cast<uint64_t>(zdsRoundMs_));
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      zdsWaitEvent_ = nullptr;
      DestroyEvent(event);
      stopping = stopping_;
    }
    if (stopping) return;
    // A result of 1 means the round ran out. The state is read again because it may have changed
    // during the wait; in LAUNCH_ZDS a timeout just leads to another round.
    if (result == 1 && CurrentState() == WorkflowState::INSTALLING_ASYNC_PRODUCT) {
      CoreLog(kTag, 50, "", "%s", "inside zdsWaitingThreadProc, Async Progress waiting timeout.");
      ApplicationContext* context = Context();
      if (context != nullptr && context->workflowManager)
        context->workflowManager->setCurrentState(WorkflowState::INSTALL_PRODUCT);
    }
    if (result == 1) zdsRoundsRunOut_.fetch_add(1);
  }
}

// Ends the current round early, so the next one gets the full time again. With 120000 ms rounds, a
// reset after 100000 ms moves the timeout to about 220000 ms from the start.
void DesktopVLDManager::resetZDSTimer() {
  CoreLog(kTag, 30, "", "%s", "inside resetZDSTimer.");
  std::lock_guard<std::mutex> lock(mutex_);
  if (zdsWaitEvent_ == nullptr) return;
  SetEvnt(zdsWaitEvent_);
  CoreLog(kTag, 30, "", "%s", "inside resetZDSTimer, Timer Reset.");
}

bool DesktopVLDManager::startDesktopApp(const std::vector<std::string>& args, bool bringToFront) {
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  const std::string path = desktopAppPath();
  if (startProgram(path, args, bringToFront, errorCode, exitStatus)) return true;
  CoreLog(kTag, 50, "", "Launching Velmora from path %s failed with errorcode %d", path.c_str(),
          static_cast<int>(errorCode));
  return false;
}

// With waitForUILoadComplete the app is started twice: hidden, then visibly through the call at
// the end, whose result is the one returned. Without it there is a single start.
bool DesktopVLDManager::launchZVL(bool waitForUILoadComplete, bool reinitInstallHelper,
                                  bool launchInSilentMode, bool isNeedToSendProductInfoXMLPath) {
  CoreLog(kTag, 30, "",
          "Inside launchZVL. Launching Zorvo Velmora. waitForUILoadComplete(%d) "
          "reinitInstallHelper(%d) "
          "launchInSilentMode(%d) isNeedToSendProductInfoXMLPath(%d)",
          waitForUILoadComplete ? 1 : 0, reinitInstallHelper ? 1 : 0, launchInSilentMode ? 1 : 0,
          isNeedToSendProductInfoXMLPath ? 1 : 0);
  ApplicationContext* context = Context();
  std::vector<std::string> args;
  getModeArguments(args);
  if (waitForUILoadComplete || launchInSilentMode) {
    args.push_back("--showwindow=false");
  } else if (context != nullptr && context->viewMediator && context->uiBridge) {
    // The window dimensions are passed only for a visible start with a user interface present, so
    // the app can open where this window is.
    const std::string dims = context->uiBridge->getWindowDimsArgument();
    if (!dims.empty()) args.push_back(dims);
  }
  if (isNeedToSendProductInfoXMLPath) getProductXMLArguments(args, true);

  std::string storedName;
  bool serviceStarted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceStarted = isZDSLaunched_;
    storedName = helperBridgeName_;
  }
  if (serviceStarted) {
    // The service already has the deep links and the channel name.
    args.push_back("--zdsPrelaunched=true");
  } else {
    args.push_back("--zdsPrelaunched=false");
    getDeepLinkArguments(args);
    if (reinitInstallHelper) {
      // A name kept from an earlier launchZDS whose start failed is used again; a new channel is
      // made only when there is none.
      std::string name = storedName;
      // The parameter hides the method of the same name, hence the explicit this.
      if (name.empty() && !this->reinitInstallHelper(name))
        CoreLog(kTag, 50, "", "%s", "Failed to reinit second Install Helper");
      if (!name.empty()) args.push_back("--helperBridgeName=" + name);
    }
  }

  const bool started = startDesktopApp(args, !waitForUILoadComplete);
  if (!waitForUILoadComplete) return started;

  QUENTA_Event_t* event = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If another call is already waiting on the event, event stays null here and this call goes
    // straight to the visible start, leaving that wait undisturbed.
    if (appsUILoadedEvent_ == nullptr) appsUILoadedEvent_ = event = CreateEvnt();
  }
  if (event != nullptr) {
    // A timeout is only logged: an app that never reports its view still gets its visible start.
    if (WaitforEvent(event, static_cast<uint64_t>(appsUILoadedWaitMs_)) == 1)
      CoreLog(kTag, 30, "", "%s", "Timeout while waiting for Apps loaded message.");
    std::lock_guard<std::mutex> lock(mutex_);
    appsUILoadedEvent_ = nullptr;
    DestroyEvent(event);
  }
  // The visible start always follows: it brings the running app's window up.
  return launchZVL(false, false, false, false);
}

// Picks the start from the state. In LAUNCH_VLD an in-app install starts the app silently, and
// other runs do the hidden start and wait only if the service was launched. In other states the
// app is shown at once.
bool DesktopVLDManager::openVLD() {
  ApplicationContext* context = Context();
  const bool inApp = context != nullptr && context->configXml.isInAppInstaller();
  if (CurrentState() == WorkflowState::LAUNCH_VLD) {
    if (inApp) return launchZVL(false, true, true, true);
    return launchZVL(isZDSLaunched(), true, false, true);
  }
  return launchZVL(false, true, false, true);
}

// The message has two meanings. During a hidden start it only wakes the waiting launchZVL;
// otherwise the app has taken over and this installer ends, unless it is showing a product install
// error.
void DesktopVLDManager::onAppsUILoaded() {
  CoreLog(kTag, 30, "", "%s", "Apps loaded message recieved.");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (appsUILoadedEvent_ != nullptr) {
      CoreLog(kTag, 30, "", "%s", "Launch Velmora in visible mode");
      SetEvnt(appsUILoadedEvent_);
      return;
    }
  }
  if (CurrentState() == WorkflowState::PRODUCT_INSTALL_ERROR) return;
  CoreLog(kTag, 50, "", "%s", "Apps laoded msg received, Terminating VLD Installer");
  ApplicationContext* context = Context();
  if (context == nullptr || !context->workflowManager) return;
  // Set before the state change, so code reacting to TERMINATE_BTX already finds it true.
  context->workflowManager->desktopAppLaunched = true;
  context->workflowManager->setCurrentState(WorkflowState::TERMINATE_BTX);
  context->workflowManager->sendWorkflowStateToOtherProcess();
}

// May be called repeatedly: later calls find no started thread. stopping_ is never cleared, so the
// wait cannot be revived.
void DesktopVLDManager::shutDown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (zdsWaitEvent_ != nullptr) SetEvnt(zdsWaitEvent_);
  }
  // mutex_ has been released by now. The wait thread needs it to clean up its event, so holding it
  // during the join would deadlock.
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (threadStarted_) {
    zdsWaitingThread_.Stop(nullptr, false);
    threadStarted_ = false;
  }
}
