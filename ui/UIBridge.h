#pragma once

// The user interface's process-level operations: the run loop, the browser check and
// bringing the window to the front.

#include <cstdint>
#include <string>

#include "BrowserChoice.h"
#include "SeamSupport.h"
#include "WebSSOHelper.h"

class UIBridge {
 public:
  virtual ~UIBridge() = default;
  // Hands the main thread to the run loop; its value is the interactive run's exit code.
  virtual int32_t runApplication() = 0;
  // On false, reason is "browser-not-supported" or "browser-not-installed".
  virtual bool checkBrowserInstalled(WebSSOHelper* helper, std::string& reason) {
    return ::checkBrowserInstalled(helper, reason);
  }
  virtual void bringApplicationToFront() = 0;
  // "--dims=x:y:w:h:z" of the main window, for a process that takes over the window's place.
  virtual std::string getWindowDimsArgument() = 0;
  // The main window's close button; off while a step must not be interrupted.
  virtual void setWindowCloseButtonEnabled(bool enabled) = 0;
};

// No run loop to run; the browser check is the real one.
class NullUIBridge : public UIBridge {
 public:
  int32_t runApplication() override {
    log("runApplication");
    return 0;
  }
  void bringApplicationToFront() override { log("bringApplicationToFront"); }
  std::string getWindowDimsArgument() override {
    log("getWindowDimsArgument");
    return "";
  }
  void setWindowCloseButtonEnabled(bool) override { log("setWindowCloseButtonEnabled"); }

 private:
  static void log(const char* method) { seams::LogNullCall("NullUIBridge", method); }
};

class RecordingUIBridge : public UIBridge {
 public:
  seams::CallRecorder recorder;
  int32_t runResult = 0;
  bool browserInstalled = true;
  std::string browserReason;

  int32_t runApplication() override {
    recorder.record("runApplication");
    return runResult;
  }
  bool checkBrowserInstalled(WebSSOHelper* helper, std::string& reason) override {
    recorder.record("checkBrowserInstalled", helper != nullptr);
    reason = browserInstalled ? "" : browserReason;
    return browserInstalled;
  }
  void bringApplicationToFront() override { recorder.record("bringApplicationToFront"); }
  std::string getWindowDimsArgument() override {
    recorder.record("getWindowDimsArgument");
    return windowDims;
  }
  void setWindowCloseButtonEnabled(bool enabled) override {
    recorder.record("setWindowCloseButtonEnabled", enabled);
  }
  std::string windowDims;
};
