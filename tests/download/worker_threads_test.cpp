// The job pool and the worker threads with scripted jobs: which queue a job goes back to, in
// which order jobs run, and how pause, activation and close reach a running job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JobPoolContainer.h"
#include "WorkerThread.h"
#include "WorkerThreadManager.h"

namespace {

using namespace dle;

// Everything the jobs of one test did, in order.
struct Journal {
  // Guards lines, which worker threads append to while the test thread reads them.
  std::mutex lock;
  std::vector<std::string> lines;
  // Counts destroyed jobs, outside the lock. Tests wait on it because a job's last journal line is
  // already written by the time its destructor runs.
  std::atomic<int> deleted{0};
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so callers can compare or walk it while jobs go on adding
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
};

// A job whose executions return the scripted results in turn (then 0). A result of -1 runs until
// the job is stopped or terminated; "ignore stop" keeps running through a stop until terminated.
class ScriptedJob : public BaseJob {
 public:
  // stateAfter matters only for scripted results other than JOB_FINISHED and -1; those two set
  // their own end state in execute.
  ScriptedJob(Journal* journal, const std::string& name, int32_t kind,
              std::deque<int32_t> results = {}, int32_t stateAfter = COMPLETED_STATE)
      : BaseJob(0),
        journal_(journal),
        name_(name),
        kind_(kind),
        results_(std::move(results)),
        stateAfter_(stateAfter) {}
  ~ScriptedJob() override { journal_->deleted.fetch_add(1); }

  // Each call uses up one scripted result. The script stays with the job when it is queued again,
  // so a job scripted with {JOB_RETRY} returns JOB_RETRY on its first run and JOB_FINISHED on its
  // second.
  int32_t execute(int32_t thread) override {
    setState(RUNNING_STATE);
    journal_->Add(name_ + " on " + std::to_string(thread));
    int32_t result = JOB_FINISHED;
    if (!results_.empty()) {
      result = results_.front();
      results_.pop_front();
    }
    if (result == -1) {
      // ignoreStop masks only the stop request: a pause request or terminate() still ends the
      // loop.
      while (!terminated_.load() && (ignoreStop || state() != STOP_REQUESTED_STATE) &&
             state() != PAUSE_REQUESTED_STATE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The pause must be read before STOPPED_STATE overwrites it, or a paused job would report
      // JOB_CANCELLED.
      const bool paused = state() == PAUSE_REQUESTED_STATE;
      setState(STOPPED_STATE);
      return paused ? JOB_PAUSED : JOB_CANCELLED;
    }
    // The worker sees both the result and this state. JOB_RETRY left in STOPPED_STATE runs again,
    // while JOB_RETRY left in ERROR_STATE is dropped.
    setState(result == JOB_FINISHED ? COMPLETED_STATE : stateAfter_);
    return result;
  }
  // Called from another thread while execute may be looping. The separate flag is what ends a job
  // with ignoreStop set, since the state change alone would be ignored.
  bool terminate() override {
    journal_->Add(name_ + " terminated");
    terminated_.store(true);
    setState(STOP_REQUESTED_STATE);
    return true;
  }
  bool reset() override {
    journal_->Add(name_ + " reset");
    return true;
  }
  int32_t kind() const override { return kind_; }

  // A plain bool that the worker thread reads, so set it before the job is queued.
  bool ignoreStop = false;

 private:
  Journal* journal_;
  std::string name_;
  int32_t kind_;
  std::deque<int32_t> results_;
  int32_t stateAfter_;
  std::atomic<bool> terminated_{false};
};

// The bound only catches a hang: under a loaded sanitizer a thread can go unscheduled for
// seconds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return condition();
}

// Until every thread of the manager has ended two more idle waits: each has then looked at its
// state after this call and stayed idle, so a job it would take is taken by then.
bool WaitForIdleRounds(WorkerThreadManager& manager, int32_t threads) {
  std::vector<uint64_t> before;
  for (int32_t i = 0; i < threads; ++i) before.push_back(manager.idleRounds(i));
  return WaitFor([&] {
    for (int32_t i = 0; i < threads; ++i) {
      // With a count of 5 the wait lasts until 7: the round that ends at 6 may have begun before
      // this call, the one that ends at 7 began after it.
      if (manager.idleRounds(i) < before[static_cast<size_t>(i)] + 2) return false;
    }
    return true;
  });
}

// Matches whole lines only, against a copy of the journal taken at the time of the call.
bool Has(Journal& journal, const std::string& line) {
  for (const std::string& each : journal.Lines()) {
    if (each == line) return true;
  }
  return false;
}

// Works without threads: the test pops and runs the jobs itself. The front insertion puts "c"
// ahead of "a" and "b", and "w" sits in the other queue, so it does not count towards the three
// download jobs.
TEST(JobPoolTest, QueuesAreSeparateFirstInFirstOutWithFrontInsertion) {
  // Declared outside the block because the destructors of jobs still queued write to it when the
  // pool goes away.
  Journal journal;
  {
    JobPoolContainer pool;
    EXPECT_FALSE(pool.enqueueJob(nullptr, DOWNLOAD_JOB));
    std::unique_ptr<BaseJob> job;
    EXPECT_FALSE(pool.popNextJob(job, DOWNLOAD_JOB));
    pool.enqueueJob(std::make_unique<ScriptedJob>(&journal, "a", 0), DOWNLOAD_JOB);
    pool.enqueueJob(std::make_unique<ScriptedJob>(&journal, "b", 0), DOWNLOAD_JOB);
    pool.enqueueJobAtFront(std::make_unique<ScriptedJob>(&journal, "c", 0), DOWNLOAD_JOB);
    pool.enqueueJob(std::make_unique<ScriptedJob>(&journal, "w", 1), SERIALIZATION_JOB);
    EXPECT_EQ(pool.getQueueLength(DOWNLOAD_JOB), 3);
    EXPECT_EQ(pool.getQueueLength(SERIALIZATION_JOB), 1);
    std::vector<int32_t> order;
    ASSERT_TRUE(pool.popNextJob(job, DOWNLOAD_JOB));
    job->execute(0);
    ASSERT_TRUE(pool.popNextJob(job, DOWNLOAD_JOB));
    job->execute(0);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"c on 0", "a on 0"}));
    // The second pop already replaced "c" in this pointer; the reset destroys "a", which makes
    // two. "b" and "w" are left for the pool.
    job.reset();
    EXPECT_EQ(journal.deleted.load(), 2);
  }
  // The container deletes what is still queued.
  EXPECT_EQ(journal.deleted.load(), 4);
}

class WorkerThreadsTest : public ::testing::Test {
 protected:
  // Declared before pool_ so that it is destroyed after it: jobs left in the pool touch the
  // journal in their destructors.
  Journal journal_;
  JobPoolContainer pool_;
};

TEST_F(WorkerThreadsTest, ThreadsStartIdleAndRunJobsOnceActivated) {
  WorkerThreadManager manager(&pool_);
  // Zero workers is a valid request that leaves the manager empty and still able to create threads
  // afterwards.
  EXPECT_TRUE(manager.createWorkers(0));
  EXPECT_EQ(manager.getThreadCount(), 0);

  ASSERT_TRUE(manager.createWorkers(3));
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "a", 0), DOWNLOAD_JOB);
  // An unchanged queue proves something only once each thread has had the chance to take the job,
  // hence the wait for idle rounds.
  ASSERT_TRUE(WaitForIdleRounds(manager, 3));
  EXPECT_EQ(pool_.getQueueLength(DOWNLOAD_JOB), 1);  // nobody takes it yet

  manager.activateNextThread();
  EXPECT_EQ(manager.getActiveThreadCount(), 1);
  ASSERT_TRUE(WaitFor([&] { return journal_.deleted.load() == 1; }));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"a on 0"}));
}

TEST_F(WorkerThreadsTest, DeactivationTakesTheHighestActiveThreadAndActivationTheLowest) {
  WorkerThreadManager manager(&pool_);
  ASSERT_TRUE(manager.createWorkers(4));
  manager.activateAll();
  EXPECT_EQ(manager.getActiveThreadCount(), 4);
  manager.deactivateThread();
  EXPECT_EQ(manager.getActiveThreadCount(), 3);
  // The active count drops at once, but the thread goes idle in its own time, so its state has to
  // be waited for.
  ASSERT_TRUE(WaitFor([&] { return manager.threadState(3) == IDLE_STATE; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.threadState(i), RUNNING_STATE);
  // Thread 3 is the only idle one, so it is also the lowest that can be activated.
  manager.activateNextThread();
  EXPECT_EQ(manager.threadState(3), RUNNING_STATE);
  EXPECT_EQ(manager.getActiveThreadCount(), 4);
}

TEST_F(WorkerThreadsTest, ResultsDecideWhereAJobGoes) {
  WorkerThreadManager manager(&pool_);
  // One worker, activated only after all four jobs are queued, makes the order of the journal
  // fixed.
  ASSERT_TRUE(manager.createWorkers(1));
  // Retried: reset, then again before the next job; a failed job in error is dropped.
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "retry", 0,
                                                 std::deque<int32_t>{JOB_RETRY}, STOPPED_STATE),
                   DOWNLOAD_JOB);
  // Same result as "retry" but left in ERROR_STATE: it is still reset, yet does not run a second
  // time.
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "fatal", 0,
                                                 std::deque<int32_t>{JOB_RETRY}, ERROR_STATE),
                   DOWNLOAD_JOB);
  // A cancelled job that is merely stopped runs again ahead of "last", and without a reset. Its
  // script is empty by then, so the second run finishes.
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "cancelled", 0,
                                                 std::deque<int32_t>{JOB_CANCELLED}, STOPPED_STATE),
                   DOWNLOAD_JOB);
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "last", 0), DOWNLOAD_JOB);
  manager.activateAll();
  ASSERT_TRUE(WaitFor([&] { return journal_.deleted.load() == 4; }));
  EXPECT_EQ(journal_.Lines(),
            (std::vector<std::string>{"retry on 0", "retry reset", "retry on 0", "fatal on 0",
                                      "fatal reset", "cancelled on 0", "cancelled on 0",
                                      "last on 0"}));
}

TEST_F(WorkerThreadsTest, BackedOffJobIdlesItsThreadUntilResumedAndRunsFirst) {
  WorkerThreadManager manager(&pool_);
  ASSERT_TRUE(manager.createWorkers(1));
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "backoff", 0,
                                                 std::deque<int32_t>{JOB_PAUSED}, PAUSED_STATE),
                   DOWNLOAD_JOB);
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "next", 0), DOWNLOAD_JOB);
  manager.activateAll();
  ASSERT_TRUE(WaitFor([&] { return manager.threadState(0) == IDLE_STATE; }));
  // The idle state alone could be a passing moment. Two further rounds show that the thread leaves
  // both the paused job and "next" alone until it is resumed.
  ASSERT_TRUE(WaitForIdleRounds(manager, 1));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"backoff on 0"}));
  manager.resumeActive();
  ASSERT_TRUE(WaitFor([&] { return journal_.deleted.load() == 2; }));
  EXPECT_EQ(journal_.Lines(),
            (std::vector<std::string>{"backoff on 0", "backoff on 0", "next on 0"}));
}

// A failed write is retried by the serializer itself before any later part is written, and
// never handed to a downloader thread.
TEST_F(WorkerThreadsTest, FailedWriteIsRetriedInOrderOnTheSerializer) {
  // These two run throughout so that a write put in the wrong queue would be picked up and show in
  // the journal as "on 0" or "on 1".
  WorkerThreadManager downloaders(&pool_);
  ASSERT_TRUE(downloaders.createWorkers(2));
  downloaders.activateAll();
  WorkerThread serializer;
  ASSERT_TRUE(serializer.init(SERIALIZATION_JOB, &pool_));
  ASSERT_TRUE(serializer.start());
  // Set before resume() so that the first run already reports 7, an id neither downloader has.
  serializer.setId(7);
  // Two retries and then the empty script give three runs. The expected journal has no reset line,
  // unlike a retry on a download thread.
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "part1", 1,
                                                 std::deque<int32_t>{JOB_RETRY, JOB_RETRY},
                                                 RUNNING_STATE),
                   SERIALIZATION_JOB);
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "part2", 1), SERIALIZATION_JOB);
  serializer.resume();
  ASSERT_TRUE(WaitFor([&] { return journal_.deleted.load() == 2; }));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"part1 on 7", "part1 on 7", "part1 on 7",
                                                        "part2 on 7"}));
  serializer.close();
}

TEST_F(WorkerThreadsTest, PauseAllWaitsForRunningJobsToLeave) {
  WorkerThreadManager manager(&pool_);
  ASSERT_TRUE(manager.createWorkers(2));
  // The -1 is used up by the first run, so after the pause the job finishes at once instead of
  // looping again.
  pool_.enqueueJob(std::make_unique<ScriptedJob>(&journal_, "long", 0, std::deque<int32_t>{-1}),
                   DOWNLOAD_JOB);
  manager.activateAll();
  // Both threads are active, so either may have taken the job.
  ASSERT_TRUE(WaitFor([&] { return Has(journal_, "long on 0") || Has(journal_, "long on 1"); }));
  // Blocks until the job has seen the pause request and returned JOB_PAUSED, which is why the
  // checks below need no WaitFor.
  manager.pauseAll();
  EXPECT_EQ(manager.threadState(0), IDLE_STATE);
  EXPECT_EQ(manager.threadState(1), IDLE_STATE);
  // The paused job went back to the queue and runs again on resume.
  EXPECT_EQ(pool_.getQueueLength(DOWNLOAD_JOB), 1);
  manager.resumeActive();
  ASSERT_TRUE(WaitFor([&] { return pool_.getQueueLength(DOWNLOAD_JOB) == 0; }));
}

TEST_F(WorkerThreadsTest, CloseTerminatesAJobThatIgnoresTheStop) {
  auto thread = std::make_unique<WorkerThread>();
  ASSERT_TRUE(thread->init(DOWNLOAD_JOB, &pool_));
  ASSERT_TRUE(thread->start());
  // Kept as a ScriptedJob pointer until ignoreStop is set; after the move the pool owns it.
  auto job = std::make_unique<ScriptedJob>(&journal_, "stubborn", 0, std::deque<int32_t>{-1});
  job->ignoreStop = true;
  pool_.enqueueJob(std::move(job), DOWNLOAD_JOB);
  thread->resume();
  // setId is not called here, so the thread passes 0. Closing before the job runs would not test
  // termination.
  ASSERT_TRUE(WaitFor([&] { return Has(journal_, "stubborn on 0"); }));
  // The job ignores the stop request, so close() can succeed only by calling terminate(). The job
  // then returns JOB_CANCELLED, which sends it back to the queue.
  EXPECT_TRUE(thread->close());
  EXPECT_TRUE(Has(journal_, "stubborn terminated"));
  EXPECT_EQ(thread->state(), STOPPED_STATE);
  // The unfinished job is back in the queue, not lost.
  EXPECT_EQ(pool_.getQueueLength(DOWNLOAD_JOB), 1);
}

}  // namespace
