#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopApp.h"
#include "Event.h"
#include "Thread.h"

// Starts the suite's desktop service and desktop app with the command lines they expect, waits
// for the service's asynchronous product progress on a thread of its own, and for the app's
// message that its apps view is up. Log tag "VLDManager".
//
// The two events are made, destroyed and set under one lock, so a set can never meet an event
// that is being destroyed; a set while no wait is in progress is dropped.
class DesktopVLDManager : public VLDManager {
 public:
  static constexpr int32_t kDefaultZdsRoundMs = 120000;
  static constexpr int32_t kDefaultAppsUILoadedWaitMs = 20000;

  // The analytics workflow id of a kind (0 the installer run, 1 the installer workflow), used
  // when the command line gave none.
  using WorkflowIdSource = std::function<std::string(int kind)>;

  explicit DesktopVLDManager(int32_t zdsRoundMs = kDefaultZdsRoundMs,
                             int32_t appsUILoadedWaitMs = kDefaultAppsUILoadedWaitMs,
                             WorkflowIdSource workflowIds = WorkflowIdSource());
  ~DesktopVLDManager() override;
  DesktopVLDManager(const DesktopVLDManager&) = delete;
  DesktopVLDManager& operator=(const DesktopVLDManager&) = delete;

  bool launchZDS() override;
  bool launchZVL(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                 bool isNeedToSendProductInfoXMLPath) override;
  bool openVLD() override;
  void resetZDSTimer() override;
  void onAppsUILoaded() override;
  bool isProductInfoXMLArgumentAdded() override;
  void getProductXMLArguments() override;
  void shutDown() override;

  void getModeArguments(std::vector<std::string>& args);
  bool getProductXMLArguments(std::vector<std::string>& args, bool addSapCode);
  void getDeepLinkArguments(std::vector<std::string>& args);
  static void zdsWaitingThreadProc(void* manager);

  bool isZDSLaunched() const;
  // Rounds of the service's wait that ran out, each counted once its outcome is applied.
  uint64_t zdsRoundsRunOut() const { return zdsRoundsRunOut_.load(); }
  std::string helperBridgeName() const;
  // The executables, under the platform root.
  static std::string desktopServicePath();
  static std::string desktopAppPath();

 protected:
  // Starts the program without waiting for it: as the console user when this process is root
  // (never as root), else as this process's user. errorCode follows ProcessUtils::LaunchProcess.
  virtual bool startProgram(const std::string& path, const std::vector<std::string>& args,
                            bool bringToFront, int64_t& errorCode, int64_t& exitStatus);
  // Whether the desktop service may be started from the path.
  virtual bool isTrustedProgram(const std::string& path);
  // Where each product-information file gets its own new folder: "/tmp".
  virtual std::string productInfoBaseFolder();

 private:
  void waitLoop();
  // A new "<GUID>/<GUID>" channel name whose private folder is ready, announced to the Install
  // Helper; false when either fails (name is still set when the folder was made).
  bool reinitInstallHelper(std::string& name);
  bool startDesktopApp(const std::vector<std::string>& args, bool bringToFront);

  const int32_t zdsRoundMs_;
  const int32_t appsUILoadedWaitMs_;
  WorkflowIdSource workflowIds_;

  mutable std::mutex mutex_;  // guards the fields below
  bool isZDSLaunched_ = false;
  bool isProductInfoXMLArgumentAdded_ = false;
  std::string helperBridgeName_;
  QUENTA_Event_t* zdsWaitEvent_ = nullptr;
  QUENTA_Event_t* appsUILoadedEvent_ = nullptr;
  bool stopping_ = false;
  bool threadStarted_ = false;

  std::atomic<uint64_t> zdsRoundsRunOut_{0};
  quenta::Thread zdsWaitingThread_;
  std::mutex threadMutex_;  // start and join of the thread
};
