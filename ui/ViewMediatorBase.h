#pragma once

// The view mediator: the core's only way to the page. Any thread may call it.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SeamSupport.h"

class ViewMediatorBase {
 public:
  virtual ~ViewMediatorBase() = default;

  // data is JSON or empty.
  virtual void sendMessageToView(const std::string& message, const std::string& data) = 0;
  virtual void terminateApplication() = 0;
  virtual void showSignInView() = 0;
  virtual std::string getLocalizedString(const std::string& key) = 0;
  virtual void hideWindow() = 0;
  virtual void setProxyCredentials(const std::string& user, const std::string& password) = 0;
  virtual void loadTranslations(const std::string& locale) = 0;

  // 0 spinner, 1 reconnect, 2 resume, 3 quitting.
  virtual void showStatusScreen(int32_t kind) = 0;
  virtual void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo) = 0;
  virtual void showMainScreen() = 0;
  virtual void showProgressScreen() = 0;
  virtual void updateUserProfile() = 0;
  virtual void updateZdsInitProgress() = 0;
  virtual void showLaunchingScreen() = 0;
  virtual void initMessagingClient() = 0;
  virtual void showPIINotice(bool showPII) = 0;
  virtual bool showProxyAlert() = 0;

  virtual void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                              const std::string& codeText, const std::string& errorParam,
                              const std::string& titleKey, const std::string& moreInfoLink,
                              bool appendParamsAtEnd, const std::vector<std::string>& fixLinks,
                              const std::string& additionalDescription) = 0;
  virtual void showConfirmationDialog(const std::string& messageKey, const std::string& titleKey,
                                      const std::string& errorParam, int32_t buttonSet) = 0;
  virtual void showInformationDialog(const std::string& messageKey, const std::string& titleKey,
                                     int32_t buttonSet) = 0;
  virtual void showIncompatibilityDialog(const std::string& messageKey,
                                         const std::string& titleKey, const std::string& codeText,
                                         int32_t buttonSet,
                                         const std::vector<std::string>& fixLinks) = 0;
  virtual void showQuitConfirmationFeedback() = 0;
  virtual void showHRVQuitConfirm() = 0;

  virtual void updateZVLProgress(int32_t progress) = 0;
  virtual void updateZVLInstallWeightage(int32_t weightage) = 0;
  virtual void updateProductProgress(int32_t progress) = 0;
  virtual void updateInstallWeightage(const std::string& weightageJson) = 0;
  virtual void updateProgress(int32_t first, int32_t second) = 0;
  virtual void showInstallCompleteWidget(const std::string& text) = 0;

  // Read after sign-in to tell browser from device and social from plain sign-in.
  std::atomic<bool> isWebSignIn{false};
  std::atomic<bool> isSocialSignIn{false};
};

// No page: every message is dropped with a log line; translations are empty.
class NullViewMediator : public ViewMediatorBase {
 public:
  void sendMessageToView(const std::string&, const std::string&) override {
    log("sendMessageToView");
  }
  void terminateApplication() override { log("terminateApplication"); }
  void showSignInView() override { log("showSignInView"); }
  std::string getLocalizedString(const std::string&) override {
    log("getLocalizedString");
    return "";
  }
  void hideWindow() override { log("hideWindow"); }
  void setProxyCredentials(const std::string&, const std::string&) override {
    log("setProxyCredentials");
  }
  void loadTranslations(const std::string&) override { log("loadTranslations"); }
  void showStatusScreen(int32_t) override { log("showStatusScreen"); }
  void showWelcomeScreen(bool, bool showSSOInfo) override {
    isWebSignIn = showSSOInfo;
    log("showWelcomeScreen");
  }
  void showMainScreen() override { log("showMainScreen"); }
  void showProgressScreen() override { log("showProgressScreen"); }
  void updateUserProfile() override { log("updateUserProfile"); }
  void updateZdsInitProgress() override { log("updateZdsInitProgress"); }
  void showLaunchingScreen() override { log("showLaunchingScreen"); }
  void initMessagingClient() override { log("initMessagingClient"); }
  void showPIINotice(bool) override { log("showPIINotice"); }
  bool showProxyAlert() override {
    log("showProxyAlert");
    return true;
  }
  void showErrorAlert(const std::string&, int32_t, const std::string&, const std::string&,
                      const std::string&, const std::string&, bool,
                      const std::vector<std::string>&, const std::string&) override {
    log("showErrorAlert");
  }
  void showConfirmationDialog(const std::string&, const std::string&, const std::string&,
                              int32_t) override {
    log("showConfirmationDialog");
  }
  void showInformationDialog(const std::string&, const std::string&, int32_t) override {
    log("showInformationDialog");
  }
  void showIncompatibilityDialog(const std::string&, const std::string&, const std::string&,
                                 int32_t, const std::vector<std::string>&) override {
    log("showIncompatibilityDialog");
  }
  void showQuitConfirmationFeedback() override { log("showQuitConfirmationFeedback"); }
  void showHRVQuitConfirm() override { log("showHRVQuitConfirm"); }
  void updateZVLProgress(int32_t) override { log("updateZVLProgress"); }
  void updateZVLInstallWeightage(int32_t) override { log("updateZVLInstallWeightage"); }
  void updateProductProgress(int32_t) override { log("updateProductProgress"); }
  void updateInstallWeightage(const std::string&) override { log("updateInstallWeightage"); }
  void updateProgress(int32_t, int32_t) override { log("updateProgress"); }
  void showInstallCompleteWidget(const std::string&) override {
    log("showInstallCompleteWidget");
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullViewMediator", method); }
};

// Records every call by its method name with the arguments as text; sendMessageToView records
// the page message itself. Translations come from a scripted table (the key when absent).
class RecordingViewMediator : public ViewMediatorBase {
 public:
  seams::CallRecorder recorder;
  std::map<std::string, std::string> translations;
  bool proxyAlertResult = true;

  void sendMessageToView(const std::string& message, const std::string& data) override {
    recorder.record("sendMessageToView", message, data);
  }
  void terminateApplication() override { recorder.record("terminateApplication"); }
  void showSignInView() override { recorder.record("showSignInView"); }
  std::string getLocalizedString(const std::string& key) override {
    recorder.record("getLocalizedString", key);
    auto found = translations.find(key);
    return found == translations.end() ? key : found->second;
  }
  void hideWindow() override { recorder.record("hideWindow"); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    recorder.record("setProxyCredentials", user, password);
  }
  void loadTranslations(const std::string& locale) override {
    recorder.record("loadTranslations", locale);
  }
  void showStatusScreen(int32_t kind) override { recorder.record("showStatusScreen", kind); }
  void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo) override {
    isWebSignIn = showSSOInfo;
    recorder.record("showWelcomeScreen", showElevationInfo, showSSOInfo);
  }
  void showMainScreen() override { recorder.record("showMainScreen"); }
  void showProgressScreen() override { recorder.record("showProgressScreen"); }
  void updateUserProfile() override { recorder.record("updateUserProfile"); }
  void updateZdsInitProgress() override { recorder.record("updateZdsInitProgress"); }
  void showLaunchingScreen() override { recorder.record("showLaunchingScreen"); }
  void initMessagingClient() override { recorder.record("initMessagingClient"); }
  void showPIINotice(bool showPII) override { recorder.record("showPIINotice", showPII); }
  bool showProxyAlert() override {
    recorder.record("showProxyAlert");
    return proxyAlertResult;
  }
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                      const std::string& codeText, const std::string& errorParam,
                      const std::string& titleKey, const std::string& moreInfoLink,
                      bool appendParamsAtEnd, const std::vector<std::string>& fixLinks,
                      const std::string& additionalDescription) override {
    recorder.record("showErrorAlert", messageKey, buttonSet, codeText, errorParam, titleKey,
                    moreInfoLink, appendParamsAtEnd, fixLinks, additionalDescription);
  }
  void showConfirmationDialog(const std::string& messageKey, const std::string& titleKey,
                              const std::string& errorParam, int32_t buttonSet) override {
    recorder.record("showConfirmationDialog", messageKey, titleKey, errorParam, buttonSet);
  }
  void showInformationDialog(const std::string& messageKey, const std::string& titleKey,
                             int32_t buttonSet) override {
    recorder.record("showInformationDialog", messageKey, titleKey, buttonSet);
  }
  void showIncompatibilityDialog(const std::string& messageKey, const std::string& titleKey,
                                 const std::string& codeText, int32_t buttonSet,
                                 const std::vector<std::string>& fixLinks) override {
    recorder.record("showIncompatibilityDialog", messageKey, titleKey, codeText, buttonSet,
                    fixLinks);
  }
  void showQuitConfirmationFeedback() override { recorder.record("showQuitConfirmationFeedback"); }
  void showHRVQuitConfirm() override { recorder.record("showHRVQuitConfirm"); }
  void updateZVLProgress(int32_t progress) override {
    recorder.record("updateZVLProgress", progress);
  }
  void updateZVLInstallWeightage(int32_t weightage) override {
    recorder.record("updateZVLInstallWeightage", weightage);
  }
  void updateProductProgress(int32_t progress) override {
    recorder.record("updateProductProgress", progress);
  }
  void updateInstallWeightage(const std::string& weightageJson) override {
    recorder.record("updateInstallWeightage", weightageJson);
  }
  void updateProgress(int32_t first, int32_t second) override {
    recorder.record("updateProgress", first, second);
  }
  void showInstallCompleteWidget(const std::string& text) override {
    recorder.record("showInstallCompleteWidget", text);
  }
};
