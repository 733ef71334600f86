/*
 * Keeps a map of download threads by index and decides which of them run. createWorkers fills the
 * map with idle threads; the activation calls switch threads on and off and record that in each
 * entry's active flag. pauseAll leaves the flags alone, so resumeActive wakes the same threads
 * that were active before. destroyThreads stops and joins them all and empties the map.
 */
#include "WorkerThreadManager.h"

#include <chrono>
#include <thread>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "WorkerThreadManager";
}  // namespace

WorkerThreadManager::WorkerThreadManager(JobPoolContainer* jobPoolOwner)
    : jobPoolOwner_(jobPoolOwner) {
  lock_.initialize();
}

WorkerThreadManager::~WorkerThreadManager() {
  destroyAll();
  lock_.destroy();
}

bool WorkerThreadManager::createWorkers(int32_t count) {
  destroyAll();
  for (int32_t index = 0; index < count; ++index) {
    auto thread = std::make_unique<WorkerThread>();
    // A null pool makes init() fail, and start() then refuses, so the test below covers both.
    thread->init(DOWNLOAD_JOB, jobPoolOwner_);
    if (!thread->start()) {
      EngineLog(50, kTag, "%s", "Failed to create a new worker thead .");
      thread.reset();
      // destroyAll() would return at once while threadsCreated_ is false. If index 2 of 4 fails,
      // this joins threads 0 and 1.
      destroyThreads();
      threadsCreated_ = false;
      return false;
    }
    // start() sets the id to 0, so the index is given after it.
    thread->setId(index);
    threads_[index].thread = std::move(thread);
  }
  threadCount_ = count;
  threadsCreated_ = true;
  return true;
}

void WorkerThreadManager::activateAll() {
  EngineLock hold(lock_);
  for (auto& entry : threads_) {
    entry.second.thread->resume();
    entry.second.active = true;
  }
  activeThreadCount_.store(static_cast<int32_t>(threads_.size()));
  EngineLog(30, kTag, "thread count is %d and active thread count is %d", threadCount_,
            activeThreadCount_.load());
}

void WorkerThreadManager::activateNextThread() {
  EngineLock hold(lock_);
  EngineLog(10, kTag, "%s", "inside activate next thread api");
  for (auto& entry : threads_) {
    if (entry.second.active) continue;
    EngineLog(10, kTag, "activating a thread - %d", entry.first);
    entry.second.thread->resume();
    entry.second.active = true;
    activeThreadCount_.fetch_add(1);
    return;
  }
}

void WorkerThreadManager::deactivateThread() {
  EngineLock hold(lock_);
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (!it->second.active) continue;
    EngineLog(10, kTag, "deactivating a thread - %d", it->first);
    // This is only a request: the thread may still be in its job when the method returns.
    it->second.thread->pause();
    it->second.active = false;
    activeThreadCount_.fetch_sub(1);
    return;
  }
}

void WorkerThreadManager::pauseAll() {
  EngineLock hold(lock_);
  if (!threadsCreated_) return;
  // All threads are asked before any is waited for, so the waits overlap. lock_ stays held, which
  // keeps the other locking calls from resuming a thread before its idle state is seen.
  for (auto& entry : threads_) entry.second.thread->pause();
  for (auto& entry : threads_) {
    // A thread that is stopping never idles again; it holds no job either.
    for (;;) {
      const int32_t state = entry.second.thread->state();
      if (state == IDLE_STATE || state == STOP_REQUESTED_STATE || state == STOPPED_STATE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void WorkerThreadManager::resumeActive() {
  EngineLock hold(lock_);
  for (auto& entry : threads_) {
    if (entry.second.active) entry.second.thread->resume();
  }
}

void WorkerThreadManager::terminateJobOfThread(int32_t index) {
  auto found = threads_.find(index);
  if (found != threads_.end()) found->second.thread->terminateCurrentJob();
}

int32_t WorkerThreadManager::threadState(int32_t index) {
  auto found = threads_.find(index);
  return found == threads_.end() ? STOPPED_STATE : found->second.thread->state();
}

uint64_t WorkerThreadManager::idleRounds(int32_t index) {
  auto found = threads_.find(index);
  return found == threads_.end() ? 0 : found->second.thread->idleRounds();
}

void WorkerThreadManager::destroyAll() {
  EngineLock hold(lock_);
  if (!threadsCreated_) return;
  destroyThreads();
}

void WorkerThreadManager::destroyThreads() {
  // Stopping all of them first lets their jobs wind down side by side; close() then joins the
  // threads one by one.
  for (auto& entry : threads_) entry.second.thread->stop();
  for (auto& entry : threads_) entry.second.thread->close();
  threads_.clear();
  threadCount_ = 0;
  activeThreadCount_.store(0);
  threadsCreated_ = false;
}

}  // namespace dle
