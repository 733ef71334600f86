/*
 * Runs jobs from one queue of a pool on a single thread that is steered through an atomic state.
 * Callers store the wanted state and then, under lock_, pass the request to the job being
 * executed; threadProc reads the state between jobs and idles, runs or leaves its loop. The thread
 * owns the job it holds, and currentJob_ lends it to callers only around execute(). The calls go
 * init, start, resume and finally close, which joins the thread.
 */
#include "WorkerThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "WorkerThread";
constexpr int kIdleMs = 100;
constexpr int kFirstWriteBackoffMs = 100;
}  // namespace

WorkerThread::WorkerThread() { lock_.initialize(); }

WorkerThread::~WorkerThread() {
  // Destroying a joinable std::thread ends the process, so a thread that close() has not joined is
  // joined here. The current job is not told to stop; the join waits until it returns.
  if (handle_.joinable()) {
    EngineLog(10, kTag, "trying to close the thread handle (%d)", id_);
    state_.store(STOP_REQUESTED_STATE);
    wake();
    handle_.join();
  }
  lock_.destroy();
}

bool WorkerThread::init(int32_t jobKind, JobPoolContainer* jobPool) {
  if ((jobKind != DOWNLOAD_JOB && jobKind != SERIALIZATION_JOB) || jobPool == nullptr) {
    EngineLog(50, kTag, "%s", "WorkerThread::init : invalid paramters");
    initialised_ = false;
    return false;
  }
  jobKind_ = jobKind;
  jobPool_ = jobPool;
  initialised_ = true;
  return true;
}

bool WorkerThread::start() {
  if (!initialised_) {
    EngineLog(50, kTag, "%s", "Thread is not initialized, so it cannot run");
    return false;
  }
  // Set before the thread exists, because threadProc ends at once when it finds STOPPED_STATE left
  // by an earlier close().
  state_.store(IDLE_STATE);
  try {
    handle_ = std::thread(&WorkerThread::threadProc, this);
  } catch (const std::system_error& error) {
    EngineLog(50, kTag, "failed to create a new thread. Fatal Error. %d", error.code().value());
    return false;
  }
  id_ = 0;
  return true;
}

bool WorkerThread::pause() {
  if (!initialised_ || state_.load() == STOPPED_STATE) {
    EngineLog(10, kTag, "%s", "thread is either stopped or not initialized");
    return false;
  }
  state_.store(PAUSE_REQUESTED_STATE);
  EngineLog(10, kTag, "pausing the thread (%d)", id_);
  EngineLock hold(lock_);
  if (currentJob_ != nullptr) currentJob_->pauseJob();
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || state_.load() == STOPPED_STATE) {
    EngineLog(30, kTag, "%s", "thread is either stopped or not initialized");
    return false;
  }
  state_.store(RUNNING_STATE);
  wake();
  EngineLog(10, kTag, "running the thread (%d)", id_);
  EngineLock hold(lock_);
  if (currentJob_ != nullptr) currentJob_->resumeJob();
  return true;
}

bool WorkerThread::stop() {
  if (!initialised_ || state_.load() == STOPPED_STATE) return true;
  state_.store(STOP_REQUESTED_STATE);
  wake();
  EngineLock hold(lock_);
  if (currentJob_ != nullptr) currentJob_->stopJob();
  return true;
}

bool WorkerThread::close() {
  if (!initialised_) return true;
  state_.store(STOP_REQUESTED_STATE);
  wake();
  {
    // Holding lock_ during the polling keeps the job alive: the thread needs the lock to clear
    // currentJob_ before it can free or return the job.
    EngineLock hold(lock_);
    if (currentJob_ != nullptr) {
      currentJob_->stopJob();
      for (int look = 1;; ++look) {
        const int32_t jobState = currentJob_->state();
        if (jobState == STOPPED_STATE || jobState == COMPLETED_STATE) break;
        if (look == 300) {
          EngineLog(30, kTag, "forcing the job (%d) to terminate.", currentJob_->id());
          currentJob_->terminate();
        }
        if (look == 1000) {
          EngineLog(30, kTag, "job (%d) is still not terminated. Closing the thread handle now",
                    currentJob_->id());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  if (handle_.joinable()) {
    EngineLog(10, kTag, "trying to close the thread handle (%d)", id_);
    handle_.join();
  }
  // threadProc never sets this state itself, so a thread that has left its loop still shows the
  // stop request until here.
  state_.store(STOPPED_STATE);
  return true;
}

void WorkerThread::terminateCurrentJob() {
  EngineLock hold(lock_);
  if (currentJob_ != nullptr) currentJob_->terminate();
}

void WorkerThread::nap(int milliseconds) {
  std::unique_lock<std::mutex> hold(napLock_);
  const int32_t before = state_.load();
  napWake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                    [&] { return state_.load() != before; });
}

// The state is stored without napLock_. Taking the lock once before notifying means that a napping
// thread either has not tested its condition yet or is already waiting, so the notification is not
// lost.
void WorkerThread::wake() {
  { std::lock_guard<std::mutex> hold(napLock_); }
  napWake_.notify_all();
  // A thread waiting for a job sees the new state now rather than after its idle wait: each
  // finished download joined two such threads, 100 ms each.
  if (jobPool_ != nullptr) jobPool_->wakeAll();
}

void WorkerThread::handBack(std::unique_ptr<BaseJob> job, int32_t kind) {
  jobPool_->enqueueJobAtFront(std::move(job), kind);
}

void WorkerThread::threadProc() {
  std::unique_ptr<BaseJob> held;
  int writeBackoffMs = kFirstWriteBackoffMs;
  while (state_.load() != STOPPED_STATE) {
    int32_t state = state_.load();
    if (state == STOP_REQUESTED_STATE) break;
    if (state == PAUSE_REQUESTED_STATE) {
      // Acknowledges the pause only if it still stands; a resume or stop stored since the load is
      // kept.
      state_.compare_exchange_strong(state, IDLE_STATE);
      continue;
    }
    if (state == IDLE_STATE) {
      nap(kIdleMs);
      idleRounds_.fetch_add(1);
      continue;
    }
    if (!held) {
      {
        EngineLock hold(lock_);
        jobPool_->popNextJob(held, jobKind_);
      }
      if (!held) {
        jobPool_->waitForJob(jobKind_, kIdleMs);
        continue;
      }
    }
    // The state may have changed during the pop. The job stays in held, to be run after a resume
    // or returned to the pool after a stop.
    if (state_.load() != RUNNING_STATE) continue;

    {
      EngineLock hold(lock_);
      currentJob_ = held.get();
    }
    // Runs without lock_, or pauseJob(), stopJob() and terminate() could not reach the job before
    // it ended.
    const int32_t result = held->execute(id_);
    {
      EngineLock hold(lock_);
      currentJob_ = nullptr;
    }

    // Read now, since held is empty once the job is freed or moved.
    const int32_t kind = held->kind();
    switch (result) {
      case JOB_FINISHED:
        held.reset();
        if (kind == SERIALIZATION_JOB) writeBackoffMs = kFirstWriteBackoffMs;
        break;
      case JOB_RETRY:
        if (kind == SERIALIZATION_JOB) {
          // A failed write is retried here, before any later part of the file: parts of one
          // segment are written in order and a buffer is never released under a pending write.
          handBack(std::move(held), SERIALIZATION_JOB);
          nap(writeBackoffMs);
          // The waits are 100, 200, 400 and 800 ms, then 1000 ms each time until a write succeeds.
          writeBackoffMs = std::min(writeBackoffMs * 2, kMaxWriteBackoffMs);
          break;
        }
        held->reset();
        if (held->state() == ERROR_STATE) {
          EngineLog(30, kTag, "%s",
                    "WorkerThread::ThreadProc Current job is in Error State which is not "
                    "recoverable");
          held.reset();
        } else {
          handBack(std::move(held), kind);
        }
        break;
      case JOB_PAUSED:
        if (held->state() == PAUSED_STATE) {
          int32_t running = RUNNING_STATE;
          // Going idle keeps the thread from taking the paused job straight back off the queue. A
          // pause or stop request already stored is left alone.
          state_.compare_exchange_strong(running, IDLE_STATE);
        }
        handBack(std::move(held), kind);
        break;
      default:
        handBack(std::move(held), kind);
        break;
    }
  }
  // A job popped but not executed when the stop came goes back, so it is not lost with the thread.
  if (held) {
    const int32_t kind = held->kind();
    handBack(std::move(held), kind);
  }
}

}  // namespace dle
