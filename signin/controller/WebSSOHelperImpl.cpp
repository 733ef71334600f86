#include "WebSSOHelperImpl.h"

#include <map>
#include <vector>

#include "BrowserChoice.h"
#include "CoreLog.h"
#include "IngestWrapper.h"
#include "QTRWrapper.h"
#include "WorkflowAddress.h"
#include "foundation/Browser.h"
#include "foundation/ServiceUrl.h"
#include "foundation/StringUtils.h"
#include "platform/Settings.h"

namespace {

constexpr char kTag[] = "openUrlInExternalBrowser";

// Scheme and host only: the rest of a sign-in address may carry a code or a token.
std::string AddressForLog(const std::string& url) {
  const std::string origin = zorvo::tolvcontroller::SchemeAndHost(url);
  return origin.empty() ? "(no address)" : origin + "/...";
}

}  // namespace

WebSSOHelperImpl::WebSSOHelperImpl(const std::string& configuredBrowser,
                                   std::unique_ptr<BrowserLauncher> launcher)
    : browserAsConfigured(configuredBrowser), launcher_(std::move(launcher)) {
  browser = quenta::ToLowerCopy(configuredBrowser);
}

void WebSSOHelperImpl::sendOutcome(const char* name, const char* value) {
  QTRWrapper::getInstance()->sendServiceEventWithParams(
      name, {{"webSSOBrowser", browserAsConfigured}});
  IngestWrapper::getInstance()->sendEvent(name, "SSO", "render", "system-browser", value,
                                          {{"consumer.name", browserAsConfigured}});
}

bool WebSSOHelperImpl::openUrlInExternalBrowser(const std::string& url) {
  // The address comes from a server: it is never read by a shell, and only a web address of
  // the service rule reaches a browser, as one argument.
  if (!quenta::IsAcceptableServiceUrl(url, platform::GetSettings().allowLoopbackHttp) ||
      !quenta::IsSafeWebURL(url)) {
    CoreLog(kTag, 50, "", "%s", "Refused to open an address that is not a plain https address");
    sendOutcome(kUnidentified, "default-system-browser");
    return false;
  }

  std::vector<std::string> command;
  if (openUrlInNamedBrowser(this, url, command)) {
    const std::string shown = command.front() + " " + AddressForLog(url);
    CoreLog(kTag, 30, "", "Browser identified. Command is %s", shown.c_str());
    const int status = launcher_->runCommand(command);
    if (status == 0) {
      sendOutcome(kSuccess, "browser");
      return true;
    }
    CoreLog(kTag, 50, "", "Command %s failed with return code %d. Opening URL in default browser",
            shown.c_str(), status);
    sendOutcome(kFallback, "system-browser");
    return launcher_->openInDefaultBrowser(url);
  }

  std::string reason;
  if (!checkBrowserInstalled(this, reason) && reason == "browser-not-installed") {
    // A supported browser that is missing here is a command that failed.
    CoreLog(kTag, 50, "", "Browser %s not installed. Opening URL in default browser",
            browserAsConfigured.c_str());
    sendOutcome(kFallback, "system-browser");
    return launcher_->openInDefaultBrowser(url);
  }
  CoreLog(kTag, 30, "", "Browser %s unidentified. Opening URL in default browser",
          browserAsConfigured.c_str());
  sendOutcome(kUnidentified, "default-system-browser");
  return launcher_->openInDefaultBrowser(url);
}
