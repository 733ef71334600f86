#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseJob.h"
#include "EngineMutex.h"
#include "IThread.h"
#include "JobPoolContainer.h"

namespace dle {

// One thread that takes jobs from one queue of a download's job pool and executes them: a
// downloader (download queue) or the serializer (serialization queue). It starts idle, runs
// jobs while resumed, and acknowledges a pause between jobs.
class WorkerThread : public IThread {
 public:
  WorkerThread();
  ~WorkerThread() override;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // kind 0 (downloads) or 1 (serializations), and the pool; false for anything else.
  bool init(int32_t jobKind, JobPoolContainer* jobPool);
  bool start() override;
  bool pause() override;
  bool resume() override;
  bool stop() override;
  // Stops the thread and waits for it: a job that does not stop is terminated after about 3 s
  // and abandoned after about 10 s.
  bool close();
  // Ends the current job's execution; it goes back to the front of the download queue.
  void terminateCurrentJob();

  int32_t state() const { return state_.load(); }
  // Idle waits ended so far: a thread whose count has grown twice since a moment has looked at
  // its state again after that moment and stayed idle.
  uint64_t idleRounds() const { return idleRounds_.load(); }
  int32_t id() const { return id_; }
  void setId(int32_t id) { id_ = id; }

  // The longest wait between two attempts of a failed write.
  static constexpr int kMaxWriteBackoffMs = 1000;

 private:
  void threadProc();
  // Sleeps up to milliseconds; a state change ends the sleep early.
  void nap(int milliseconds);
  void wake();
  void handBack(std::unique_ptr<BaseJob> job, int32_t kind);

  bool initialised_ = false;
  EngineMutex lock_;
  std::thread handle_;
  BaseJob* currentJob_ = nullptr;
  int32_t jobKind_ = DOWNLOAD_JOB;
  JobPoolContainer* jobPool_ = nullptr;
  std::atomic<int32_t> state_{IDLE_STATE};
  std::atomic<uint64_t> idleRounds_{0};
  int32_t id_ = 0;
  std::mutex napLock_;
  std::condition_variable napWake_;
};

}  // namespace dle
