#pragma once

// The web single-sign-on helper of the installer: opens the delegation service's external page
// in the configured browser, else in the default browser, and reports the way it took to both
// analytics services.

#include <memory>
#include <string>

#include "BrowserLauncher.h"
#include "WebSSOHelper.h"

class WebSSOHelperImpl : public WebSSOHelper {
 public:
  static constexpr char kSuccess[] = "btx-webSSO-openBrowser-success";
  static constexpr char kFallback[] = "btx-webSSO-openBrowser-fallback";
  static constexpr char kUnidentified[] = "btx-webSSO-openBrowser-unidentified";

  // configuredBrowser: the configuration's "browser" as written there; `browser` gets its
  // lower-case copy, which is what the browser is looked up by.
  explicit WebSSOHelperImpl(const std::string& configuredBrowser,
                            std::unique_ptr<BrowserLauncher> launcher =
                                std::make_unique<SystemBrowserLauncher>());

  // True when a browser was started with the address. Only an absolute https address (plain
  // http to a loopback host with allowLoopbackHttp) without blanks or control characters is
  // opened; any other is refused with the unidentified outcome's events and false.
  bool openUrlInExternalBrowser(const std::string& url) override;

  // As configured; what the events carry.
  const std::string browserAsConfigured;

 private:
  void sendOutcome(const char* name, const char* value);

  std::unique_ptr<BrowserLauncher> launcher_;
};
