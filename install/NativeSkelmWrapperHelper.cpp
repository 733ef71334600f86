/*
 * Loads the messaging library at run time, looks up three of its functions and carries named text
 * messages between it and the installer's managers. Sends are dropped until initialize() has
 * succeeded, and once shutDown() has finished the object cannot be initialized again. A shared
 * mutex lets sends overlap, while setup and the final teardown hold it alone. Incoming messages
 * arrive at a static callback, which finds the managers through the application context.
 */
#include "NativeSkelmWrapperHelper.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <utility>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "FolderKinds.h"
#include "TrustedLocation.h"

namespace {

const char kTag[] = "SkelmWrapperHelper";
const char kLibraryName[] = "SkelmWrapper.dylib";
const char kClientName[] = "VLDI";
const char kTarget[] = "ZDCS";

const char kDeploymentEvent[] = "skelm.SuiteMessage.any.zvlc.app.ProductDeploymentEvent";
const char kAppsUILoaded[] = "skelm.SuiteMessage.any.zvlc.app.AppsUILoaded";
const char kRegistrationAck[] = "skelm.SuiteMessage.zvlc.apps.registrationAck";
const char kStatus[] = "skelm.SuiteMessage.zvlc.apps.status";

// These tell processPlindoBLMsg which message came in: 0 is passed with an empty text, 1 with the
// message's data.
constexpr int32_t kRegistrationAckType = 0;
constexpr int32_t kStatusType = 1;

}  // namespace

NativeSkelmWrapperHelper::NativeSkelmWrapperHelper(std::string libraryPath)
    : libraryPath_(libraryPath.empty() ? DefaultLibraryPath() : std::move(libraryPath)) {}

NativeSkelmWrapperHelper::~NativeSkelmWrapperHelper() { shutDown(); }

// A common folder "/X" gives "/X/KTQ/SkelmWrapper.dylib". An empty result means the folder lookup
// failed.
std::string NativeSkelmWrapperHelper::DefaultLibraryPath() {
  std::string folder;
  if (!FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, folder)) return "";
  return folder + "/KTQ/" + kLibraryName;
}

bool NativeSkelmWrapperHelper::initialize() {
  CoreLog(kTag, 20, "", "%s", "initialize SkelmWrapper");
  // Held exclusively to the end, so no send can see function pointers that are only partly filled
  // in.
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (isInitialized) {
    CoreLog(kTag, 20, "", "%s", "Already initialized. return");
    return true;
  }
  if (isShutDown_) {
    CoreLog(kTag, 40, "", "%s", "Messaging already shut down; not initializing");
    return false;
  }
  // A retry after a failed lookup or start finds the library still loaded and goes straight to the
  // symbols.
  if (!IsLoaded()) {
    // The library runs inside the installer, often as root: only a copy that only root can
    // change and that carries the publisher's signature is loaded.
    if (!TrustedLocation::CheckAndLog(libraryPath_, "Messaging library", kTag)) {
      CoreLog(kTag, 40, "", "Could not load library %s : Error : %s", kLibraryName,
              "not found or not trusted");
      return false;
    }
    if (!Load(libraryPath_)) {
      // dlerror clears its text when read, so the one result is kept for both the test and the
      // log.
      if (const char* error = dlerror())
        CoreLog(kTag, 40, "", "Could not load library %s : Error : %s", kLibraryName, error);
      return false;
    }
  }
  initializeSkelmFn = reinterpret_cast<SkelmInitializeFn>(GetSymbol(SKELM_INITIALIZE_NAME));
  if (initializeSkelmFn == nullptr) {
    CoreLog(kTag, 50, "", "Could not get handle to %s lib function initializeSkelm() !",
            kLibraryName);
    return false;
  }
  // Looked up before the library is started, so a started library can always be closed.
  closeSkelmFn = reinterpret_cast<SkelmCloseFn>(GetSymbol(SKELM_CLOSE_NAME));
  if (closeSkelmFn == nullptr) {
    CoreLog(kTag, 50, "", "Could not get handle to %s lib function closeSkelm() !", kLibraryName);
    return false;
  }
  sendMessageFn = reinterpret_cast<SkelmSendFn>(GetSymbol(SKELM_SEND_NAME));
  if (sendMessageFn == nullptr) {
    CoreLog(kTag, 50, "", "Could not get handle to %s lib function sendMessage() !", kLibraryName);
    return false;
  }
  if (initializeSkelmFn(&ApplicationContext::logCallback, kClientName, &onMessageReceived) != 0) {
    CoreLog(kTag, 50, "", "%s lib function initializeSkelm() returned error!", kLibraryName);
    return false;
  }
  isInitialized = true;
  return true;
}

void NativeSkelmWrapperHelper::sendMessage(const std::string& name, const std::string& data) {
  // Held until the library call returns: shutDown() cannot unload the code while a send is inside
  // it.
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (!isInitialized || sendMessageFn == nullptr) {
    CoreLog(kTag, 40, "", "Messaging not initialized; dropping %s", name.c_str());
    return;
  }
  auto message = std::make_unique<SkelmMessage>();
  // The message only borrows the caller's strings and is itself freed when this method returns.
  message->name = name.c_str();
  message->data = data.c_str();  // "" for an empty payload, never null
  message->target = kTarget;
  message->extra = "";
  message->flag = 0;
  CoreLog(kTag, 30, "", "sending Msg to PlindoBL %s", name.c_str());
  sendMessageFn(message.get());
}

void NativeSkelmWrapperHelper::shutDown() {
  SkelmCloseFn close = nullptr;
  {
    // The flag is set under the lock, so a second call, such as the destructor's, returns at once.
    // The pointer is copied because the close runs after the lock is released.
    std::unique_lock<std::shared_mutex> guard(lock_);
    if (isShutDown_) return;
    isShutDown_ = true;
    close = closeSkelmFn;
  }
  // Without the lock: the delivery thread that the close waits for may be sending.
  if (close != nullptr) close();
  // Waits for sends still in progress. Until this point isInitialized stays true, so sends made
  // during the close still go to the library.
  std::unique_lock<std::shared_mutex> guard(lock_);
  isInitialized = false;
  initializeSkelmFn = nullptr;
  closeSkelmFn = nullptr;
  sendMessageFn = nullptr;
  if (IsLoaded()) Unload();
}

// Null fields become empty strings. A message whose name matches none of the four below is logged
// and otherwise ignored, as is one whose manager does not exist.
void NativeSkelmWrapperHelper::onMessageReceived(SkelmMessage* message) {
  if (message == nullptr) return;
  const std::string name = message->name != nullptr ? message->name : "";
  const std::string data = message->data != nullptr ? message->data : "";
  CoreLog(kTag, 10, "", "Msg received: %s  !", name.c_str());
  CoreLog(kTag, 10, "", "Msg data: %s  !", data.c_str());
  // Never made from here: a message cannot bring a context back.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr) return;
  if (name == kDeploymentEvent) {
    if (context->asyncProductInstallManager)
      context->asyncProductInstallManager->processDeploymentEvent(data);
  } else if (name == kAppsUILoaded) {
    if (context->vldManager) context->vldManager->onAppsUILoaded();
  } else if (name == kRegistrationAck) {
    if (context->productInstallManager)
      context->productInstallManager->processPlindoBLMsg(kRegistrationAckType, "");
  } else if (name == kStatus) {
    if (context->productInstallManager)
      context->productInstallManager->processPlindoBLMsg(kStatusType, data);
  }
}
