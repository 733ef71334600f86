#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

#include "DesktopApp.h"
#include "NativeLibrary.h"
#include "messaging/SkelmApi.h"

// The installer's side of the suite's messaging library (log tag "SkelmWrapperHelper"): loads
// the library the desktop-app installation put into the desktop common folder, registers as
// "VLDI", sends messages to the desktop common service and routes what arrives to the managers.
class NativeSkelmWrapperHelper : public SkelmWrapperHelper, public quenta::NativeLibrary {
 public:
  // libraryPath empty: "<desktop common folder>/KTQ/SkelmWrapper.dylib".
  explicit NativeSkelmWrapperHelper(std::string libraryPath = "");
  ~NativeSkelmWrapperHelper() override;

  bool initialize() override;
  void sendMessage(const std::string& name, const std::string& data) override;
  // Closes the library (its delivery thread ends first) and unloads it; later sends are dropped.
  void shutDown() override;

  // The receive callback handed to the library; runs on the library's delivery thread.
  static void onMessageReceived(SkelmMessage* message);

  static std::string DefaultLibraryPath();

 protected:
  SkelmInitializeFn initializeSkelmFn = nullptr;
  SkelmCloseFn closeSkelmFn = nullptr;
  SkelmSendFn sendMessageFn = nullptr;
  bool isInitialized = false;

 private:
  std::string libraryPath_;
  // Sends share it; initialize and the end of shutDown take it alone, so the library is never
  // unloaded under a send.
  std::shared_mutex lock_;
  bool isShutDown_ = false;
};
