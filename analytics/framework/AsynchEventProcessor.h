#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Event.h"
#include "Mutex.h"
#include "Thread.h"

namespace quenta {
class Logger;
}

namespace AnalyticsFramework {

class AnalyticsManager;
struct AnalyticsData;

// What became of the items the processor was given.
struct ProcessorCounts {
  uint64_t sent = 0;       // handed to the owner's upload (worked or not)
  uint64_t discarded = 0;  // still queued when a drain or the stop ran out of time
  uint64_t dropped = 0;    // pushed out of a full queue
};

// The queue of one analytics service and the worker thread that uploads it through the owner.
// The queue is bounded (the oldest item makes room), and so are drain and stop: each gives the
// queue and the upload in flight their time, then discards what is queued and cancels the
// upload (the owner resends nothing after that), so the worker is joined at once.
class AsynchEventProcessor {
 public:
  static constexpr size_t kMaxQueuedItems = 1000;

  enum State : int32_t { kRunning = 4, kStopRequested = 3, kFinished = 5 };

  // Starts the worker (unless told not to: the tests' way to have one that never started).
  explicit AsynchEventProcessor(AnalyticsManager* owner, bool startWorker = true);
  // Stops the worker: see stop.
  ~AsynchEventProcessor();
  AsynchEventProcessor(const AsynchEventProcessor&) = delete;
  AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

  bool setLogger(quenta::Logger* logger);
  // False for a null item or one without an event, and when no worker runs.
  bool enqueue(AnalyticsData* item);
  // Waits up to the seconds for the queue to empty and the upload in flight to end; when time
  // runs out discards what is queued and cancels the upload, and stop then waits no more.
  // Always true.
  bool drain(uint32_t seconds);
  // Bounded end of the worker; later calls do nothing.
  void stop();

  ProcessorCounts counts() const;
  size_t queuedCount();

  static void MainThreadProc(void* processor);
  static bool sameSendContext(const AnalyticsData* first, const AnalyticsData* item);

 private:
  void takeMatching(std::vector<AnalyticsData*>& batch, const AnalyticsData* first);
  size_t clearQueue();
  void run();
  void reportDrops();
  // Waits (looking every 10 ms, at most limitMs on the clock) for the queue to empty and no
  // upload to be in flight; true when both came.
  bool waitUntilIdle(int64_t limitMs);
  bool idle();
  // Time is up: discards what is queued and cancels the upload in flight.
  void giveUp();

  std::atomic<int32_t> state_{kRunning};
  std::atomic<quenta::Logger*> logger_{nullptr};
  quenta::Mutex queueLock_;
  std::deque<AnalyticsData*> queue_;
  quenta::Thread thread_;
  bool threadStarted_ = false;
  bool stopped_ = false;
  bool inFlight_ = false;              // under queueLock_: the worker holds a batch
  std::atomic<bool> timeUp_{false};    // a drain ran out of time
  AnalyticsManager* owner_;
  QUENTA_Event_t* wake_ = nullptr;

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> discarded_{0};
  std::atomic<uint64_t> dropped_{0};
  uint64_t droppedReported_ = 0;  // under queueLock_
};

}  // namespace AnalyticsFramework
