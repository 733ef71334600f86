#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "DesktopApp.h"
#include "Event.h"
#include "Thread.h"

// Installs one further product of the suite through the desktop app's apps component: registers
// for its status messages, shows progress, errors and confirmations, and moves the workflow on
// when the product is in. Two wait threads guard the conversation: one until the registration is
// acknowledged, one while status messages are expected. Log tag "ProductInstallManager".
//
// The two events are made, destroyed and set under one lock; a set while no wait is in
// progress is dropped. shutDown ends both threads, and none is started afterwards.
class DesktopProductInstallManager : public ProductInstallManager {
 public:
  static constexpr int32_t kDefaultAckRoundMs = 5000;
  static constexpr int32_t kDefaultAckResends = 24;
  static constexpr int32_t kDefaultResponseRoundMs = 200000;
  static constexpr int32_t kConflictingProcessError = 131;
  static constexpr int32_t kNoApplicableVersionError = 405;

  enum ProductStatusType : int32_t {
    Waiting = 0,
    Extracting = 1,
    Failed = 2,
    Cancelling = 3,
    Cancelled = 4,
    inProgress = 5,
    Finsihing = 6,
    Completed = 7,
    needConfirmation = 8,
    alreadyInstalled = 9,
  };

  struct ProductStatusMessage {
    ProductStatusType statusType = Waiting;
    bool cancelable = true;
    int32_t errorCode = 0;
    std::string errorParam;
    int32_t totalProgress = -1;
  };

  struct ProductConfirmation {
    std::string confirmationID;
    std::string confirmationVersion;
    std::string confirmationType;
    std::string continueButtonID;
  };

  enum PlindoBLMessageType : int32_t { kRegistrationAck = 0, kStatusMessage = 1 };

  explicit DesktopProductInstallManager(int32_t ackRoundMs = kDefaultAckRoundMs,
                                        int32_t ackResends = kDefaultAckResends,
                                        int32_t responseRoundMs = kDefaultResponseRoundMs);
  ~DesktopProductInstallManager() override;
  DesktopProductInstallManager(const DesktopProductInstallManager&) = delete;
  DesktopProductInstallManager& operator=(const DesktopProductInstallManager&) = delete;

  void registerWithPlindoBL() override;
  void processPlindoBLMsg(int32_t messageType, const std::string& payload) override;
  void productPerformAction(int32_t action) override;
  void resetPlindoBLTimer() override;
  void updateCancelButtonState(bool enabled) override;
  void getProductErrorKey(const ProductErrorRecord& error, const std::string& errorParam) override;
  bool isAlertPending() override;
  // Idempotent; also run by the destructor.
  void shutDown() override;

  bool parseStatusMsg(const std::string& payload, ProductStatusMessage& status);
  bool parseConfirmationMsg(const std::string& payload, ProductStatusMessage& status);
  void handleInstallStatusMsg(const ProductStatusMessage& status);
  void startPlindoBLResponseThread();
  void deregisterForStatusMessages();
  bool isProductInstallInProgress();

  static void plindoBLAckWaitingThreadProc(void* manager);
  static void plindoBLResponseWaitingThreadProc(void* manager);

  ProductConfirmation pendingConfirmation() const;

 protected:
  // Starts the function on the thread; false when it cannot.
  virtual bool startThread(quenta::Thread& thread, quenta::ThreadFunction function,
                           void* argument);

 private:
  struct WaitThread {
    quenta::Thread thread;
    bool held = false;                // a handle to join
    std::atomic<bool> active{false};  // the body has not returned yet
    // Told to stop; cleared only once the thread it was meant for has been joined, so a new
    // start cannot revive a thread that is about to end.
    std::atomic<bool> stop{false};
  };
  enum class StartResult { Started, AlreadyRunning, Failed, ShutDown };

  // Joins an ended thread held before starting the next; a running one is kept when
  // keepRunning, else joined first.
  StartResult startWaitThread(WaitThread& wait, quenta::ThreadFunction function,
                              bool keepRunning);
  void ackWaitLoop();
  void responseWaitLoop();
  // The response wait goes on: not told to stop, neither by a flag nor by the stop request.
  bool responseWanted() const;
  // A new event stored in the field; null when shut down, when (forResponse) the response wait
  // is no longer wanted, or when the event cannot be made.
  QUENTA_Event_t* beginWait(QUENTA_Event_t*& field, bool forResponse);
  // Clears the field and destroys the event; true when shut down meanwhile.
  bool endWait(QUENTA_Event_t*& field, QUENTA_Event_t* event);
  void sendMessage(const std::string& name, const std::string& data);
  void connectionError(const std::string& detail);
  void setState(int32_t state);
  void showConfirmation(const ProductStatusMessage& status);

  const int32_t ackRoundMs_;
  const int32_t ackResends_;
  const int32_t responseRoundMs_;
  const std::map<std::string, ProductStatusType> statusNames;

  std::atomic<bool> isResponseThreadRunning{false};
  std::atomic<bool> isErrorAlertShown{false};
  std::atomic<bool> isConfirmationPending{false};
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex confirmationMutex_;
  ProductConfirmation confirmation;

  std::mutex eventMutex_;  // the two event fields
  QUENTA_Event_t* responseWaitEvent = nullptr;
  QUENTA_Event_t* ackWaitEvent = nullptr;

  std::mutex threadMutex_;  // start and join of the wait threads
  WaitThread ackThread;
  WaitThread responseThread;
};
