/*
 * Two deques of owned jobs, each with its own lock and condition variable, pass work from
 * producers to waiting threads. An enqueue stores the job under the lock and then signals; a
 * consumer sleeps in waitForJob and takes the job with popNextJob. These two calls lock
 * separately, so with several consumers a true from the wait does not promise a job from the pop.
 */
#include "JobPoolContainer.h"

#include <chrono>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "JobPoolContainer";
}  // namespace

JobPoolContainer::JobPoolContainer() {
  downloads_.lock.initialize();
  serializations_.lock.initialize();
}

JobPoolContainer::~JobPoolContainer() {
  destroyQueuedJobs();
  serializations_.lock.destroy();
  downloads_.lock.destroy();
}

bool JobPoolContainer::enqueue(std::unique_ptr<BaseJob> job, int32_t kind, bool atFront,
                               const char* refusal) {
  if (!job) {
    EngineLog(50, kTag, "%s", refusal);
    return false;
  }
  Queue& target = queue(kind);
  {
    EngineLock hold(target.lock);
    if (atFront) {
      target.jobs.push_front(std::move(job));
    } else {
      target.jobs.push_back(std::move(job));
    }
  }
  target.ready.notify_one();
  return true;
}

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, int32_t kind) {
  return enqueue(std::move(job), kind, false, "JobPoolContainer::enqueueJob : invalid parameters. ");
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, int32_t kind) {
  return enqueue(std::move(job), kind, true,
                 "JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& job, int32_t kind) {
  Queue& source = queue(kind);
  EngineLock hold(source.lock);
  if (source.jobs.empty()) return false;
  job = std::move(source.jobs.front());
  source.jobs.pop_front();
  return true;
}

bool JobPoolContainer::waitForJob(int32_t kind, int timeoutMs) {
  Queue& source = queue(kind);
  EngineLock hold(source.lock);
  if (!source.jobs.empty()) return true;
  // A single wait without a predicate: wakeAll or a spurious wakeup ends it early, so the queue is
  // looked at again for the result.
  source.ready.wait_for(source.lock, std::chrono::milliseconds(timeoutMs));
  return !source.jobs.empty();
}

// Taking and dropping each lock before the notify ensures that a thread which has just found its
// queue empty is already waiting, so it cannot miss the wakeup.
void JobPoolContainer::wakeAll() {
  for (Queue* each : {&downloads_, &serializations_}) {
    { EngineLock hold(each->lock); }
    each->ready.notify_all();
  }
}

int JobPoolContainer::getQueueLength(int32_t kind) {
  Queue& source = queue(kind == 0 ? 0 : 1);
  EngineLock hold(source.lock);
  return static_cast<int>(source.jobs.size());
}

void JobPoolContainer::destroyQueuedJobs() {
  for (Queue* each : {&downloads_, &serializations_}) {
    // Declared outside the locked block, so the jobs' destructors run after the lock is released.
    std::deque<std::unique_ptr<BaseJob>> taken;
    {
      EngineLock hold(each->lock);
      taken.swap(each->jobs);
    }
  }
}

}  // namespace dle
