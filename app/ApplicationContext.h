#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CommandLineParser.h"
#include "ConfigXml.h"
#include "ManagerFactory.h"
#include "ServiceWaits.h"

namespace quenta {
class Logger;
class LogTargetDefault;
}  // namespace quenta

// The installer's version, as its log banners and analytics report it.
extern const char kInstallerVersion[];

// The process-wide context of the installer: the run's mode flags, its parsed command line and
// configuration, the proxy credentials, the locale, the run's temporary folder, the log file
// and logger, and every manager. Created by main before any other thread exists and destroyed
// explicitly at its end; every manager belongs to it from creation to destruction.
//
// Flags are written by one thread and polled by others, so they are atomic. Texts are written
// during start-up (pre-initialisation, initialise) before the workflow thread starts.
class ApplicationContext {
 public:
  // What a test (or a later caller) may choose before the first getInstance.
  struct Setup {
    std::unique_ptr<ManagerFactory> factory;  // null: DefaultManagerFactory
    std::string bundlePath;                   // empty: the running application bundle
    std::optional<bool> isAdmin;              // unset: the effective user id is 0
    // The name of the run's temporary folder in "/tmp", asked once per attempt; null: a new
    // GUID each time.
    std::function<std::string()> temporaryFolderName;
  };

  // Applies to the next context made by getInstance.
  static void configure(Setup setup);
  static ApplicationContext* getInstance();
  static void destroyInstance();
  // Null before the first getInstance and after destroyInstance.
  static ApplicationContext* instanceIfAny();

  bool preInitialize(int argc, char** argv);
  bool initialize(int argc, char** argv);
  bool startWorkflow();

  // The run's folder "/tmp/<GUID>" (mode 0755, made on first request, removed at exit); empty
  // while it cannot be made. Only a folder this call makes itself is taken: anything already at
  // the name (a folder, another user's above all, a link or a file) is refused and left alone.
  std::string getTempLocation();
  // A folder inside it that only this process's user can write (mode 0700): code is copied
  // there and verified before it is loaded. Empty when it cannot be made.
  std::string getPrivateTempLocation();

  bool getEmbeddedData(std::string& text);
  bool readDmgProductDetails(std::string& text);

  bool isSilentMode() const { return isSilent || isStubMode; }
  bool isSurveyTestMode() const;
  static bool isX64();
  static bool isArm64();

  MessagingClientConfig* getMessagingClientConfig();
  OtherInstallerHandler* getOtherInstallerHandler();
  HrvWorkflowHandler* getHrvWorkflowHandler();

  // The program-wide log callback: drops the line before the logger exists and after it is
  // gone; otherwise module and class tag go into the logger's columns with the line, as one
  // critical section. The caller's first context text is not passed on.
  static int64_t logCallback(uint64_t level, const char* module, const char* tag,
                             const char* text1, const char* text2, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  const std::string& bundlePath() const { return bundlePath_; }
  quenta::Logger* getLogger() const { return logger.get(); }

  std::atomic<bool> isShuttingDown{false};
  std::string installHelperPipeName;
  // This process made the private folder of installHelperPipeName; it removes it at the end when
  // no handshake used (and removed) it.
  bool installHelperFolderPrepared = false;
  std::string proxyUser;
  std::string proxyPassword;
  std::atomic<bool> proxyRemember{false};
  std::string workflowId;
  std::string btxInstallerWorkflowID;
  std::string zvlVersion;
  std::string sessionId;
  std::atomic<bool> isTestWorkflow{false};
  std::atomic<bool> isCleanupMode{false};
  std::string rznWorkflow;
  std::atomic<time_t> screenSetTime{0};
  std::string volumeName;
  std::string dmgPath;
  std::atomic<uint32_t> installMode{0};  // 0 normal, 1 ESD, 5 OEM-ESD
  std::atomic<bool> isSilent{false};
  std::atomic<bool> isUpdaterMode{false};
  std::atomic<bool> isUpdate{false};
  std::atomic<bool> isAdmin{false};
  std::atomic<bool> isChild{false};
  std::atomic<bool> isStubMode{false};
  std::string tempLocation;
  bool tempLocationCreated = false;
  std::string locale;
  std::string platform;
  std::unique_ptr<quenta::LogTargetDefault> logTarget;
  std::unique_ptr<quenta::Logger> logger;
  std::atomic<uint32_t> osArchitecture{0};  // 1 native, 2 translated
  quenta::CommandLineParser commandLineArgs;
  ConfigXml configXml;
  // The requests the workflow blocks on; a close of the window cancels them.
  quenta::ServiceWaits serviceWaits;

  std::unique_ptr<UserProfile> userProfile;
  std::unique_ptr<MessageGateway> messageGateway;
  std::unique_ptr<WorkflowManager> workflowManager;
  std::unique_ptr<SurveyManager> surveyManager;
  std::unique_ptr<ViewMediatorBase> viewMediator;
  std::unique_ptr<CompatibilityCheck> compatibilityCheck;
  std::unique_ptr<ProductsData> productsData;
  std::unique_ptr<FeaturesData> featuresData;
  std::unique_ptr<AsyncProductInstallManager> asyncProductInstallManager;
  std::unique_ptr<MessagingClientConfig> messagingClientConfig;
  std::unique_ptr<SkelmWrapperHelper> skelmWrapperHelper;
  std::unique_ptr<VLDManager> vldManager;
  std::unique_ptr<OtherInstallerHandler> otherInstallerHandler;
  std::unique_ptr<OnboardingCarouselManager> onboardingCarouselManager;
  std::unique_ptr<ProductInstallManager> productInstallManager;
  std::unique_ptr<HrvWorkflowHandler> hrvWorkflowHandler;
  // The window toolkit: run loop, bringing the window to the front.
  std::unique_ptr<UIBridge> uiBridge;

 private:
  explicit ApplicationContext(Setup setup);
  ~ApplicationContext();
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  void initLogging();
  void initPlatform();

  std::unique_ptr<ManagerFactory> factory_;
  std::string bundlePath_;
  std::function<std::string()> temporaryFolderName_;
  std::string privateTempLocation_;
};

// "macarm64" when the installer runs translated, else "osx10".
void getPlatformName(std::string& name);
// 1 "brenk", 2 "vlim", 3 "yrt", anything else "invalid".
std::string getClientKindName(int32_t clientKind);
