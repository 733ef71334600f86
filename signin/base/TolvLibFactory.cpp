/*
 * Keeps one factory per process, from which the library obtains its configuration, logger, cached
 * identifiers and components. The components come from an exchangeable set of builders; the
 * factory gathers what they need, such as hosts, credentials and device ids, and passes it on. The
 * state, the builders and the factory pointer live outside the instance, so ResetLibrary can swap
 * the instance while holders of the old one carry on. SetConfig has to come before workflow
 * contexts or commands are requested, since both are null without a configuration. Values cached
 * in the instance have mutexes of their own, separate from the one guarding the instance pointer.
 */
#include "signin/base/TolvLibFactory.h"

#include "signin/base/LibraryLog.h"
#include "signin/base/LogControl.h"
#include "signin/base/OSUtils.h"
#include "signin/identity/DeviceIdentifier.h"

namespace zorvo {
namespace tolv {
namespace internal {

const char kInitState[] = "INIT_STATE";
const char kWorkflowState[] = "WORKFLOW_STATE";
const char kShutdownState[] = "SHUTDOWN_STATE";

namespace {

// The state is an atomic so that handing out the logger never waits for the factory mutex
// while it holds a state lock.
enum StateValue : int { kNoState = 0, kInit = 1, kWorkflow = 2, kShutdown = 3 };
std::atomic<int> g_state{kNoState};
// Lets the move to shutdown happen once; ResetLibrary clears it for the next factory.
std::atomic<bool> g_shutdownMarked{false};
const char kLogFilePrefix[] = "TOLVClient_";

int StateFromName(const std::string& name) {
  if (name == kInitState) return kInit;
  if (name == kWorkflowState) return kWorkflow;
  if (name == kShutdownState) return kShutdown;
  return kNoState;
}

// Outlives every static destructor: logging may run from them.
struct BuildersHolder {
  std::mutex mutex;
  std::shared_ptr<LibraryComponentBuilders> builders = std::make_shared<LibraryComponentBuilders>();
  // Tells a set that was installed from the default one, which is why SetComponentBuildersIfUnset
  // can't just test builders for null: it is never null.
  bool installed = false;
};
BuildersHolder& Builders() {
  static BuildersHolder* holder = new BuildersHolder;
  return *holder;
}
// Returns a counted copy, so the set stays alive during a call even if another thread replaces it.
// The mutex is free again before any builder runs, so a builder may call back into the factory.
std::shared_ptr<LibraryComponentBuilders> CurrentBuilders() {
  std::lock_guard<std::mutex> lock(Builders().mutex);
  return Builders().builders;
}

}  // namespace

struct FactoryHolder {
  std::mutex mutex;
  std::shared_ptr<TolvLibFactory> instance;
};

namespace {
FactoryHolder& Factory() {
  static FactoryHolder* holder = new FactoryHolder;
  return *holder;
}
// Deletes the factory at process exit, which marks the library shut down.
struct FactoryExit {
  ~FactoryExit() {
    // Declared outside the block so that the factory is not destroyed while its mutex is held.
    std::shared_ptr<TolvLibFactory> instance;
    {
      std::lock_guard<std::mutex> lock(Factory().mutex);
      instance.swap(Factory().instance);
    }
    // Needed even after the swap: there may have been no factory, or someone may still hold it,
    // and then no destructor has marked the shutdown.
    TolvLibFactory::MarkShutdown();
  }
} g_factoryExit;
}  // namespace

// Without force, shutdown is final: SetConfig after MarkShutdown leaves SHUTDOWN_STATE in place. A
// name that is not one of the three maps to no state.
void SetLibraryState(const std::string& name, bool force) {
  const int wanted = StateFromName(name);
  if (force) {
    g_state.store(wanted);
    return;
  }
  int current = g_state.load();
  // A failed exchange reloads current, so a shutdown set by another thread in the meantime is seen
  // and ends the loop.
  while (current != kShutdown && !g_state.compare_exchange_weak(current, wanted)) {
  }
}

std::string TolvLibFactory::GetLibraryState() {
  switch (g_state.load()) {
    case kInit: return kInitState;
    case kWorkflow: return kWorkflowState;
    case kShutdown: return kShutdownState;
    default: return std::string();
  }
}

void TolvLibFactory::MarkShutdown() {
  bool expected = false;
  // Of several callers one wins the exchange and changes the state; the others do nothing.
  if (g_shutdownMarked.compare_exchange_strong(expected, true))
    SetLibraryState(kShutdownState, false);
}

// Creates the factory on first use and again after a reset. The constructor runs under the factory
// mutex, so nothing it calls may come back to GetInstance, as this mutex can't be locked twice by
// one thread.
std::shared_ptr<TolvLibFactory> TolvLibFactory::GetInstance() {
  std::lock_guard<std::mutex> lock(Factory().mutex);
  if (!Factory().instance) Factory().instance.reset(new TolvLibFactory());
  return Factory().instance;
}

// Reads the preference up front, so later calls return the cached answer.
TolvLibFactory::TolvLibFactory() { IsSyncAuthEnabled(); }

TolvLibFactory::~TolvLibFactory() {
  // ResetLibrary clears live_ on the instance it replaces. That instance may die much later, when
  // its last holder lets go, and must not mark its successor's library as shut down.
  if (live_) MarkShutdown();
}

// Returns null after shutdown and when building the logger throws, so callers must check. The
// logger is shared: part1 and part2 count only in the call that builds it, while the tag is set on
// each call.
std::shared_ptr<Logger> TolvLibFactory::GetLogger(const std::string& tag,
                                                  const std::string& part1,
                                                  const std::string& part2) {
  // Tested before GetInstance, which would otherwise create a new factory while the process is
  // exiting.
  if (g_state.load() == kShutdown) return nullptr;
  try {
    std::shared_ptr<TolvLibFactory> factory = GetInstance();
    std::shared_ptr<Logger> logger = factory->CreateLogger(part1, part2);
    if (logger) logger->SetTag(tag.c_str());
    return logger;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<Logger> TolvLibFactory::CreateLogger(const std::string& part1,
                                                     const std::string& part2) {
  std::lock_guard<std::mutex> lock(loggerMutex_);
  if (logger_) return logger_;
  // Lines the control-file reader wants to write now wait until the logger exists.
  const bool wasBuilding = SetBuildingLogger(true);
  std::shared_ptr<Logger> logger;
  try {
    std::unique_ptr<LogTargetDefault> target(new LogTargetDefault("TOLV"));
    target->ApplyLogControl(kLogInfo, part1);
    const std::string names = part1 + part2;
    // Parts "A" and "B" give "TOLVClient_AB.log"; two empty parts give "TOLVClient_default.log".
    target->SetLogFile(kLogFilePrefix + (names.empty() ? std::string("default") : names) + ".log",
                       "");
    logger = std::make_shared<Logger>("TOLV");
    LogTargetBase* raw = target.get();
    // Ownership passes to the logger only if it accepts the target; otherwise the unique_ptr frees
    // it.
    if (logger->AddTarget(raw)) target.release();
    logger->SetSessionId(internal::GetSessionId().c_str());
    logger->SetModule("TOLV");
    logger->SetComponent("tolv-lib");
  } catch (...) {
    // Restores the flag and discards the waiting lines before rethrowing. As logger_ is still
    // empty, the next call builds again.
    SetBuildingLogger(wasBuilding);
    TakeDeferredLogLines();
    throw;
  }
  SetBuildingLogger(wasBuilding);
  for (const DeferredLogLine& line : TakeDeferredLogLines()) {
    logger->SetTag(line.tag.c_str());
    // The message goes in as an argument to "%s", so a percent sign in it is not taken as a
    // format.
    logger->Log(line.level, line.errorId.c_str(), "", "%s", line.message.c_str());
  }
  logger_ = logger;
  return logger_;
}

// Replaces the factory by an empty slot and clears the process-wide caches; the next GetInstance
// builds a fresh one. Returns false when there is no factory to reset.
bool TolvLibFactory::ResetLibrary() {
  std::shared_ptr<LibraryComponentBuilders> builders = CurrentBuilders();
  {
    std::lock_guard<std::mutex> lock(Factory().mutex);
    if (!Factory().instance) return false;
  }
  // The process-wide stores are cleared before the factory lock is taken: their code may log,
  // and logging may wait for the factory.
  if (std::unique_ptr<IKavixConnector> connector = builders->CreateKavixConnector(nullptr))
    connector->ClearCaches();
  builders->ResetTolvuCommands();
  if (IInMemoryStorage* storage = builders->GetInMemoryStorage()) storage->Reset();
  // Lives outside the locked block, so if this is the last reference the old factory is destroyed
  // after the mutex is released.
  std::shared_ptr<TolvLibFactory> old;
  {
    std::lock_guard<std::mutex> lock(Factory().mutex);
    // Checked again because the lock was free during the clearing and another reset may have
    // finished first.
    if (!Factory().instance) return false;
    Factory().instance->live_ = false;
    old.swap(Factory().instance);
    ClearSessionId();
    builders->ClearProxyCredentialsCache();
    ResetDeviceIdentifierCache();
    // Forced, since the state may be shutdown, which an ordinary change can't leave.
    SetLibraryState(kWorkflowState, true);
    g_shutdownMarked = false;
  }
  return true;
}

void TolvLibFactory::StartIngest(int mode) { CurrentBuilders()->StartIngest(mode); }
void TolvLibFactory::StopIngest() { CurrentBuilders()->StopIngest(); }
void TolvLibFactory::UpdateIngestUserFromProfile(const GetTolvProfileResult* profile) {
  CurrentBuilders()->UpdateIngestUserFromProfile(profile);
}

void TolvLibFactory::SetComponentBuilders(std::shared_ptr<LibraryComponentBuilders> builders) {
  std::lock_guard<std::mutex> lock(Builders().mutex);
  // Passing null brings the default builders back and counts as not installed, so
  // SetComponentBuildersIfUnset can succeed afterwards.
  Builders().installed = builders != nullptr;
  Builders().builders = builders ? builders : std::make_shared<LibraryComponentBuilders>();
}

bool TolvLibFactory::SetComponentBuildersIfUnset(
    std::shared_ptr<LibraryComponentBuilders> builders) {
  std::lock_guard<std::mutex> lock(Builders().mutex);
  // Test and assignment share one lock, so of two racing callers only the first installs its set.
  if (Builders().installed || !builders) return false;
  Builders().installed = true;
  Builders().builders = std::move(builders);
  return true;
}

void TolvLibFactory::SetConfig(std::unique_ptr<TolvLibConfig> config) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    // Swaps the pointer and leaves the old object alone: whoever got it from GetConfig can keep
    // reading it.
    config_ = std::shared_ptr<const TolvLibConfig>(std::move(config));
  }
  SetLibraryState(kInitState, false);
}

void TolvLibFactory::SetAppRuntimeConfig(std::unique_ptr<TolvAppRuntimeConfig> config) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    runtimeConfig_ = std::shared_ptr<const TolvAppRuntimeConfig>(std::move(config));
  }
  // A later SetConfig moves the state back to INIT_STATE.
  SetLibraryState(kWorkflowState, false);
}

std::shared_ptr<const TolvLibConfig> TolvLibFactory::GetConfig() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_;
}

std::shared_ptr<const TolvAppRuntimeConfig> TolvLibFactory::GetAppRuntimeConfig() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return runtimeConfig_;
}

// The qualifier picks the free function; without it the method would call itself.
std::string TolvLibFactory::GetSessionId() { return internal::GetSessionId(); }

bool TolvLibFactory::IsVdiMode() {
  std::lock_guard<std::mutex> lock(vdiMutex_);
  if (vdiUnread_) {
    bool flag = false;
    // A failed query leaves vdiUnread_ set, so false is not cached by mistake and the next call
    // asks again.
    if (OSUtils::IsVdiEnvironment(flag) == 0) {
      vdiMode_ = flag;
      vdiUnread_ = false;
    }
  }
  return vdiMode_;
}

bool TolvLibFactory::IsSyncAuthEnabled() {
  std::lock_guard<std::mutex> lock(syncAuthMutex_);
  if (syncAuthUnread_) {
    bool flag = false;
    if (OSUtils::ReadPreferenceBool(flag) == 0) syncAuth_ = flag;
    // Set even when the read failed, unlike in IsVdiMode: the preference is tried once per
    // factory.
    syncAuthUnread_ = false;
  }
  return syncAuth_;
}

std::string TolvLibFactory::GetMachineName() {
  std::lock_guard<std::mutex> lock(machineNameMutex_);
  if (machineName_.empty()) {
    try {
      std::string name;
      if (OSUtils::GetHostName(name) == 0) machineName_ = name;
    } catch (...) {
      // Used only when the lookup throws, and then kept because the name is no longer empty. A
      // plain error status leaves it empty, to be tried again.
      machineName_ = "unknown-machine";
    }
  }
  return machineName_;
}

std::string TolvLibFactory::GetConsoleUserDeviceId() {
  std::lock_guard<std::mutex> lock(consoleUserMutex_);
  if (consoleUserDeviceId_.empty()) {
    std::string digest;
    // The first digest found is kept; after a failure the result is empty and the next call tries
    // again.
    if (GetConsoleUserDeviceDigest(digest) == 0) consoleUserDeviceId_ = digest;
  }
  return consoleUserDeviceId_;
}

std::string TolvLibFactory::GetDeviceId() {
  std::string value;
  // Asked on each call, before the lock is taken. deviceId_ holds the last good answer, which is
  // returned when this one fails.
  const int status = GetDeviceIdentifier(DeviceIdentifierKind::Device, value);
  std::lock_guard<std::mutex> lock(deviceIdMutex_);
  if (status == 0) deviceId_ = value;
  return deviceId_;
}

// Prefers the identifier of the stored principal, then the one remembered from earlier calls, then
// a new UUID. With no principal, the first call creates a UUID and later calls repeat it; once a
// principal has an identifier, that one takes its place. The mutex is held throughout, so the
// principal manager must not call back into this method.
std::string TolvLibFactory::GetIdentifierForKavixInteraction(bool skipPrincipal) {
  static const char kName[] = "GetIdentifierForKavixInteraction";
  std::lock_guard<std::mutex> lock(identityMutex_);
  if (!skipPrincipal) {
    if (std::unique_ptr<IUserPrincipalMgr> manager = CreateUserPrincipalManager()) {
      int32_t status = -1;
      std::unique_ptr<IUserPrincipalEntity> principal = manager->GetPrincipal(status);
      if (status == 0 && principal) {
        identityDeviceId_ = principal->GetIdentifierForKavixInteraction();
        // The identifier is a secret of the stored sign-in: only whether there is one.
        LibraryLog("TolvLibFactory", kLogDebug, "", "%s: Device token identifier is %s", kName,
                   identityDeviceId_.empty() ? "absent" : "present");
      }
    }
  }
  if (identityDeviceId_.empty()) {
    std::string uuid;
    if (OSUtils::CreateUuidString(uuid) == 0) {
      identityDeviceId_ = uuid;
      LibraryLog("TolvLibFactory", kLogDebug, "",
                 "%s: Genereated device token identifier of %zu characters", kName,
                 identityDeviceId_.size());
    } else {
      // The result is then empty, and the next call makes another attempt.
      LibraryLog("TolvLibFactory", kLogFatal, "", "Failed to generate the uuid");
    }
  }
  return identityDeviceId_;
}

std::shared_ptr<ITolvuCommands> TolvLibFactory::GetTolvuCommands() {
  std::shared_ptr<const TolvLibConfig> config = GetConfig();
  if (!config) return nullptr;
  // Id and version are joined into one string: "app" and "1.2" become "app1.2".
  return CurrentBuilders()->GetTolvuCommands(config->GetAppId() + config->GetAppVersion());
}

IInMemoryStorage* TolvLibFactory::GetInMemoryStorage() {
  return CurrentBuilders()->GetInMemoryStorage();
}

std::unique_ptr<IStorageManager> TolvLibFactory::CreateStorageManager(int storageKind) {
  return CurrentBuilders()->CreateStorageManager(IsVdiMode(), storageKind);
}

// Makes a new object on each call from the environment number, or a default one before SetConfig.
std::unique_ptr<ZorvoEndpointConfig> TolvLibFactory::CreateEndpointConfig() {
  std::shared_ptr<const TolvLibConfig> config = GetConfig();
  if (!config) return std::unique_ptr<ZorvoEndpointConfig>(new ZorvoEndpointConfig());
  return std::unique_ptr<ZorvoEndpointConfig>(new ZorvoEndpointConfig(config->GetEnvironment()));
}

std::unique_ptr<IUserPrincipalDao> TolvLibFactory::CreateUserPrincipalDao() {
  return CurrentBuilders()->CreateUserPrincipalDao();
}

std::unique_ptr<IUserProfileDao> TolvLibFactory::CreateUserProfileDao() {
  return CurrentBuilders()->CreateUserProfileDao();
}

std::unique_ptr<IUserPrincipalMgr> TolvLibFactory::CreateUserPrincipalManager() {
  return CurrentBuilders()->CreateUserPrincipalManager();
}

std::unique_ptr<IKavixConnector> TolvLibFactory::CreateKavixConnector(
    const std::string& scope, const std::string& clientId, const std::string& clientSecret) {
  std::shared_ptr<const TolvLibConfig> config = GetConfig();
  if (!config) return CurrentBuilders()->CreateKavixConnector(nullptr);
  KavixConnectorSettings settings;
  // Each empty argument falls back separately: a given scope with an empty client id is combined
  // with the configured id. The host comes from the configuration in every case.
  settings.clientId = clientId.empty() ? config->GetClientId() : clientId;
  settings.clientSecret = clientSecret.empty() ? config->GetClientSecret() : clientSecret;
  settings.scope = scope.empty() ? config->GetScope() : scope;
  settings.kavixHost = config->GetKavixHost();
  // The settings are a local object, so a builder must copy whatever the connector keeps after
  // this call.
  return CurrentBuilders()->CreateKavixConnector(&settings);
}

std::unique_ptr<IQarnWebAPIConnector> TolvLibFactory::CreateQarnWebAPIConnector() {
  std::shared_ptr<const TolvLibConfig> config = GetConfig();
  if (!config) return CurrentBuilders()->CreateQarnWebAPIConnector(nullptr);
  const std::string host = config->GetWorkflowServiceHost();
  return CurrentBuilders()->CreateQarnWebAPIConnector(&host);
}

std::unique_ptr<INUWorkflowContext> TolvLibFactory::CreateWorkflowContext() {
  // The shared pointer keeps this configuration alive to the end, so one context doesn't mix two
  // of them if SetConfig runs meanwhile.
  std::shared_ptr<const TolvLibConfig> config = GetConfig();
  if (!config) return nullptr;
  std::shared_ptr<const TolvAppRuntimeConfig> runtime = GetAppRuntimeConfig();
  const std::string authorizeUrl =
      CreateEndpointConfig()->GetKavixHost() + CreateEndpointConfig()->GetKavixAuthorizePath();
  // The values carry no names, so the builder can tell them apart by position alone; a change of
  // order has to be made on both sides. Without a runtime configuration the three locale entries,
  // indexes 4 to 6, are empty strings and still hold their places.
  const std::vector<std::string> texts = {
      config->GetAppId(),
      config->GetAppVersion(),
      config->GetRuntimeMode(),
      config->GetLibraryVersion(),
      runtime ? runtime->appLocale : std::string(),
      runtime ? runtime->appNameForLocale : std::string(),
      runtime ? runtime->appVersionForLocale : std::string(),
      config->GetOSName(),
      config->GetOSVersion(),
      GetDeviceId(),
      GetConsoleUserDeviceId(),
      GetMachineName(),
      config->GetClientId(),
      authorizeUrl,
      config->GetScope(),
      config->GetRedirectUrl(),
      GetLibraryState(),
      config->GetAppProfileScope(),
  };
  return CurrentBuilders()->CreateWorkflowContext(texts);
}

std::unique_ptr<INUWorkflowMgr> TolvLibFactory::CreateNUWorkflowMgr() {
  std::unique_ptr<INUWorkflowContext> context = CreateWorkflowContext();
  // Without a configuration there is no context, and so no manager. Otherwise ownership of the
  // context passes to the builder.
  if (!context) return nullptr;
  return CurrentBuilders()->CreateNUWorkflowMgr(std::move(context));
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
