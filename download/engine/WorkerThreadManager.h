#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "EngineMutex.h"
#include "JobPoolContainer.h"
#include "WorkerThread.h"

namespace dle {

// The downloader threads of one download, indexed from 0. They start idle; the monitor switches
// them on all at once or one at a time, always the lowest inactive index first and the highest
// active one off first, so the active threads are the lowest indexes.
class WorkerThreadManager {
 public:
  explicit WorkerThreadManager(JobPoolContainer* jobPoolOwner);
  ~WorkerThreadManager();
  WorkerThreadManager(const WorkerThreadManager&) = delete;
  WorkerThreadManager& operator=(const WorkerThreadManager&) = delete;

  // Replaces every thread by count new idle ones; false (and none left) when one cannot start.
  bool createWorkers(int32_t count);
  void activateAll();
  void activateNextThread();
  void deactivateThread();
  // Pauses every thread and waits until each has left its job.
  void pauseAll();
  void resumeActive();
  void terminateJobOfThread(int32_t index);
  int32_t getActiveThreadCount() const { return activeThreadCount_.load(); }
  int32_t getThreadCount() const { return threadCount_; }
  // The state of the thread with that index, or STOPPED_STATE when there is none.
  int32_t threadState(int32_t index);
  // The idle rounds of the thread with that index (WorkerThread::idleRounds), 0 when there is none.
  uint64_t idleRounds(int32_t index);
  void destroyAll();

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> thread;
    bool active = false;
  };
  void destroyThreads();

  int32_t threadCount_ = 0;
  std::atomic<int32_t> activeThreadCount_{0};
  JobPoolContainer* jobPoolOwner_;
  EngineMutex lock_;
  bool threadsCreated_ = false;
  std::map<int32_t, Entry> threads_;
};

}  // namespace dle
