#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include "BaseJob.h"
#include "EngineMutex.h"

namespace dle {

// The two job queues of a download, download jobs (kind 0) and serialization jobs (kind 1), each
// under its own lock. Queued jobs belong to the container; a popped job to whoever popped it.
class JobPoolContainer {
 public:
  JobPoolContainer();
  virtual ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  bool enqueueJob(std::unique_ptr<BaseJob> job, int32_t kind);
  bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, int32_t kind);
  // The front job of the queue; false without waiting when it is empty.
  bool popNextJob(std::unique_ptr<BaseJob>& job, int32_t kind);
  // Waits up to timeoutMs for a job in the queue (or for wakeAll); true when one is there.
  bool waitForJob(int32_t kind, int timeoutMs);
  // Ends every waitForJob at once (the download is stopping or pausing).
  void wakeAll();
  int getQueueLength(int32_t kind);
  // Deletes every queued job of both queues.
  void destroyQueuedJobs();

 private:
  struct Queue {
    EngineMutex lock;
    std::condition_variable_any ready;
    std::deque<std::unique_ptr<BaseJob>> jobs;
  };
  Queue& queue(int32_t kind) { return kind == 0 ? downloads_ : serializations_; }
  bool enqueue(std::unique_ptr<BaseJob> job, int32_t kind, bool atFront, const char* refusal);

  Queue downloads_;
  Queue serializations_;
};

}  // namespace dle
