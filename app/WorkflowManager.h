#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Downloads.h"
#include "ExclusiveFileLock.h"
#include "HelperTool.h"
#include "NativeLibrary.h"
#include "Semaphore.h"
#include "SystemLevelMutex.h"
#include "Thread.h"
#include "WorkflowStateRecord.h"
#include "WorkflowTypes.h"
#include "YRTUtils.h"
#include "ZvlApplication.h"

class ApplicationContext;

// The installer's state machine. One worker thread performs a step every 50 ms: it carries out
// the user's pending action, then runs the handler of the current state, which sets the next
// state. The user's process runs the parent-only states, the elevated child the admin-only
// ones; each sends its state record to the other whenever the record changes.
//
// The record is shared by the worker, the main thread, the install threads and the gateway's
// listener: every field is read and written under one lock.
class WorkflowManager {
 public:
  using Handler = std::function<void()>;

  WorkflowManager(ApplicationContext& context, std::unique_ptr<YRTUtils> tmpChecks);
  virtual ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // ---- the worker ----
  bool StartWorkflow();
  void workflowStep();
  // Joins the worker and gives the last error code, the exit code of a silent run.
  int32_t waitForWorkflowThread();
  // Ends the worker after its current step and joins it (shut-down: before the managers a step
  // may use are deleted).
  void stopWorkflowThreads();

  // ---- the user's actions ----
  void setCurrentUIAction(int32_t action);
  bool executeUIAction();
  void clearErrorState();
  void retryCurrentState();
  void handleCancelClicked();
  bool terminateWorkflow();
  // A close of the window ends every wait on the services at once, and every later one until
  // the close has been handled. A step whose wait was cut short stays the current step: it runs
  // again once the person chose to go on.
  void cancelServiceWaits();
  void resumeServiceWaits();
  bool serviceWaitsCancelled() const;

  // ---- the record ----
  WorkflowStateRecord stateRecord() const;
  int32_t currentState() const;
  void setCurrentState(int32_t state);
  // Moves to next only while the state is still expected: a state set meanwhile by another
  // thread (a message handler) wins. True when it moved.
  bool changeStateIf(int32_t expected, int32_t next);
  int32_t currentUIAction() const;
  int32_t statusKind() const;
  void setStatusKind(int32_t kind);
  int32_t errorCode() const;
  bool isRecoverable() const;
  std::string alertText() const;
  std::string errorText() const;
  std::string errorDetail() const;
  void setErrorText(const std::string& text);
  void setAlertText(const std::string& text);
  void setErrorDetail(const std::string& text);
  bool quitConfirmed() const;
  void setQuitConfirmed(bool value);
  bool quitConfirmationShowing() const;
  // The error code handed to the log-collection tool; set when the user agrees to it.
  std::string hrvErrorCode() const;
  void setHrvErrorCode(const std::string& code);
  bool zvlUpdateAvailable() const;
  void setZvlUpdateAvailable(bool value);
  bool installHelperLaunched() const;
  void setInstallHelperLaunched(bool value);
  int32_t currentScreen() const;
  void setCurrentScreen(int32_t screen);
  float progressValue() const;
  // The percentage the page was last given; nothing is sent.
  void setProgressValue(float value);
  void updateProgressValue(int32_t value);
  ProgressRecord progressRecord() const;
  // What the page last showed; the caller then sends it (sendProgressToOtherProcess).
  void setProgress(int32_t minutesLeftMin, int32_t minutesLeftMax, int32_t progressPercent);

  // ---- the other process ----
  void sendWorkflowStateToOtherProcess();
  // The record that ends this process's part: sent again (every 100 ms, at most `attempts`
  // times) until it goes through or the channel is gone. True when it went through or there
  // was nothing to send.
  bool flushWorkflowStateToOtherProcess(int attempts);
  void sendProgressToOtherProcess();
  bool applyWorkflowStateFromOtherProcess(const std::string& payload);
  bool applyProgressFromOtherProcess(const std::string& payload);

  // ---- errors and alerts ----
  void setWorkflowError(int32_t code, int32_t buttonSet);
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                      const std::string& codeText, const std::string& errorParam,
                      const std::string& titleKey, const std::string& moreInfoLink,
                      bool appendParamsAtEnd, const std::vector<std::string>& fixLinks,
                      int32_t originLetter, const std::string& additionalDescription);
  void showNetworkErrorAlert(const std::string& detail);
  void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                             const std::string& codeText, int32_t originLetter,
                             const std::string& errorParam, int32_t buttonSet);
  void showCompatibilityErrorAlert(const std::string& codeText,
                                   const std::vector<std::string>& fixLinks);
  void showInformationAlert(const std::string& messageKey, const std::string& titleKey,
                            int32_t buttonSet);
  void selectNetworkErrorAlert(std::string& messageKey, std::vector<std::string>& fixLinks);

  // ESD runs: keeps the path of the packages' "ApplicationInfo.xml" and reads the desktop app's
  // version and platform from it. Until it succeeds, an ESD run does not go on to the engine.
  bool initializeApplicationXML(const std::string& path);

  const std::string& applicationXMLPath() const { return applicationXMLPath_; }
  ZvlApplication& zvlApplication() { return *zvlApplication_; }
  // The reader of the service's description; the product's factory sets the real one.
  void setZvlApplication(std::unique_ptr<ZvlApplication> application) {
    if (application) zvlApplication_ = std::move(application);
  }

  // ---- the machine-wide installer locks ----
  // Takes the installer lock (waiting) and the BTX lock, and checks the maker's other
  // installers; on false lockFailureKind says why and nothing taken is still held.
  bool acquireInstallerLocks();
  bool acquireBootstrapperLock();
  bool acquireBootstrapperLockWithRetry();
  // A root installer's lock file, taken with the bootstrapper lock; true at once for others.
  bool acquireRootInstallerLock();
  // The elevated child's part of "one root installer per machine": the root lock file, held
  // until the child ends. False (logged) when another root installer holds it.
  bool holdRootInstallerLockForChild();
  bool releaseLocks(bool keepInstallationLock);
  bool acquireZvlInstallationLock();

  // ---- the clean-up copy started at the end of a run ----
  void relaunchInstallerCopy();
  bool buildCleanupArguments(std::vector<std::string>& arguments);
  std::string copyInstallerToTempLocation();

  // The temporary-folder checks and desktop helpers the page's fixes use.
  YRTUtils& yrtUtils() { return *tmpChecks_; }

  // Replaces the handler of a state (tests drive single steps with their own handlers).
  void setHandler(int32_t state, Handler handler);

  // ---- the checks after the locks ----
  int32_t detectInstalledProduct();
  std::string productLaunchPath;

  // ---- install states and the install thread ----
  // Joins the install thread when one ran: the engine has returned afterwards.
  void waitForInstallThread();
  // Obtains the engine, verifies the copy that is loaded and loads exactly that copy.
  bool downloadAndLoadBrenk();
  void handleDownloadBrenkState();
  void updateInstallWeightage(int64_t zvlSize);
  // The engine's progress callback (on the engine's thread).
  static int32_t updateProgressCallbackProc(struct BrenkProgressRecord* record);
  int32_t onEngineProgress(struct BrenkProgressRecord* record);
  // Time since the install start ("ZVLC_BOOTSTRAP_INSTALL_END") or the download start.
  std::string getElapsedTimeText(const std::string& eventName, bool milliseconds) const;
  std::string getBrenkStatusName(int32_t code) const;
  bool isEngineLoaded() const { return brenkLibrary_.IsLoaded(); }

  // Made per download; tests replace it.
  std::function<std::unique_ptr<AssetDownloader>()> makeAssetDownloader;
  std::unique_ptr<InstallHelperInterface> installHelper;
  // The process-wide helper-tool client; the workflow's own null one until the executable sets it.
  HelperToolCommunicator* helperTool = nullptr;
  std::string applicationXmlPath;
  std::atomic<int64_t> downloadStartTime{0};  // ms since the epoch
  std::atomic<int64_t> installStartTime{0};

  // ---- launch, product and termination states ----
  // Set by LAUNCH_VLD: the terminating handler then loads the desktop app's launch agent and
  // relaunches the clean-up copy.
  std::atomic<bool> cleanupOnExit{false};
  // The desktop app reported its apps view while nobody waited for it: the app took over.
  std::atomic<bool> desktopAppLaunched{false};
  // The waits of LAUNCH_ALREADY_INSTALLED_PRODUCT before the clean-up copy and of the
  // terminating handler before it ends the run; tests shorten them.
  std::atomic<int32_t> relaunchDelayMs{10000};
  std::atomic<int32_t> terminateDelayMs{500};
  // The desktop service or the desktop app's messaging did not respond.
  void handleZDSConnectionError(const std::string& detail);
  // Starts the desktop app's launch agent as the console user, without a shell.
  void loadZvlLaunchAgent();

  // ---- welcome, sign-in and privacy notice ----
  // Set by SHOW_WELCOME_SCREEN; START_SIGNIN_WORKFLOW skips the sign-in page when it is set.
  std::atomic<bool> isUserSignedIn{false};
  // The privacy-notice preference file in the console user's Application Support folder: read
  // as accepted or not (a folder in its place is removed), and written when the user confirmed
  // the notice; a failed write is logged only.
  bool isPIINoticeAccepted();
  void savePIINoticeShown();

 private:
  // SHOW_MAIN_SCREEN shows its pages once per entry; while the elevated child is awaited the
  // later steps only poll the channel. Worker thread only.
  bool mainScreenShown_ = false;
  void enterMainScreenState();

 public:

  std::atomic<int32_t> lockFailureKind{0};
  std::atomic<bool> shortLockWait{true};
  std::atomic<bool> isCollectingLogs{false};
  std::atomic<int32_t> networkRetryCount{0};

 protected:
  // The state handlers; each sets the next state itself.
  void processAcquireLocksState();
  void processCheckGeneralSystemRequirementsState();
  void processCheckForProxyState();
  void processNetworkCheckState();
  void processPlatformCompatibilityState();
  void processProductSystemRequirementsState();
  void processShowWelcomeScreenState();
  void processStartSigninWorkflowState();
  void processSigninCompleteState();
  void processShowGDPRScreenState();
  void processGDPRScreenShownState();
  void processShowMainScreenState();
  void processDownloadZvlApplicationXmlState();
  // An ESD run whose description was not read stops (error 48) before any engine is loaded.
  bool stopWithoutEsdApplicationXML();
  void processDownloadAndLoadBrenkState();
  void StartInstallWorkflow();
  void processPostZVLAdminState();
  void processPostZvlInstallParentState();
  void processLaunchZdsState();
  void processInstallAsyncProductState();
  void processInstallProductState();
  void processPostProductInstallState();
  void processLaunchVldState();
  void processLaunchAlreadyInstalledProductState();
  void processTerminateState();

 private:
  static void workflowThreadProc(void* self);
  // Sends the record when it differs from the last one sent; true when nothing was left unsent.
  bool sendIfChanged();
  // Sets the pending action as the workflow decides it (none, a wait, or its own next action);
  // the person's answers go through setCurrentUIAction.
  void setCurrentUIActionLocked(int32_t action);

  ApplicationContext& context_;
  std::unique_ptr<YRTUtils> tmpChecks_;
  std::unique_ptr<ZvlApplication> zvlApplication_;
  std::string applicationXMLPath_;
  std::atomic<bool> applicationXMLRead_{false};

  mutable std::recursive_mutex recordMutex_;
  WorkflowStateRecord record_;
  // The person's actions that came while an earlier answer of theirs was pending, oldest first;
  // under the record's lock. pendingAnswer_: the record's action is such an answer.
  std::deque<int32_t> queuedUIActions_;
  bool pendingAnswer_ = false;
  WorkflowStateRecord lastSentState_;
  ProgressRecord progress_;
  std::string hrvErrorCode_;
  NullHelperToolCommunicator nullHelperTool_;
  ProgressRecord lastSentProgress_;

  std::unordered_map<int32_t, Handler> handlers_;

  static void downloadBrenkThreadProc(void* self);
  static void InstallThreadProc(void* self);
  void runInstallWorkflow();

  quenta::NativeLibrary brenkLibrary_;
  quenta::Thread engineDownloadThread_;
  std::atomic<bool> engineDownloadStarted_{false};
  quenta::Thread installThread_;
  std::atomic<bool> installThreadStarted_{false};
  std::atomic<bool> installThreadRunning_{false};
  // The engine's error that was answered with a cancel because nobody can answer it.
  std::atomic<int32_t> cancelledEngineError_{0};
  // Proxy credentials handed to the engine: owned here for as long as the engine reads them.
  std::mutex engineProxyMutex_;
  std::string engineProxyUser_;
  std::string engineProxyPassword_;

  std::unique_ptr<QuentaUtils::SystemLevelMutex> installerLock_;
  // Held by a root installer together with installerLock_: the System V set is open to every
  // user, this file only to root.
  std::unique_ptr<quenta::ExclusiveFileLock> rootInstallerLock_;
  std::unique_ptr<quenta::Semaphore> btxLock_;
  std::unique_ptr<quenta::Semaphore> zvlInstallationLock_;

  quenta::Thread workerThread_;
  std::atomic<bool> workerStarted_{false};
  std::atomic<bool> stopWorker_{false};
};
