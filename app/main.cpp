#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AnalyticsUtils.h"
#include "ApplicationContext.h"
#include "ChannelMessageGateway.h"
#include "CleanupMode.h"
#include "FileOperations.h"
#include "FileUtils.h"
#include "FolderKinds.h"
#include "CoreLog.h"
#include "DesktopProductInstallManager.h"
#include "DesktopAsyncProductInstallManager.h"
#include "DesktopHrvWorkflowHandler.h"
#include "DesktopVLDManager.h"
#include "GtkUIBridge.h"
#include "IngestWrapperImpl.h"
#include "LogCallback.h"
#include "ManagerFactory.h"
#include "MessageGatewayMac.h"
#include "OnboardingCarouselManagerImpl.h"
#include "OnboardingEventSenderImpl.h"
#include "NativeSkelmWrapperHelper.h"
#include "PdmAssetDownloader.h"
#include "PipeInstallHelperInterface.h"
#include "QTRWrapperImpl.h"
#include "ServiceProductsData.h"
#include "ServiceZvlApplication.h"
#include "SocketHelperToolCommunicator.h"
#include "SurveyManagerImpl.h"
#include "UserProfileImpl.h"
#include "ViewMediatorUI.h"
#include "WebSSOHelperImpl.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

constexpr char kLogTag[] = "Main";

// The installer's own managers with the window on GTK: the page-showing mediator and the
// run loop. Nothing here touches the display until the interactive run starts its loop. The
// elevation goes through the privileged helper tool's client, one for the process.
class InstallerManagerFactory : public DefaultManagerFactory {
 public:
  // The real sign-in layer's profile, over the context's sign-in wrapper, on every road.
  std::unique_ptr<UserProfile> createUserProfile() override {
    return std::make_unique<UserProfileImpl>();
  }
  std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext& context) override {
    return std::make_unique<ChannelMessageGateway>(
        context, std::make_unique<MessageGatewayMac>(context, SocketHelperToolCommunicator::getInstance()));
  }
  std::unique_ptr<WorkflowManager> createWorkflowManager(ApplicationContext& context) override {
    std::unique_ptr<WorkflowManager> workflow = DefaultManagerFactory::createWorkflowManager(context);
    workflow->helperTool = &SocketHelperToolCommunicator::getInstance();
    workflow->installHelper = std::make_unique<PipeInstallHelperInterface>();
    workflow->makeAssetDownloader = [] { return std::make_unique<PdmAssetDownloader>(); };
    workflow->setZvlApplication(std::make_unique<ServiceZvlApplication>());
    return workflow;
  }
  // The desktop service and app are told the workflow ids the installer's events carry.
  std::unique_ptr<VLDManager> createVLDManager() override {
    return std::make_unique<DesktopVLDManager>(
        DesktopVLDManager::kDefaultZdsRoundMs, DesktopVLDManager::kDefaultAppsUILoadedWaitMs,
        [](int kind) { return AnalyticsFramework::getWorkflowID(kind); });
  }
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override {
    return std::make_unique<NativeSkelmWrapperHelper>();
  }
  std::unique_ptr<ProductInstallManager> createProductInstallManager() override {
    return std::make_unique<DesktopProductInstallManager>();
  }
  std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() override {
    return std::make_unique<DesktopAsyncProductInstallManager>();
  }
  std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() override {
    return std::make_unique<DesktopHrvWorkflowHandler>();
  }
  std::unique_ptr<SurveyManager> createSurveyManager() override {
    return std::make_unique<SurveyManagerImpl>(MakeContextContentSource());
  }
  std::unique_ptr<OnboardingCarouselManager> createOnboardingCarouselManager() override {
    return std::make_unique<OnboardingCarouselManagerImpl>(MakeContextContentSource());
  }
  std::unique_ptr<ProductsData> createProductsData() override {
    return std::make_unique<ServiceProductsData>();
  }
  std::unique_ptr<UIBridge> createUIBridge() override { return std::make_unique<GtkUIBridge>(); }
  std::unique_ptr<QTRWrapper> createQTRWrapper() override {
    return std::make_unique<QTRWrapperImpl>(MakeContextFactsSource());
  }
  std::unique_ptr<IngestWrapper> createIngestWrapper() override {
    return std::make_unique<IngestWrapperImpl>(MakeContextFactsSource());
  }
  std::unique_ptr<ViewMediatorBase> createViewMediatorUI(int argc, char** argv) override {
    return ViewMediatorUI::create(argc, argv);
  }
  // Made on first use, after the configuration has been read; the events name the browser as
  // the configuration writes it.
  std::unique_ptr<WebSSOHelper> createWebSSOHelper() override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    return std::make_unique<WebSSOHelperImpl>(context ? context->configXml.getBrowser() : "");
  }
};

std::string Option(ApplicationContext& context, const char* key) {
  std::string value;
  context.commandLineArgs.GetArgumentValue(key, value);
  return value;
}

bool Has(ApplicationContext& context, const char* key) {
  return context.commandLineArgs.IsArgumentSpecified(key);
}

// Writes the embedded product description to outputPath; 0 only when the file was written.
int RunExtraction(ApplicationContext& context) {
  std::string text;
  if (!context.getEmbeddedData(text)) {
    std::printf("Embedded data not found.");
    std::fflush(stdout);
    return 1;
  }
  const std::string path = Option(context, "outputPath");
  if (!FileUtils::CreateFileWithContentAtPath(path, text, nullptr, false)) {
    CoreLog(kLogTag, 50, "", "Could not write the embedded data to %s", path.c_str());
    return 1;
  }
  return 0;
}

// The desktop app is already there: launch it and end. A root process launches it as the
// console user, never as root. 0 only when the launcher reports that the app was launched.
int RunLaunchOnly(ApplicationContext& context) {
  QTRWrapper::getInstance()->sendServiceEvent("btx-falx-launch");
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("btx-falx-launch", "Boot Strap", "check", "falx-installed", "yes", {});
  if (geteuid() == 0) {
    const auto user = platform::ConsoleUser();
    if (!user || user->uid == 0) {
      CoreLog(kLogTag, 50, "", "%s", "No console user to launch the desktop app as; not launching it as root");
      return 1;
    }
    context.vldManager->launchUser = user->name;
  }
  const std::string launchUser = context.vldManager->launchUser.empty()
                                     ? "this process's user"
                                     : context.vldManager->launchUser;
  if (!context.vldManager->launchZVL(false, false, false, true)) {
    CoreLog(kLogTag, 50, "", "Could not launch the installed desktop app as %s", launchUser.c_str());
    return 1;
  }
  CoreLog(kLogTag, 30, "", "Launched the installed desktop app as %s", launchUser.c_str());
  ingest->sendEvent("btx-falx-launch", "Boot Strap", "launch", "falx", "", {});
  return 0;
}

int RunInstall(ApplicationContext& context, int argc, char** argv) {
  QTRWrapper* qtr = QTRWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  if (!context.isChild) qtr->sendServiceEvent("btx-launch");
  ingest->sendEvent("btx-launch", "Boot Strap", "click", "binary",
                    context.isChild ? "child" : "parent", {});

  std::string app;
  bool desktopAppInstalled = false;
  if (FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, app) &&
      FileUtils::AppendPathComponent(app, "ZVL/Velmora.app/Contents/MacOS/Velmora"))
    desktopAppInstalled = FileUtils::PathExists(app);

  if (!context.isTestWorkflow && desktopAppInstalled && !context.configXml.isUpdateVldForced())
    return RunLaunchOnly(context);

  if (!context.isChild) {
    qtr->sendServiceEvent("btx-workflow-start");
    ingest->sendEvent("btx-workflow-start", "Boot Strap", "check", "falx-installed",
                      desktopAppInstalled ? "yes" : "no", {});
  }
  if (!context.initialize(argc, argv)) return 1;

  if (!context.isChild && context.isSilentMode()) {
    // A workflow that never started has done nothing: that is no success.
    if (!context.startWorkflow()) return 1;
    return context.workflowManager->waitForWorkflowThread();
  }
  if (context.isChild) {
    if (!context.workflowManager->holdRootInstallerLockForChild()) return 81;
    context.startWorkflow();
    context.messageGateway->waitForIPCChannelToTerminate();
    return 0;
  }
  // From here every window call runs on this thread's loop; the context goes only after the
  // loop has ended, so no thread waits for a loop that no longer runs.
  gtkui::InstallToolkit();
  return context.uiBridge->runApplication();
}

// A root parent (the helper tool) hands the child its own settings on a descriptor,
// "--settings-fd <n>" in front of the options, taken out before the options are read. Without
// them the bundle's settings are read now: a root run that may not trust them ends before it
// does anything.
void TakeSettings(int& argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--settings-fd") {
    platform::GetSettings();
    return;
  }
  std::vector<std::string> given = {argv[1], argv[2]};
  std::string error;
  if (!platform::LoadToolSettingsArguments(&given, &error)) {
    std::fprintf(stderr, "Invalid platform settings: %s\n", error.c_str());
    std::_Exit(78);
  }
  for (int i = 3; i <= argc; ++i) argv[i - 2] = argv[i];  // argv[argc] is the null entry
  argc -= 2;
}

}  // namespace

// The installer's entry: one executable for every run mode (interactive, elevated child, silent
// or updater, extraction, clean-up, re-blessing the helper tool).
int main(int argc, char** argv) {
  TakeSettings(argc, argv);
  OnboardingEventSender::setCreator([] { return std::make_unique<OnboardingEventSenderImpl>(); });
  ApplicationContext::Setup setup;
  setup.factory = std::make_unique<InstallerManagerFactory>();
  ApplicationContext::configure(std::move(setup));
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->preInitialize(argc, argv)) {
    CoreLog(kLogTag, 50, "", "%s", "Inside main. Pre-Initialize failed. Exiting application.");
    QTRWrapper::getInstance()->sendServiceEvent("btx-init-failure");
    IngestWrapper::getInstance()->sendErrorEvent("btx-init-failure", "Boot Strap", "binary", 701,
                                                 "yrt", "preinitialize-failed", 0, {});
    ApplicationContext::destroyInstance();
    return 701;
  }

  int result = 0;
  if (Option(*context, "mode") == "blessHelper") {
    // The installed copy run as root to bless the helper tool again: that, and nothing else.
    if (!context->isAdmin) {
      CoreLog(kLogTag, 50, "", "%s", "The helper tool can only be blessed as root");
      result = 1;
    } else {
      CoreLog(kLogTag, 30, "", "%s", "Blessing the helper tool");
      context->messageGateway->blessHelperTool();
    }
  } else if (Has(*context, "extractEmbeddedData") && Has(*context, "outputPath")) {
    result = RunExtraction(*context);
  } else if (context->isCleanupMode) {
    result = runCleanupMode(Option(*context, "parentPID"), Option(*context, "volumeName"),
                            Option(*context, "deleteDmgPath"));
  } else {
    result = RunInstall(*context, argc, argv);
  }
  CoreLog(kLogTag, 30, "", "Inside main. Application ended with %d", result);
  ApplicationContext::destroyInstance();
  return result;
}
