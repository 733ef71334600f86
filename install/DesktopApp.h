#pragma once

// The desktop service and app launcher, the messaging library, the product install managers
// and the log-collection workflow.

#include <cstdint>
#include <string>

#include "SeamSupport.h"

class VLDManager {
 public:
  virtual ~VLDManager() = default;

  // The account the desktop app is launched as; empty: this process's own. A root process sets
  // the console user here, so the app never runs as root.
  std::string launchUser;

  virtual bool launchZDS() = 0;
  virtual bool openVLD() = 0;
  virtual bool launchZVL(bool waitForUI, bool reinitInstallHelper, bool silentLaunch,
                         bool passProductInfoPath) = 0;
  virtual void getProductXMLArguments() = 0;
  virtual bool isProductInfoXMLArgumentAdded() = 0;
  // An asynchronous progress event arrived: the desktop-service wait starts a fresh round.
  virtual void resetZDSTimer() = 0;
  // The desktop app reports that its apps view is up.
  virtual void onAppsUILoaded() = 0;
  // Ends the desktop-service wait thread; called at shut-down before the managers go.
  virtual void shutDown() {}
};

// Nothing can be launched here.
class NullVLDManager : public VLDManager {
 public:
  bool launchZDS() override {
    log("launchZDS");
    return false;
  }
  bool openVLD() override {
    log("openVLD");
    return false;
  }
  bool launchZVL(bool, bool, bool, bool) override {
    log("launchZVL");
    return false;
  }
  void getProductXMLArguments() override { log("getProductXMLArguments"); }
  bool isProductInfoXMLArgumentAdded() override {
    log("isProductInfoXMLArgumentAdded");
    return false;
  }
  void resetZDSTimer() override { log("resetZDSTimer"); }
  void onAppsUILoaded() override { log("onAppsUILoaded"); }

 private:
  static void log(const char* method) { seams::LogNullCall("NullVLDManager", method); }
};

class RecordingVLDManager : public VLDManager {
 public:
  seams::CallRecorder recorder;
  bool launchResult = true;
  bool productInfoArgumentAdded = false;

  bool launchZDS() override {
    recorder.record("launchZDS");
    return launchResult;
  }
  bool openVLD() override {
    recorder.record("openVLD");
    return launchResult;
  }
  bool launchZVL(bool waitForUI, bool reinitInstallHelper, bool silentLaunch,
                 bool passProductInfoPath) override {
    recorder.record("launchZVL", waitForUI, reinitInstallHelper, silentLaunch,
                    passProductInfoPath, launchUser);
    return launchResult;
  }
  void getProductXMLArguments() override { recorder.record("getProductXMLArguments"); }
  bool isProductInfoXMLArgumentAdded() override {
    recorder.record("isProductInfoXMLArgumentAdded");
    return productInfoArgumentAdded;
  }
  void resetZDSTimer() override { recorder.record("resetZDSTimer"); }
  void onAppsUILoaded() override { recorder.record("onAppsUILoaded"); }
  void shutDown() override { recorder.record("shutDown"); }
};

class SkelmWrapperHelper {
 public:
  virtual ~SkelmWrapperHelper() = default;
  virtual bool initialize() = 0;
  virtual void sendMessage(const std::string& name, const std::string& data) = 0;
  // Closes the messaging: no message is delivered once it returns. Called at shut-down before
  // the managers that receive messages go.
  virtual void shutDown() {}
};

class NullSkelmWrapperHelper : public SkelmWrapperHelper {
 public:
  bool initialize() override {
    seams::LogNullCall("NullSkelmWrapperHelper", "initialize");
    return false;
  }
  void sendMessage(const std::string&, const std::string&) override {
    seams::LogNullCall("NullSkelmWrapperHelper", "sendMessage");
  }
};

class RecordingSkelmWrapperHelper : public SkelmWrapperHelper {
 public:
  seams::CallRecorder recorder;
  bool initializeResult = true;
  bool initialize() override {
    recorder.record("initialize");
    return initializeResult;
  }
  void sendMessage(const std::string& name, const std::string& data) override {
    recorder.record("sendMessage", name, data);
  }
  void shutDown() override { recorder.record("shutDown"); }
};

struct ProductErrorRecord {
  int32_t code = 0;
};

class ProductInstallManager {
 public:
  static constexpr int32_t kActionInstall = 0;
  static constexpr int32_t kActionLaunch = 1;
  static constexpr int32_t kActionCancel = 2;

  virtual ~ProductInstallManager() = default;
  virtual void productPerformAction(int32_t action) = 0;
  virtual void registerWithPlindoBL() = 0;
  virtual void resetPlindoBLTimer() = 0;
  virtual void updateCancelButtonState(bool enabled) = 0;
  virtual void getProductErrorKey(const ProductErrorRecord& error, const std::string& subCode) = 0;
  // A message of the apps component: 0 registration acknowledgement, 1 status.
  virtual void processPlindoBLMsg(int32_t messageType, const std::string& payload) = 0;
  // A product error alert or a confirmation is up.
  virtual bool isAlertPending() = 0;
  // Ends both wait threads; called at shut-down after the messaging has closed, before the
  // managers the threads report to go.
  virtual void shutDown() {}
};

class NullProductInstallManager : public ProductInstallManager {
 public:
  void productPerformAction(int32_t) override { log("productPerformAction"); }
  void registerWithPlindoBL() override { log("registerWithPlindoBL"); }
  void resetPlindoBLTimer() override { log("resetPlindoBLTimer"); }
  void updateCancelButtonState(bool) override { log("updateCancelButtonState"); }
  void getProductErrorKey(const ProductErrorRecord&, const std::string&) override {
    log("getProductErrorKey");
  }
  void processPlindoBLMsg(int32_t, const std::string&) override { log("processPlindoBLMsg"); }
  bool isAlertPending() override {
    log("isAlertPending");
    return false;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullProductInstallManager", method); }
};

class RecordingProductInstallManager : public ProductInstallManager {
 public:
  seams::CallRecorder recorder;
  void productPerformAction(int32_t action) override {
    recorder.record("productPerformAction", action);
  }
  void registerWithPlindoBL() override { recorder.record("registerWithPlindoBL"); }
  void resetPlindoBLTimer() override { recorder.record("resetPlindoBLTimer"); }
  void updateCancelButtonState(bool enabled) override {
    recorder.record("updateCancelButtonState", enabled);
  }
  void getProductErrorKey(const ProductErrorRecord& error, const std::string& subCode) override {
    recorder.record("getProductErrorKey", error.code, subCode);
  }
  void processPlindoBLMsg(int32_t messageType, const std::string& payload) override {
    recorder.record("processPlindoBLMsg", messageType, payload);
  }
  bool alertPending = false;
  bool isAlertPending() override {
    recorder.record("isAlertPending");
    return alertPending;
  }
  void shutDown() override { recorder.record("shutDown"); }
};

class AsyncProductInstallManager {
 public:
  virtual ~AsyncProductInstallManager() = default;
  virtual int32_t readProductsXML() = 0;
  virtual bool isAsyncInstallSupported() = 0;
  // True when every listed product installed.
  virtual bool installAsyncProducts() = 0;
  // A deployment event of the desktop service.
  virtual void processDeploymentEvent(const std::string& payload) = 0;

  std::string productsFolder;  // the ESD's products folder, set by pre-initialisation
};

// No products are listed, so nothing is installed alongside.
class NullAsyncProductInstallManager : public AsyncProductInstallManager {
 public:
  int32_t readProductsXML() override {
    log("readProductsXML");
    return 0;
  }
  bool isAsyncInstallSupported() override {
    log("isAsyncInstallSupported");
    return false;
  }
  bool installAsyncProducts() override {
    log("installAsyncProducts");
    return true;
  }
  void processDeploymentEvent(const std::string&) override { log("processDeploymentEvent"); }

 private:
  static void log(const char* method) {
    seams::LogNullCall("NullAsyncProductInstallManager", method);
  }
};

class RecordingAsyncProductInstallManager : public AsyncProductInstallManager {
 public:
  seams::CallRecorder recorder;
  int32_t productCount = 0;
  bool asyncSupported = false;
  int32_t readProductsXML() override {
    recorder.record("readProductsXML", productsFolder);
    return productCount;
  }
  bool isAsyncInstallSupported() override {
    recorder.record("isAsyncInstallSupported");
    return asyncSupported;
  }
  bool installAsyncProducts() override {
    recorder.record("installAsyncProducts");
    return true;
  }
  void processDeploymentEvent(const std::string& payload) override {
    recorder.record("processDeploymentEvent", payload);
  }
};

class HrvWorkflowHandler {
 public:
  virtual ~HrvWorkflowHandler() = default;
  // Collects the logs for the error code (decimal text) the workflow kept.
  virtual void startHrvWorkflow(const std::string& errorCode) = 0;
  // Ends a run in progress (its download and its tool) and waits for it; called at shut-down
  // before the managers and wrappers the run reports to go.
  virtual void shutDown() {}
};

class NullHrvWorkflowHandler : public HrvWorkflowHandler {
 public:
  void startHrvWorkflow(const std::string&) override {
    seams::LogNullCall("NullHrvWorkflowHandler", "startHrvWorkflow");
  }
};

class RecordingHrvWorkflowHandler : public HrvWorkflowHandler {
 public:
  seams::CallRecorder recorder;
  void startHrvWorkflow(const std::string& errorCode) override {
    recorder.record("startHrvWorkflow", errorCode);
  }
};
