/*
 * Serves as the mediator in tests without a page or window: each override writes an entry to one
 * recorder, and most do no more. The two localization lookups also answer from the scripted table,
 * showProxyAlert returns a preset flag, and showWelcomeScreen updates inherited state. The base
 * class's dispatcher and elevation thread are not replaced, so a test that drives them runs the
 * real code and finds its lookups recorded here. Fill the table and set the flag before the calls
 * that read them.
 */
#pragma once

// Records every call by its method name with the arguments as text, for the core's tests;
// sendMessageToView and handleMessageFromView record the message itself. Translations come
// from a scripted table (the key when absent).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SeamSupport.h"
#include "ViewMediatorBase.h"

class RecordingViewMediator : public ViewMediatorBase {
 public:
  // One list for the whole mediator, so a test can check the order of calls across methods, such
  // as a lookup that must come before a screen.
  seams::CallRecorder recorder;
  // Serves both text and URL lookups, which differ only in what they return for a missing key.
  std::map<std::string, std::string> translations;
  // Set it to false before showProxyAlert is called to take the caller's other branch.
  bool proxyAlertResult = true;

  // The base destructor waits for the elevation thread too, but by then the recorder, the
  // translations and these overrides are gone. Waiting here first keeps them alive for whatever
  // that thread still causes to be called; the second wait finds nothing to join.
  ~RecordingViewMediator() override { waitForElevationRequest(); }

  void sendMessageToView(const std::string& name, const std::string& data) override {
    recorder.record("sendMessageToView", name, data);
  }
  // The message ends here and does not go on to processMessageFromView, so no action runs. A test
  // that wants the action calls the dispatcher itself.
  void handleMessageFromView(const std::string& name, const std::string& data) override {
    recorder.record("handleMessageFromView", name, data);
  }
  void terminateApplication() override { recorder.record("terminateApplication"); }
  void showSignInView() override { recorder.record("showSignInView"); }
  // The lookup is recorded even when the key is missing, so welcomeContinue leaves an entry for
  // vli.common.continue; without a table entry the label it passes on is that key.
  std::string getLocalizedString(const std::string& key) override {
    recorder.record("getLocalizedString", key);
    auto found = translations.find(key);
    return found == translations.end() ? key : found->second;
  }
  // A missing URL comes back empty, so a key is not mistaken for an address.
  std::string getLocalizedURL(const std::string& key) override {
    recorder.record("getLocalizedURL", key);
    auto found = translations.find(key);
    return found == translations.end() ? "" : found->second;
  }
  void showWindow(const std::string& title) override { recorder.record("showWindow", title); }
  void hideWindow() override { recorder.record("hideWindow"); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    recorder.record("setProxyCredentials", user, password);
  }
  void loadTranslations(const std::string& locale) override {
    recorder.record("loadTranslations", locale);
  }

  void showStatusScreen(int32_t kind) override { recorder.record("showStatusScreen", kind); }
  void showWelcomeScreen(bool elevationInfo, bool showSSOInfo) override {
    // Both fields are inherited and are set before the call is recorded; note that showSSOInfo
    // ends up in webSSOMode.
    showElevationInfo = elevationInfo;
    webSSOMode = showSSOInfo;
    recorder.record("showWelcomeScreen", elevationInfo, showSSOInfo);
  }
  void showWebSSOPollingScreen() override { recorder.record("showWebSSOPollingScreen"); }
  void showTAVIScreen() override { recorder.record("showTAVIScreen"); }
  void showMainScreen() override { recorder.record("showMainScreen"); }
  void showProgressScreen() override { recorder.record("showProgressScreen"); }
  void showLaunchingScreen() override { recorder.record("showLaunchingScreen"); }
  void showPIINotice(bool showPII) override { recorder.record("showPIINotice", showPII); }
  void updateUserProfile() override { recorder.record("updateUserProfile"); }
  void initMessagingClient() override { recorder.record("initMessagingClient"); }
  // Arguments are recorded in signature order, and that order differs between the dialogs:
  // buttonsKind is second here but last in showConfirmationDialog. The record holds all nine
  // arguments, empty ones included.
  void showErrorAlert(const std::string& errorType, int32_t buttonsKind,
                      const std::string& errorCode, const std::string& errorParam,
                      const std::string& errorTitle, const std::string& moreInfoLink,
                      bool appendParamsAtEnd, const std::vector<std::string>& errorFixes,
                      const std::string& additionalErrorDescription) override {
    recorder.record("showErrorAlert", errorType, buttonsKind, errorCode, errorParam, errorTitle,
                    moreInfoLink, appendParamsAtEnd, errorFixes, additionalErrorDescription);
  }
  void showConfirmationDialog(const std::string& errorType, const std::string& errorTitle,
                              const std::string& errorParam, int32_t buttonsKind) override {
    recorder.record("showConfirmationDialog", errorType, errorTitle, errorParam, buttonsKind);
  }
  void showInformationDialog(const std::string& errorType, const std::string& errorTitle,
                             int32_t buttonsKind) override {
    recorder.record("showInformationDialog", errorType, errorTitle, buttonsKind);
  }
  void showIncompatibilityDialog(const std::string& errorType, const std::string& errorTitle,
                                 const std::string& errorCode, int32_t buttonsKind,
                                 const std::vector<std::string>& errorFixes) override {
    recorder.record("showIncompatibilityDialog", errorType, errorTitle, errorCode, buttonsKind,
                    errorFixes);
  }
  bool showProxyAlert() override {
    recorder.record("showProxyAlert");
    return proxyAlertResult;
  }
  void showQuitConfirmationFeedback() override { recorder.record("showQuitConfirmationFeedback"); }
  void showInstallCompleteWidget(const std::string& data) override {
    recorder.record("showInstallCompleteWidget", data);
  }
  void loadSurvey(const std::string& data) override { recorder.record("loadSurvey", data); }
  void loadOnboarding(const std::string& data) override {
    recorder.record("loadOnboarding", data);
  }
  void showOnboardingSpinner() override { recorder.record("showOnboardingSpinner"); }
  void showHRVProgress() override { recorder.record("showHRVProgress"); }
  void showHRVComplete() override { recorder.record("showHRVComplete"); }
  void showHRVQuitConfirm() override { recorder.record("showHRVQuitConfirm"); }
  // Percentages are recorded as given with no range check, so a value such as 101 shows up in the
  // record.
  void updateZVLInstallWeightage(int32_t percent) override {
    recorder.record("updateZVLInstallWeightage", percent);
  }
  void updateInstallWeightage(const std::string& data) override {
    recorder.record("updateInstallWeightage", data);
  }
  void updateZVLProgress(int32_t percent) override {
    recorder.record("updateZVLProgress", percent);
  }
  void updateVCRedistInitProgress() override { recorder.record("updateVCRedistInitProgress"); }
  void updateProductProgress(int32_t percent) override {
    recorder.record("updateProductProgress", percent);
  }
  void updateAsyncProgress(int32_t percent) override {
    recorder.record("updateAsyncProgress", percent);
  }
  void updateZdsInitProgress() override { recorder.record("updateZdsInitProgress"); }
  void updateProductExtractProgress() override {
    recorder.record("updateProductExtractProgress");
  }
};
