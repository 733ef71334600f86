#include "AsynchEventProcessor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "AnalyticsData.h"
#include "AnalyticsManager.h"
#include "AnalyticsTimings.h"
#include "Logger.h"

namespace AnalyticsFramework {

namespace {

constexpr int64_t kPollMs = 10;

}  // namespace

AsynchEventProcessor::AsynchEventProcessor(AnalyticsManager* owner, bool startWorker)
    : thread_(false), owner_(owner) {
  wake_ = CreateEvnt();
  // Without the wake event the worker could only spin, so it is not started at all.
  if (startWorker && wake_ != nullptr) threadStarted_ = thread_.Start(MainThreadProc, this);
}

AsynchEventProcessor::~AsynchEventProcessor() {
  stop();
  if (wake_ != nullptr) DestroyEvent(wake_);
}

bool AsynchEventProcessor::setLogger(quenta::Logger* logger) {
  logger_.store(logger);
  return true;
}

bool AsynchEventProcessor::enqueue(AnalyticsData* item) {
  if (item == nullptr || !item->event) return false;
  quenta::Logger* logger = logger_.load();
  if (!threadStarted_ || wake_ == nullptr || state_.load() != kRunning) {
    if (logger) logger->Info("Thread is not live or event is not created. So event will NOT not be sent");
    return false;
  }
  AnalyticsData* oldest = nullptr;
  {
    quenta::ScopedLock guard(queueLock_);
    if (queue_.size() >= kMaxQueuedItems) {
      oldest = queue_.front();
      queue_.pop_front();
      dropped_.fetch_add(1);
    }
    queue_.push_back(item);
  }
  SetEvnt(wake_);
  // A dropped item is gone for good: free it now rather than at the end of the run.
  if (oldest != nullptr) owner_->removeEvent(oldest->event->guidHandle);
  return true;
}

bool AsynchEventProcessor::sameSendContext(const AnalyticsData* first, const AnalyticsData* item) {
  return first != nullptr && item != nullptr && first->sendContext == item->sendContext;
}

void AsynchEventProcessor::takeMatching(std::vector<AnalyticsData*>& batch,
                                        const AnalyticsData* first) {
  quenta::ScopedLock guard(queueLock_);
  size_t putBack = 0;
  while (queue_.size() > putBack) {
    AnalyticsData* item = queue_.front();
    queue_.pop_front();
    if (sameSendContext(first, item)) {
      batch.push_back(item);
    } else {
      queue_.push_back(item);
      ++putBack;
    }
  }
}

size_t AsynchEventProcessor::clearQueue() {
  quenta::ScopedLock guard(queueLock_);
  const size_t count = queue_.size();
  queue_.clear();
  return count;
}

size_t AsynchEventProcessor::queuedCount() {
  quenta::ScopedLock guard(queueLock_);
  return queue_.size();
}

ProcessorCounts AsynchEventProcessor::counts() const {
  ProcessorCounts counts;
  counts.sent = sent_.load();
  counts.discarded = discarded_.load();
  counts.dropped = dropped_.load();
  return counts;
}

void AsynchEventProcessor::MainThreadProc(void* processor) {
  static_cast<AsynchEventProcessor*>(processor)->run();
}

void AsynchEventProcessor::run() {
  for (;;) {
    const size_t queued = queuedCount();
    if (queued == 0) {
      if (state_.load() == kStopRequested) break;
      if (WaitforEvent(wake_, kQuentaEventWaitForever) == 2) {
        if (quenta::Logger* logger = logger_.load()) logger->Warn("", "failure in WaitforEvent");
        // Waiting cannot work; leave rather than spin.
        break;
      }
      continue;
    }
    AnalyticsData* first = nullptr;
    {
      // Taken and marked in flight at once, so a drain never sees neither.
      quenta::ScopedLock guard(queueLock_);
      if (queue_.empty()) continue;  // a drain emptied the queue meanwhile
      first = queue_.front();
      queue_.pop_front();
      inFlight_ = true;
    }
    std::vector<AnalyticsData*> batch{first};
    if (owner_->batchMode) takeMatching(batch, first);
    if (quenta::Logger* logger = logger_.load()) {
      logger->Info("Event with guid '%s' is being sent", first->event->eventGuid.c_str());
    }
    owner_->sendEvents(batch);
    sent_.fetch_add(batch.size());
    for (AnalyticsData* item : batch) owner_->removeEvent(item->event->guidHandle);
    quenta::ScopedLock guard(queueLock_);
    inFlight_ = false;
  }
  if (quenta::Logger* logger = logger_.load()) {
    logger->Info("Async thread is completed. Now exiting from function.");
  }
  // Last: stop may free the processor once it reads this.
  state_.store(kFinished);
}

bool AsynchEventProcessor::idle() {
  quenta::ScopedLock guard(queueLock_);
  return queue_.empty() && !inFlight_;
}

bool AsynchEventProcessor::waitUntilIdle(int64_t limitMs) {
  // Bounded by the clock rather than by a count of naps: on a loaded machine every nap is late.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (idle() || state_.load() == kFinished) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPollMs)));
  }
}

void AsynchEventProcessor::giveUp() {
  timeUp_.store(true);
  const size_t discarded = clearQueue();
  discarded_.fetch_add(discarded);
  quenta::Logger* logger = logger_.load();
  if (discarded != 0 && logger) {
    logger->Info("Discarding all the queued up events. Total %d events will be discared",
                 static_cast<int>(discarded));
  }
  bool inFlight = false;
  {
    quenta::ScopedLock guard(queueLock_);
    inFlight = inFlight_;
  }
  if (!inFlight) return;
  // Its answer is not waited for: the event counts as not received, and is not sent again.
  if (logger) logger->Info("Cancelling the upload in flight");
  owner_->cancelUploads();
}

void AsynchEventProcessor::reportDrops() {
  const uint64_t dropped = dropped_.load();
  uint64_t fresh = 0;
  {
    quenta::ScopedLock guard(queueLock_);
    fresh = dropped - droppedReported_;
    droppedReported_ = dropped;
  }
  quenta::Logger* logger = logger_.load();
  if (fresh != 0 && logger) {
    logger->Warn("", "The event queue was full: %llu oldest events were dropped",
                 static_cast<unsigned long long>(fresh));
  }
}

bool AsynchEventProcessor::drain(uint32_t seconds) {
  quenta::Logger* logger = logger_.load();
  if (logger) logger->Info("Waiting for maximum %d seconds before discarding all queued up events.",
                           static_cast<int>(seconds));
  const bool done = waitUntilIdle(static_cast<int64_t>(seconds) * 1000);
  reportDrops();
  if (!done) giveUp();
  return true;
}

void AsynchEventProcessor::stop() {
  if (stopped_) return;
  stopped_ = true;
  quenta::Logger* logger = logger_.load();
  if (logger) logger->Info("Waiting for the async thread to get the task completed");
  state_.store(kStopRequested);
  if (threadStarted_) {
    SetEvnt(wake_);
    // After a drain that ran out of time there is none left.
    const int64_t limitMs = timeUp_.load() ? 0 : GetAnalyticsTimings().stopDrainMs;
    if (!waitUntilIdle(limitMs)) giveUp();
    SetEvnt(wake_);
    // Nothing is left but the end of a cancelled upload.
    thread_.Stop(nullptr, false);
  } else {
    state_.store(kFinished);
  }
  reportDrops();
  if (logger) logger->Debug("Cleaning up the event queue");
  clearQueue();
}

}  // namespace AnalyticsFramework
