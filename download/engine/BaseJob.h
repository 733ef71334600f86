#pragma once

#include <atomic>
#include <cstdint>

namespace dle {

// States of a job (and of the worker thread that runs it).
enum JobState : int32_t {
  PAUSE_REQUESTED_STATE = 0,
  IDLE_STATE = 1,
  STOP_REQUESTED_STATE = 2,
  STOPPED_STATE = 3,
  RUNNING_STATE = 4,
  COMPLETED_STATE = 5,
  ERROR_STATE = 7,
  PAUSED_STATE = 8,
};

// What a worker thread does with a job after execute.
enum JobResult : int32_t {
  JOB_FINISHED = 0,   // deleted
  JOB_RETRY = 1,      // reset and queued again at the front, unless in ERROR_STATE
  JOB_PAUSED = 2,     // queued again at the front; PAUSED_STATE idles the thread
  JOB_CANCELLED = 3,  // queued again at the front
};

// Queue kinds of the job pool.
enum JobKind : int32_t { DOWNLOAD_JOB = 0, SERIALIZATION_JOB = 1 };

// A unit of work of a download: fetching one segment or writing one part of it. Executed by one
// worker thread at a time; pause, resume, stop and terminate come from other threads and only
// change the state (and close a connection), which the running job notices after its current
// read.
class BaseJob {
 public:
  explicit BaseJob(int32_t id) : id_(id) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int32_t execute(int32_t threadIndex) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool stopJob();
  virtual bool terminate() = 0;
  virtual bool reset() = 0;
  // The queue the job belongs to.
  virtual int32_t kind() const = 0;

  int32_t id() const { return id_; }
  int32_t state() const { return state_.load(); }
  void setState(int32_t state) { state_.store(state); }

 protected:
  int32_t id_;
  std::atomic<int32_t> state_{IDLE_STATE};
};

}  // namespace dle
