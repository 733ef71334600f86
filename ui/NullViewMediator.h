#pragma once

// A mediator with no page behind it: every message is dropped with a log line. It stands in
// for the page-showing mediator where this build has none.

#include <string>

#include "SeamSupport.h"
#include "ViewMediatorBase.h"

class NullViewMediator : public ViewMediatorBase {
 public:
  ~NullViewMediator() override { waitForElevationRequest(); }
  void sendMessageToView(const std::string&, const std::string&) override {
    log("sendMessageToView");
  }
  void handleMessageFromView(const std::string&, const std::string&) override {
    log("handleMessageFromView");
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

 private:
  static void log(const char* method) { seams::LogNullCall("NullViewMediator", method); }
};
