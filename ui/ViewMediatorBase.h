#pragma once

// The view mediator: the process's single bridge between the page and native code. The core
// reaches the page only through it; any thread may call it.
//
// Page messages are a name and a data text (empty, plain text, a decimal number or a compact
// JSON object). The dispatcher turns the page's messages into workflow actions; the senders
// build the data of each native-to-page message and hand it to sendMessageToView, so the same
// code serves the user's process, the elevated child (which forwards to its parent) and a
// silent run (which drops it).

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ViewMediatorBase {
 public:
  ViewMediatorBase();
  // Waits for a running elevation request: it uses the context's managers.
  virtual ~ViewMediatorBase();
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
  virtual void handleMessageFromView(const std::string& name, const std::string& data) = 0;
  virtual void terminateApplication() {}
  virtual void showSignInView() {}
  // Without a page nothing is translated.
  virtual std::string getLocalizedString(const std::string& /*key*/) { return ""; }
  virtual std::string getLocalizedURL(const std::string& /*key*/) { return ""; }
  virtual void showWindow(const std::string& /*title*/) {}
  virtual void hideWindow() {}
  virtual void setProxyCredentials(const std::string& /*user*/, const std::string& /*password*/) {}
  // The page-showing mediator reads its translation table; others have none.
  virtual void loadTranslations(const std::string& /*locale*/) {}

  // The dispatcher: every page message this process handles ends here.
  void processMessageFromView(const std::string& name, const std::string& data);
  // "quitConfirmationYesClicked": fills feedback, may set "event.error_code" in params; true
  // when the user agreed to log collection.
  bool parseQuitFeedback(const std::string& data, std::string& feedback,
                         std::map<std::string, std::string>& params);

  // ---- senders of native-to-page messages ----
  // 0 (and any other value) spinner, 1 reconnect, 2 resume, 3 quitting.
  virtual void showStatusScreen(int32_t kind);
  virtual void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo);
  virtual void showWebSSOPollingScreen();
  virtual void showTAVIScreen();
  virtual void showMainScreen();
  virtual void showProgressScreen();
  virtual void showLaunchingScreen();
  virtual void showPIINotice(bool showPIINotice);
  virtual void updateUserProfile();
  virtual void initMessagingClient();
  virtual void showErrorAlert(const std::string& errorType, int32_t buttonsKind,
                              const std::string& errorCode, const std::string& errorParam,
                              const std::string& errorTitle, const std::string& moreInfoLink,
                              bool appendParamsAtEnd, const std::vector<std::string>& errorFixes,
                              const std::string& additionalErrorDescription);
  virtual void showConfirmationDialog(const std::string& errorType,
                                      const std::string& errorTitle,
                                      const std::string& errorParam, int32_t buttonsKind);
  virtual void showInformationDialog(const std::string& errorType, const std::string& errorTitle,
                                     int32_t buttonsKind);
  virtual void showIncompatibilityDialog(const std::string& errorType,
                                         const std::string& errorTitle,
                                         const std::string& errorCode, int32_t buttonsKind,
                                         const std::vector<std::string>& errorFixes);
  // Always true.
  virtual bool showProxyAlert();
  virtual void showQuitConfirmationFeedback();
  virtual void showInstallCompleteWidget(const std::string& data);
  virtual void loadSurvey(const std::string& data);
  virtual void loadOnboarding(const std::string& data);
  virtual void showOnboardingSpinner();
  virtual void showHRVProgress();
  virtual void showHRVComplete();
  virtual void showHRVQuitConfirm();
  virtual void updateZVLInstallWeightage(int32_t percent);
  virtual void updateInstallWeightage(const std::string& data);
  virtual void updateZVLProgress(int32_t percent);
  virtual void updateVCRedistInitProgress();
  virtual void updateProductProgress(int32_t percent);
  virtual void updateAsyncProgress(int32_t percent);
  virtual void updateZdsInitProgress();
  virtual void updateProductExtractProgress();

  // The "buttonsData" object of an alert.
  Json::Value buildAlertButtons(int32_t buttonsKind);
  // The "hrvData" object: whether log collection is offered for the code.
  Json::Value buildHrvData(const std::string& errorCode);

  // Waits for a running request for administrator rights; none starts once the context is
  // shutting down. Derived mediators call it first in their destructors, before their own
  // members go.
  void waitForElevationRequest();
  // Ends the mediator's own threads that use the context's managers; called by the context
  // before those go.
  virtual void stopBackgroundWork() {}

  // Shared by the welcome and sign-in screens.
  std::atomic<bool> socialSignInStarted{false};
  std::atomic<bool> webSSOMode{false};
  std::atomic<bool> showElevationInfo{false};


 private:
  void welcomeContinue();
  void sendJson(const std::string& name, const Json::Value& data);

  // "welcomeContinue" asks for administrator rights on this thread, one request at a time.
  std::mutex elevationMutex_;
  std::thread elevationThread_;
  std::atomic<bool> elevationRunning_{false};
};
