#include "ViewMediatorBase.h"

#include <json/writer.h>

void ViewMediatorBase::showStatusScreen(int32_t) {
  sendMessageToView("showStatusScreen", "");
}

void ViewMediatorBase::showWelcomeScreen(bool elevationInfo, bool showSSOInfo) {
  showElevationInfo = elevationInfo;
  webSSOMode = showSSOInfo;
  sendMessageToView("showWelcomeScreen", "");
}

void ViewMediatorBase::showWebSSOPollingScreen() {
  sendMessageToView("showWebSSOPollingScreen", "");
}

void ViewMediatorBase::showTAVIScreen() {
  sendMessageToView("showTAVIScreen", "");
}

void ViewMediatorBase::showMainScreen() {
  sendMessageToView("showMainScreen", "");
}

void ViewMediatorBase::showProgressScreen() {
  sendMessageToView("showProgressScreen", "");
}

void ViewMediatorBase::showLaunchingScreen() {
  sendMessageToView("showLaunchingScreen", "");
}

void ViewMediatorBase::showPIINotice(bool) {
  sendMessageToView("showPIINotice", "");
}

void ViewMediatorBase::updateUserProfile() {
  sendMessageToView("updateUserProfile", "");
}

void ViewMediatorBase::initMessagingClient() {
  sendMessageToView("initMessagingClient", "");
}

void ViewMediatorBase::showErrorAlert(const std::string&, int32_t, const std::string&, const std::string&, const std::string&, const std::string&, bool, const std::vector<std::string>&, const std::string&) {
  sendMessageToView("showErrorAlert", "");
}

void ViewMediatorBase::showConfirmationDialog(const std::string&, const std::string&, const std::string&, int32_t) {
  sendMessageToView("showConfirmationDialog", "");
}

void ViewMediatorBase::showInformationDialog(const std::string&, const std::string&, int32_t) {
  sendMessageToView("showInformationDialog", "");
}

void ViewMediatorBase::showIncompatibilityDialog(const std::string&, const std::string&, const std::string&, int32_t, const std::vector<std::string>&) {
  sendMessageToView("showIncompatibilityDialog", "");
}

bool ViewMediatorBase::showProxyAlert() {
  sendMessageToView("showProxyAlert", "");
  return true;
}

void ViewMediatorBase::showQuitConfirmationFeedback() {
  sendMessageToView("showQuitConfirmationFeedback", "");
}

void ViewMediatorBase::showInstallCompleteWidget(const std::string&) {
  sendMessageToView("showInstallCompleteWidget", "");
}

void ViewMediatorBase::loadSurvey(const std::string&) {
  sendMessageToView("loadSurvey", "");
}

void ViewMediatorBase::loadOnboarding(const std::string&) {
  sendMessageToView("loadOnboarding", "");
}

void ViewMediatorBase::showOnboardingSpinner() {
  sendMessageToView("showOnboardingSpinner", "");
}

void ViewMediatorBase::showHRVProgress() {
  sendMessageToView("showHRVProgress", "");
}

void ViewMediatorBase::showHRVComplete() {
  sendMessageToView("showHRVComplete", "");
}

void ViewMediatorBase::showHRVQuitConfirm() {
  sendMessageToView("showHRVQuitConfirm", "");
}

void ViewMediatorBase::updateZVLInstallWeightage(int32_t) {
  sendMessageToView("updateZVLInstallWeightage", "");
}

void ViewMediatorBase::updateInstallWeightage(const std::string&) {
  sendMessageToView("updateInstallWeightage", "");
}

void ViewMediatorBase::updateZVLProgress(int32_t) {
  sendMessageToView("updateZVLProgress", "");
}

void ViewMediatorBase::updateVCRedistInitProgress() {
  sendMessageToView("updateVCRedistInitProgress", "");
}

void ViewMediatorBase::updateProductProgress(int32_t) {
  sendMessageToView("updateProductProgress", "");
}

void ViewMediatorBase::updateAsyncProgress(int32_t) {
  sendMessageToView("updateAsyncProgress", "");
}

void ViewMediatorBase::updateZdsInitProgress() {
  sendMessageToView("updateZdsInitProgress", "");
}

void ViewMediatorBase::updateProductExtractProgress() {
  sendMessageToView("updateProductExtractProgress", "");
}

Json::Value ViewMediatorBase::buildAlertButtons(int32_t) { return Json::Value(Json::objectValue); }

Json::Value ViewMediatorBase::buildHrvData(const std::string&) { return Json::Value(Json::objectValue); }

void ViewMediatorBase::sendJson(const std::string& name, const Json::Value&) { sendMessageToView(name, ""); }
