#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "AuthCheckTrigger.h"
#include "TolvController.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/ThreadWrapper.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::kLogDebug;
using tolv::internal::kLogError;
using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;

namespace {

const char kTag[] = "TolvController";
const char kAdhocTag[] = "InternalAdhocRequest";

// Detached work still running; the controller's destructor waits for it to reach zero, so no
// detached thread outlives the controller it works on.
struct DetachedWork {
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;
};

DetachedWork& Detached() {
  static DetachedWork* work = new DetachedWork;  // never destroyed: detached threads may end late
  return *work;
}

}  // namespace

void RunDetachedNamedThread(std::function<void()> work, std::string name,
                            std::function<void()> whenSkipped) {
  DetachedWork& detached = Detached();
  {
    std::lock_guard<std::mutex> lock(detached.mutex);
    ++detached.running;
  }
  auto body = [work = std::move(work), whenSkipped = std::move(whenSkipped)]() {
    // Taken before the thread exists, so a destructor that has set run state 3 either waits
    // for this work or the work sees state 3 here.
    if (runState.load() == kShuttingDown) {
      if (whenSkipped) whenSkipped();
    } else {
      try {
        if (work) work();
      } catch (const std::exception& error) {
        LibraryLog(kTag, kLogError, "", "%s: detached work ended by an exception: %s",
                   "RunDetachedNamedThread", error.what());
      } catch (...) {
        LibraryLog(kTag, kLogError, "", "%s: detached work ended by an exception: %s",
                   "RunDetachedNamedThread", "unknown");
      }
    }
  };
  try {
    std::thread thread([body = std::move(body), name]() {
      tolv::internal::threading::ThreadWrapper::RunNamed(body, name);
      DetachedWork& done = Detached();
      std::lock_guard<std::mutex> lock(done.mutex);
      --done.running;
      done.ended.notify_all();
    });
    thread.detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(detached.mutex);
    --detached.running;
    detached.ended.notify_all();
    throw;
  }
}

bool WaitForDetachedWork(std::chrono::milliseconds bound) {
  DetachedWork& detached = Detached();
  std::unique_lock<std::mutex> lock(detached.mutex);
  return detached.ended.wait_for(lock, bound, [&] { return detached.running == 0; });
}

void TolvController::ForceProfileRefresh(AuthCheckTrigger trigger, unsigned int delaySeconds) {
  LibraryLog(kTag, kLogInfo, "", "%s: cause: %d, delay: %d", "ForceProfileRefresh",
             static_cast<int>(trigger), static_cast<int>(delaySeconds));
  std::unique_lock<std::mutex> deadlineLock(deadlineMutex);
  std::lock_guard<std::mutex> controllerLock(controllerMutex);
  if (runState.load() == kShuttingDown) return;
  // The newest trigger and its deadline replace whatever was pending, even a nearer deadline.
  pendingTrigger = trigger;
  authCheckDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(delaySeconds);
  deadlineLock.unlock();
  recurringCheckCondition.notify_one();
}

void TolvController::AsyncForceProfileRefresh(AuthCheckTrigger trigger,
                                              unsigned int delaySeconds) {
  RunDetachedNamedThread([this, trigger, delaySeconds]() {
    ForceProfileRefresh(trigger, delaySeconds);
  }, "");
}

void TolvController::HandleSSOEvent(AuthCheckTrigger trigger) {
  LibraryLog(kAdhocTag, kLogDebug, "", "%s: cause: %d", "HandleSSOEvent",
             static_cast<int>(trigger));
  ForceProfileRefresh(trigger, 0);
}

}  // namespace tolvcontroller
}  // namespace zorvo
