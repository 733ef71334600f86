#pragma once

// The web single-sign-on helper: opens web sign-in pages in the configured browser.

#include <string>

#include "SeamSupport.h"

class WebSSOHelper {
 public:
  virtual ~WebSSOHelper() = default;
  // True when the page was handed to the browser.
  virtual bool openSignInPage(const std::string& url) = 0;
};

class NullWebSSOHelper : public WebSSOHelper {
 public:
  bool openSignInPage(const std::string&) override {
    seams::LogNullCall("NullWebSSOHelper", "openSignInPage");
    return false;
  }
};

class RecordingWebSSOHelper : public WebSSOHelper {
 public:
  seams::CallRecorder recorder;
  bool openResult = true;
  bool openSignInPage(const std::string& url) override {
    recorder.record("openSignInPage", url);
    return openResult;
  }
};
