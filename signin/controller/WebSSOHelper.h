#pragma once

// The web single-sign-on helper: opens web sign-in pages in the configured browser.

#include <functional>
#include <memory>
#include <string>

#include "SeamSupport.h"

class WebSSOHelper {
 public:
  virtual ~WebSSOHelper() = default;

  // The process-wide helper, made on first use; destroyInstance deletes it.
  static WebSSOHelper* getInstance();
  static void destroyInstance();
  static void setCreator(std::function<std::unique_ptr<WebSSOHelper>()> creator);

  // True when the page was handed to a browser.
  virtual bool openUrlInExternalBrowser(const std::string& url) = 0;

  // The lower-case configuration value "browser": the browser web sign-in should use.
  std::string browser;
};

class NullWebSSOHelper : public WebSSOHelper {
 public:
  bool openUrlInExternalBrowser(const std::string&) override {
    seams::LogNullCall("NullWebSSOHelper", "openUrlInExternalBrowser");
    return false;
  }
};

class RecordingWebSSOHelper : public WebSSOHelper {
 public:
  seams::CallRecorder recorder;
  bool openResult = true;
  bool openUrlInExternalBrowser(const std::string& url) override {
    recorder.record("openUrlInExternalBrowser", url);
    return openResult;
  }
};

using WebSSOHelperSingleton = seams::ServiceSingleton<WebSSOHelper, NullWebSSOHelper>;
inline WebSSOHelper* WebSSOHelper::getInstance() { return WebSSOHelperSingleton::get(); }
inline void WebSSOHelper::destroyInstance() { WebSSOHelperSingleton::destroy(); }
inline void WebSSOHelper::setCreator(std::function<std::unique_ptr<WebSSOHelper>()> creator) {
  WebSSOHelperSingleton::setCreator(std::move(creator));
}
