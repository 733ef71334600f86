#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "CBPacket.h"
#include "CommBridge.h"
#include "Thread.h"

// The channel between the installer that holds the machine's installer lock (the listener) and
// a second installer that finds the lock taken (the client). The listener tells each newcomer
// what it is doing; a newcomer of the same product asks it to come to the front and ends, one of
// another product shows error 81.
//
// The channel lives in a private folder of this user below /tmp, so only the same user's
// installers meet there. Owned by the application context; its threads reach the context
// through ApplicationContext::instanceIfAny.
class OtherInstallerHandler {
 public:
  static constexpr int32_t kListener = 0;
  static constexpr int32_t kClient = 1;
  static constexpr int32_t kNotStarted = 2;

  // Packets: the listener's active message, the client's "come to the front", and what the
  // channel itself queues when it breaks.
  static constexpr int32_t kActiveMessagePacket = 1;
  static constexpr int32_t kFocusPacket = 2;
  static constexpr int32_t kTerminatePacket = 5;

  static constexpr uint64_t kMaxListenerWaitMs = 600000;
  static constexpr uint32_t kClientOpenTimeoutMs = 8000;

  OtherInstallerHandler();
  // Stops the threads (they see the stop flag within moments) and joins them.
  virtual ~OtherInstallerHandler();
  OtherInstallerHandler(const OtherInstallerHandler&) = delete;
  OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;

  // kClient: connects to the listener at once. kListener: listens for newcomers until the
  // installer's wait time, counted from construction, has passed. Always true.
  bool start(int32_t mode);

  // -4 when the channel is not open; else what CommBridge::writePacket gives.
  int32_t sendPacket(int32_t id, const std::string& text);

  // The listener's wait in ms from the "installerWaitTime" text (seconds): no number gives 0
  // (nobody listens), a negative one or one above the limit gives the limit.
  static uint64_t ListenerWaitTimeMs(const std::string& installerWaitTime);
  // "velmora-installer-<uid>/{FF13E221-4279-40E1-BC6C-325B1A34EB3D}": the user's private folder.
  static std::string ChannelNameForUser(uid_t uid);

  // The channel's name, "<folder>/<name>" below /tmp; set before start.
  void setChannelName(const std::string& name) { channelName_ = name; }
  const std::string& channelName() const { return channelName_; }

  // "<activeMsg>" with sapCode, pageName, progress and timeElapsed; only our product code when
  // the XML cannot be made.
  std::string createActiveMessage() const;
  // False when the channel is to be given up.
  bool handlePacket(const quenta::CBPacket& packet);
  bool handleOtherInstallerActiveMessage(const std::string& text);
  bool handleFocusMessage();
  // The client's error 81 when no listener answered.
  void reportFailure(const std::string& reason, const std::string& subCode);

  int32_t mode() const { return mode_; }
  bool isReaderActive() const { return readerActive_; }
  // A listener that listens, or will listen again; false once it has given up by itself (its
  // time is up, or its channel was refused) or was stopped.
  bool isListenerActive() const { return listenerActive_; }
  uint64_t listenerWaitTimeMs() const { return listenerWaitMs_; }
  // The result of the last attempt to open the channel (0 open); a client waiting for a
  // listener has -6 here until it finds one.
  int32_t lastOpenResult() const { return lastOpenResult_; }

  // Brings this installer's window to the front when a newcomer of the same product asks; set
  // before start. Unset: only the log line.
  std::function<void()> bringToFront;

 protected:
  std::atomic<bool> readerActive_{false};
  std::atomic<bool> listenerActive_{false};
  std::atomic<int32_t> mode_{kNotStarted};

 private:
  static void ReaderEntry(void* self);
  static void SupervisorEntry(void* self);
  void readerThreadProc();
  void supervisorThreadProc();

  // Starts a reader unless one is active or we are stopping; false when it could not start.
  bool startReader();
  void joinReader();
  int32_t openAsListener();
  int32_t openAsClient();
  // Completes a listener's open wait that the stop flag cannot reach.
  void endListenerOpenWait();
  // Waits up to ms or until the stop flag is set; false when stopping.
  bool pause(uint64_t ms);
  uint64_t elapsedMs() const;

  std::string channelName_;
  std::atomic<uint64_t> listenerWaitMs_{kMaxListenerWaitMs};
  std::atomic<uint64_t> remainingWaitMs_{kMaxListenerWaitMs};
  std::atomic<int32_t> lastOpenResult_{0};
  const std::chrono::steady_clock::time_point startTime_;

  quenta::CommBridge bridge_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opening_{false};
  std::mutex stopLock_;
  std::condition_variable stopSignal_;

  std::mutex threadLock_;  // start and join of the reader
  quenta::Thread readerThread_;
  std::mutex startLock_;  // the supervisor: one per handler
  quenta::Thread supervisorThread_;
  bool supervisorStarted_ = false;
};
