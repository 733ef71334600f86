#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "AuthCheckTrigger.h"
#include "signin/base/TolvFileWatcher.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Watches the suite's sign-in notification file on a thread of its own and hands each new
// "SIGNIN" or "SIGNOUT" to the callback as a trigger. Deliveries are debounced process-wide: a
// change within the delay of the last delivery is held, and the newest held change is delivered
// once the delay after the first held one has passed.
class TolvSSOHandler : public std::enable_shared_from_this<TolvSSOHandler> {
 public:
  using Trigger = tolvcontroller::AuthCheckTrigger;
  using Callback = std::function<void(Trigger)>;

  // The new handler, also the process-wide one; a previous one still watching is stopped (its
  // watcher thread and delay thread have ended) first. Not watching yet.
  static std::shared_ptr<TolvSSOHandler> Create(Callback callback);
  ~TolvSSOHandler();
  TolvSSOHandler(const TolvSSOHandler&) = delete;
  TolvSSOHandler& operator=(const TolvSSOHandler&) = delete;

  void StartWatching();
  // Ends the watcher thread and a waiting delay thread; nothing is delivered after it returns.
  void StopWatching();

  // The debounce delay, 5 s unless a test shortens it; set before StartWatching.
  void SetDeliveryDelay(std::chrono::milliseconds delay) { deliveryDelay = delay; }
  const std::string& GetFlagFilePath() const { return flagFilePath; }
  // True while the watcher thread's file watcher watches: changes from then on are seen.
  bool IsWatching();

 private:
  explicit TolvSSOHandler(Callback callbackIn);

  void StartSSOFileWatcher();
  // The file is read here, not by the file watcher, so that it is read bounded and checked.
  void OnFlagFileChanged(TolvFileWatcher::TolvFileWatcher_Status status);
  bool ProcessSSOFileData(const std::string& content);
  void CallbackAsync(Trigger trigger, unsigned int delaySeconds);
  void CallbackAsync(Trigger trigger, std::chrono::milliseconds delay);
  void RunDelayThread();
  void EndDelayThread();
  // With the debounce mutex held.
  void Deliver(Trigger trigger);
  // One error line per distinct refused change, however many events report it.
  void LogRefused(const std::string& key, bool unknownContent, const std::string& detail);

  std::mutex controlMutex;  // StartWatching and StopWatching
  std::future<void> watcherThread;
  std::mutex watcherMutex;  // fileWatcher
  std::shared_ptr<TolvFileWatcher> fileWatcher;
  // Nanoseconds since the epoch of the last change acted on, and its content: a change is new
  // when its time is newer, or equal with another content.
  std::atomic<int64_t> lastProcessedChangeNs{0};
  std::string lastProcessedContent;  // watcher thread only
  std::string lastRefusedKey;        // watcher thread only
  std::string currentChangeKey;      // watcher thread only: the change being looked at
  std::string flagFilePath;
  uid_t expectedOwner = 0;
  std::condition_variable delayCondition;  // with the debounce mutex
  unsigned delayThreads = 0;               // under the debounce mutex
  std::atomic<bool> stopped{true};
  bool startedOnce = false;
  std::chrono::milliseconds deliveryDelay{std::chrono::seconds(5)};
  Callback callback;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
