#include "ApplicationContext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "FileOperations.h"
#include "FolderKinds.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "LogTargetDefault.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "OSInfo.h"
#include "PathUtils.h"
#include "StringUtils.h"

const char kInstallerVersion[] = "2.8.0.27";

namespace {

const char kTag[] = "ApplicationContext";
const char kLoggerName[] = "YRTB_Logs";

std::atomic<ApplicationContext*> g_context{nullptr};

std::mutex& SetupLock() {
  static std::mutex lock;
  return lock;
}

ApplicationContext::Setup& PendingSetup() {
  static ApplicationContext::Setup setup;
  return setup;
}


}  // namespace

void ApplicationContext::configure(Setup setup) {
  std::lock_guard<std::mutex> lock(SetupLock());
  PendingSetup() = std::move(setup);
}

ApplicationContext* ApplicationContext::getInstance() {
  if (ApplicationContext* context = g_context.load()) return context;
  Setup setup;
  {
    std::lock_guard<std::mutex> lock(SetupLock());
    setup = std::move(PendingSetup());
    PendingSetup() = Setup();
  }
  // main makes the context before any other thread exists; the constructor's own log calls
  // find no instance yet and go through the logger directly.
  auto* context = new ApplicationContext(std::move(setup));
  g_context.store(context);
  return context;
}

ApplicationContext* ApplicationContext::instanceIfAny() { return g_context.load(); }

void ApplicationContext::destroyInstance() {
  ApplicationContext* context = g_context.load();
  if (context == nullptr) return;
  context->isShuttingDown = true;
  delete context;
  g_context.store(nullptr);
}

ApplicationContext::ApplicationContext(Setup setup)
    : factory_(setup.factory ? std::move(setup.factory)
                             : std::make_unique<DefaultManagerFactory>()) {
  bundlePath_ = setup.bundlePath;
  if (bundlePath_.empty()) FileUtils::GetProgramPath(bundlePath_);
  temporaryFolderName_ = std::move(setup.temporaryFolderName);
  isAdmin = setup.isAdmin.has_value() ? *setup.isAdmin : geteuid() == 0;

  ConfigXml::RunFacts facts;
  facts.isSilentMode = [this] { return isSilentMode(); };
  facts.isStubMode = [this] { return isStubMode.load(); };
  facts.isArm64 = [this] { return osArchitecture == quenta::kOSArchArm64; };
  facts.isX64 = [this] { return osArchitecture == quenta::kOSArchX64; };
  configXml.setRunFacts(facts);

  initLogging();
  initPlatform();

  // The analytics wrappers are made on first use, by this context's factory.
  ManagerFactory* factory = factory_.get();
  QTRWrapper::setCreator([factory] { return factory->createQTRWrapper(); });
  IngestWrapper::setCreator([factory] { return factory->createIngestWrapper(); });
  // Made when web sign-in first needs it, after the configuration has been read.
  WebSSOHelper::setCreator([this, factory] {
    std::unique_ptr<WebSSOHelper> helper = factory->createWebSSOHelper();
    if (helper) helper->browser = quenta::ToLowerCopy(configXml.getBrowser());
    return helper;
  });

  userProfile = factory_->createUserProfile();
  messageGateway = factory_->createMessageGateway(*this);
  workflowManager = factory_->createWorkflowManager(*this);
  surveyManager = factory_->createSurveyManager();
  compatibilityCheck = factory_->createCompatibilityCheck();
  productsData = factory_->createProductsData();
  featuresData = factory_->createFeaturesData();
  asyncProductInstallManager = factory_->createAsyncProductInstallManager();
  skelmWrapperHelper = factory_->createSkelmWrapperHelper();
  vldManager = factory_->createVLDManager();
  uiBridge = factory_->createUIBridge();
}

ApplicationContext::~ApplicationContext() {
  isShuttingDown = true;
  // Cancelled before anything below waits: the workflow thread may be waiting for the catalogue
  // from a service that never answers.
  if (productsData) productsData->cancel();
  // The channel's listener calls the managers below: it ends before any of them goes.
  if (messageGateway) messageGateway->shutDown();
  // The messaging library delivers into the managers below from its own thread: it closes
  // first, then the desktop-service wait ends, before any manager goes.
  if (skelmWrapperHelper) skelmWrapperHelper->shutDown();
  if (vldManager) vldManager->shutDown();
  // The product-install wait threads report through the workflow and the view mediator.
  if (productInstallManager) productInstallManager->shutDown();
  // The threads that use the other managers end before any of those goes: first the
  // workflow's, which may be in the middle of a step (and may start the channel), then the
  // second-installer channel's.
  if (workflowManager) workflowManager->stopWorkflowThreads();
  otherInstallerHandler.reset();
  // A pending request for administrator rights still uses the gateway, the workflow and the
  // analytics wrappers.
  if (viewMediator) viewMediator->waitForElevationRequest();
  // So do the mediator's sign-in follow-ups (a code exchange, a restart of the sign-in).
  if (viewMediator) viewMediator->stopBackgroundWork();
  // A log collection reports through the workflow, the view mediator and the analytics
  // wrappers; no new one starts once the workflow's threads and the gateway have ended.
  if (hrvWorkflowHandler) hrvWorkflowHandler->shutDown();

  // The two services drain side by side, so their bound is one drain's, not the sum.
  std::thread eventTracking;
  try {
    eventTracking = std::thread([] { QTRWrapper::destroyInstance(); });
  } catch (const std::system_error&) {
    QTRWrapper::destroyInstance();
  }
  IngestWrapper::destroyInstance();
  if (eventTracking.joinable()) eventTracking.join();
  QTRWrapper::setCreator(nullptr);
  IngestWrapper::setCreator(nullptr);
  WebSSOHelper::destroyInstance();
  WebSSOHelper::setCreator(nullptr);

  hrvWorkflowHandler.reset();
  productsData.reset();
  vldManager.reset();
  asyncProductInstallManager.reset();
  messagingClientConfig.reset();
  viewMediator.reset();
  uiBridge.reset();
  onboardingCarouselManager.reset();
  productInstallManager.reset();
  surveyManager.reset();
  compatibilityCheck.reset();
  featuresData.reset();
  skelmWrapperHelper.reset();
  otherInstallerHandler.reset();
  workflowManager.reset();
  // The Install Helper's channel folder of this run, when no handshake used it: empty, so rmdir
  // takes it and nothing else.
  if (installHelperFolderPrepared) {
    const std::string folder = installHelperPipeName.substr(0, installHelperPipeName.find('/'));
    if (!folder.empty() && rmdir(("/tmp/" + folder).c_str()) != 0 && errno != ENOENT)
      CoreLog(kTag, 40, "", "Could not remove the channel folder %s", folder.c_str());
  }
  messageGateway.reset();
  userProfile.reset();

  if (tempLocationCreated &&
      !FileUtils::DeleteDirectoryAtPath(tempLocation, true, false, nullptr, false, true)) {
    CoreLog(kTag, 50, "", "%s", "Failed to delete directory in temp.");
  }

  if (logger) {
    logger->Log(30, "", "",
                "*********************** Workflow end. Version: %s **************************",
                kInstallerVersion);
  }
  // Later log calls find no logger and are dropped.
  quenta::SetModuleLogCallback(nullptr, nullptr);
  quenta::SetProgramLogger(nullptr);
  if (logTarget) quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), logTarget.get());
  logTarget.reset();
  logger.reset();
}

void ApplicationContext::initLogging() {
  // The file target makes Velmora/ZVL in the console user's logs folder, owned by that user.
  logTarget = std::make_unique<quenta::LogTargetDefault>(kLoggerName);
  logTarget->SetLogFile("YRT.log", nullptr);
  logTarget->SetLogLevel(30);
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), logTarget.get());

  logger = std::make_unique<quenta::Logger>(kLoggerName, "", isAdmin ? "Admin" : "Setup", "Setup",
                                            kTag);
  quenta::SetProgramLogger(logger.get());
  quenta::SetModuleLogCallback(&ApplicationContext::logCallback, nullptr);

  logger->Log(30, "", "",
              "*********************** Workflow start. Version: %s **************************",
              kInstallerVersion);

  // Made for the console user (mode 0755) when missing; an existing folder is left alone.
  for (uint32_t kind : {FolderKind::UserZorvoAppSupport, FolderKind::UserQuentaFolder}) {
    std::string folder;
    if (FileUtils::GetFolderPath(kind, folder) && FileUtils::PathExists(folder)) continue;
    FileUtils::CreateFolderOfKind(kind, folder, true);
  }
}

void ApplicationContext::initPlatform() {
  int32_t architecture = quenta::kOSArchX64;
  quenta::GetCurrentOSArchitecture(architecture);
  osArchitecture = static_cast<uint32_t>(architecture);
  platform = architecture == quenta::kOSArchArm64 ? "macarm64" : "mac";
}

int64_t ApplicationContext::logCallback(uint64_t level, const char* module, const char* tag,
                                        const char* text1, const char* text2, const char* format,
                                        ...) {
  // The program logger is set and cleared with the context's logger; without it nothing is
  // written.
  va_list args;
  va_start(args, format);
  quenta::ProgramLogCallbackV(level, module, tag, text1, text2, format, args);
  va_end(args);
  return 0;
}

bool ApplicationContext::initialize(int argc, char** argv) {
  CoreLog(kTag, 20, "", "%s", "Initializing the application");

  if (!isChild) userProfile->setEnvironment(configXml.getEnvironment());

  if (!isChild && !isSilentMode()) {
    viewMediator = factory_->createViewMediatorUI(argc, argv);
    viewMediator->loadTranslations(locale);
  } else {
    viewMediator = factory_->createViewMediatorSilent();
  }

  productInstallManager = factory_->createProductInstallManager();
  if (configXml.isInAppInstaller())
    onboardingCarouselManager = factory_->createOnboardingCarouselManager();

  if (isChild) {
    if (!messageGateway->InitMessageGateway(commandLineArgs.GetArguments())) {
      CoreLog(kTag, 50, "InitError", "%s", "Failed to initialize message gateway.");
      return false;
    }
  } else if (isAdmin && isSilent && !isUpdaterMode) {
    CoreLog(kTag, 30, "", "%s", "Bless helper in Silent Mode if parent is launched as admin");
    messageGateway->blessHelperTool();
  }

  CoreLog(kTag, 30, "", "%s", "Application initialized successfully.");
  return true;
}

bool ApplicationContext::startWorkflow() {
  CoreLog(kTag, 20, "", "%s", "Starting workflow");
  const bool started = workflowManager->StartWorkflow();
  if (started)
    CoreLog(kTag, 30, "", "%s", "Workflow started");
  else
    CoreLog(kTag, 50, "StartWFError", "%s", "Failed to start workflow.");
  return started;
}

std::string ApplicationContext::getTempLocation() {
  if (tempLocationCreated) return tempLocation;
  // Each attempt takes a new name: a path that already exists belongs to someone else.
  std::string folder, guid;
  if (temporaryFolderName_)
    guid = temporaryFolderName_();
  else
    StringUtils::CreateGUIDString(guid);
  if (!guid.empty() && FileUtils::GetFolderPath(FolderKind::Temp, folder) &&
      FileUtils::AppendPathComponent(folder, guid) && FileUtils::CreateOwnFolder(folder, 0755)) {
    tempLocation = folder;
    tempLocationCreated = true;
    CoreLog(kTag, 20, "", "Temp Location for extraction is %s", tempLocation.c_str());
    return tempLocation;
  }
  CoreLog(kTag, 50, "InitError", "%s", "Failed to created directory in temp.");
  return "";
}

std::string ApplicationContext::getPrivateTempLocation() {
  if (!privateTempLocation_.empty()) return privateTempLocation_;
  std::string folder = getTempLocation();
  if (folder.empty() || !FileUtils::AppendPathComponent(folder, "verified") ||
      !FileUtils::CreateOwnFolder(folder, 0700)) {
    CoreLog(kTag, 50, "InitError", "%s", "Failed to create the private folder in temp.");
    return "";
  }
  privateTempLocation_ = folder;
  return privateTempLocation_;
}

bool ApplicationContext::isSurveyTestMode() const {
  std::string folder;
  return FileUtils::GetFolderPath(FolderKind::UserZorvoAppSupport, folder) &&
         FileUtils::AppendPathComponent(folder, "survey.test") && FileUtils::PathExists(folder);
}

bool ApplicationContext::isX64() {
  return getInstance()->osArchitecture == quenta::kOSArchX64;
}

bool ApplicationContext::isArm64() {
  return getInstance()->osArchitecture == quenta::kOSArchArm64;
}

MessagingClientConfig* ApplicationContext::getMessagingClientConfig() {
  if (!messagingClientConfig) messagingClientConfig = factory_->createMessagingClientConfig();
  return messagingClientConfig.get();
}

OtherInstallerHandler* ApplicationContext::getOtherInstallerHandler() {
  if (!otherInstallerHandler) {
    otherInstallerHandler = factory_->createOtherInstallerHandler();
    otherInstallerHandler->bringToFront = [this] {
      if (uiBridge) uiBridge->bringApplicationToFront();
    };
  }
  return otherInstallerHandler.get();
}

HrvWorkflowHandler* ApplicationContext::getHrvWorkflowHandler() {
  if (!hrvWorkflowHandler) hrvWorkflowHandler = factory_->createHrvWorkflowHandler();
  return hrvWorkflowHandler.get();
}

void getPlatformName(std::string& name) {
  name = ApplicationContext::isArm64() ? "macarm64" : "osx10";
}

std::string getClientKindName(int32_t clientKind) {
  switch (clientKind) {
    case 1:
      return "brenk";
    case 2:
      return "vlim";
    case 3:
      return "yrt";
    default:
      return "invalid";
  }
}
