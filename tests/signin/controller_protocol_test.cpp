/*
 * Checks how a controller runs requests from several threads, through its start, continuations and
 * shutdown. Requests made before the start wait in the queue and run once it happens; later ones
 * run on their own, and a continuation can run the same request again or just notify. Destroying
 * the controller waits for its runs, so most tests end with that step before reading final counts.
 * Promises and shared futures hold runs at chosen points, which makes the lock and shutdown races
 * repeatable.
 */
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "controller_fixture.h"
#include "signin/controller/RequestContinuation.h"

namespace controller_test {
namespace {

using ctl::ContinuationAction;
using ctl::RequestContinuation;

// The fifth argument is what GetResponse gives back, so a resumed run can be recognised by this
// address.
tolv::WorkflowResult PageResult() {
  return tolv::WorkflowResult("tavi_auth_workflow", "instance-1", "1", "EMBEDDED_BROWSER_AUTH",
                              "tolv_lib://workflow_result?workflow_completed=true");
}

// Counts the runs of each request id.
class RunLedger {
 public:
  // The callback keeps a plain pointer to the ledger, so the ledger must still exist when the last
  // run ends.
  std::function<void(unsigned long)> Work() {
    return [this](unsigned long id) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++runs_[id];
    };
  }
  int RunsOf(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looking before indexing keeps an id that has not run from being inserted, so All lists just
    // the ids that ran.
    return runs_.count(id) ? runs_[id] : 0;
  }
  std::map<unsigned long, int> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::map<unsigned long, int> runs_;
};

using ControllerProtocolTest = ControllerFixture;

TEST_F(ControllerProtocolTest, IdsAreUniqueAndQueuedRequestsRunOnceAtStart) {
  std::unique_ptr<ctl::TolvController> controller = Make();
  ASSERT_EQ(ctl::runState.load(), ctl::kConstructed);

  constexpr int kThreads = 16;
  constexpr int kPerThread = 200;
  RunLedger ledger;
  std::mutex idsMutex;
  std::vector<unsigned long> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Ids are collected per thread and merged at the end, so idsMutex does not slow the threads
      // down while they compete for ids.
      std::vector<unsigned long> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(Request(*controller, ledger.Work()));
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::sort(ids.begin(), ids.end());
  // 16 threads with 200 requests give 3200 ids, which sorted must be 1 to 3200. A duplicate or a
  // gap shows as a mismatch: 1, 2, 2 fails at index 2, where 3 is expected.
  std::vector<unsigned long> expected(kThreads * kPerThread);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(ledger.All().empty()) << "nothing runs before the start";

  controller->InitializeWorkflows(tolv::TolvAppRuntimeConfig(), false);
  EXPECT_EQ(ctl::runState.load(), ctl::kWorkflowsInitialised);
  {
    std::lock_guard<std::mutex> lock(ctl::controllerMutex);
    EXPECT_TRUE(controller->GetMapHandler().RunQueuedRequests().empty());
  }
  controller.reset();  // waits for every run
  const std::map<unsigned long, int> runs = ledger.All();
  // The size catches requests that did not run; the loop catches any that ran twice.
  EXPECT_EQ(runs.size(), expected.size());
  for (const auto& entry : runs) ASSERT_EQ(entry.second, 1) << "request " << entry.first;
}

TEST_F(ControllerProtocolTest, ContinuationsRetryResumeAndNotify) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  RunLedger ledger;
  std::mutex mutex;
  std::vector<std::string> pending;  // the page result each run found
  std::vector<unsigned long> notified;
  const unsigned long id = Request(*controller, [&](unsigned long requestId) {
    auto request = controller->GetMapHandler().GetRequest(requestId);
    std::unique_ptr<tolv::WorkflowResult> handed;
    {
      std::lock_guard<std::mutex> lock(ctl::controllerMutex);
      // Moving the result out under the lock consumes it, so the next run finds null unless a new
      // result was handed over.
      handed = std::move(request->pendingWorkflowResult);
    }
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back(handed ? handed->GetResponse() : "");
    // Counted last, so once the test sees the new count, this run's entry in pending is already
    // there.
    ledger.Work()(requestId);
  });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return ledger.RunsOf(id) == 1; }, 10000));
  std::shared_ptr<ctl::Request> request = controller->GetMapHandler().GetRequest(id);
  auto countNow = [&] {
    std::lock_guard<std::mutex> lock(ctl::controllerMutex);
    return request->executionCount;
  };
  ASSERT_EQ(countNow(), 1u);

  struct Case {
    ContinuationAction action;
    uint32_t count;  // executionCount after it
    int runs;        // runs of the work after it
  };
  // The first run leaves count 1 and runs 1. Retry starts the count over, giving 1 and 2; Resume
  // raises both, giving 2 and 3; NotifyOnly changes neither.
  const Case cases[] = {
      {ContinuationAction::Retry, 1, 2},
      {ContinuationAction::Resume, 2, 3},
      {ContinuationAction::NotifyOnly, 2, 3},
  };
  auto record = [&](unsigned long notifiedId) {
    std::lock_guard<std::mutex> lock(mutex);
    notified.push_back(notifiedId);
  };
  for (const Case& c : cases) {
    // The same recorder serves as both notifiers, so one NotifyOnly puts the id in notified twice.
    RequestContinuation(c.action, request, PageResult(), controller.get(), {record, record}).Run();
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return ledger.RunsOf(id) == c.runs; }, 10000))
        << static_cast<int>(c.action);
    EXPECT_EQ(countNow(), c.count) << static_cast<int>(c.action);
  }
  // With all runs over, pending and notified can be read without the mutex, and an extra run would
  // show up as a fourth entry in pending.
  controller.reset();
  EXPECT_EQ(pending, (std::vector<std::string>{
                         "", "", "tolv_lib://workflow_result?workflow_completed=true"}));
  EXPECT_EQ(notified, (std::vector<unsigned long>{id, id})) << "only NotifyOnly notifies";
}

// A continuation replaces a run that then asks for controllerMutex (as a forced refresh does):
// the continuation must not wait for that run while it holds the mutex.
TEST_F(ControllerProtocolTest, AContinuationNeverWaitsForARunWhileHoldingTheLock) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::promise<void> firstStarted, secondStarted;
  std::shared_future<void> second = secondStarted.get_future().share();
  std::atomic<int> runs{0};
  const unsigned long id = Request(*controller, [&](unsigned long) {
    if (++runs == 1) {
      firstStarted.set_value();
      // Holds the first run until its replacement has started, then makes it ask for the lock. A
      // continuation waiting for it with the lock held would deadlock here.
      second.wait();
      std::lock_guard<std::mutex> lock(ctl::controllerMutex);
    } else {
      secondStarted.set_value();
    }
  });
  ASSERT_NE(id, 0u);
  firstStarted.get_future().wait();
  std::shared_ptr<ctl::Request> request = controller->GetMapHandler().GetRequest(id);
  WithinBound("the continuation", 10000, [&] {
    RequestContinuation(ContinuationAction::Retry, request, PageResult(), controller.get(), {})
        .Run();
  });
  // The first run can end only after the second has counted itself, so a continuation that waited
  // for the first leaves 2 here.
  EXPECT_EQ(runs.load(), 2);
}

// A run that retries its own request cannot wait for itself; it ends normally and the
// destructor waits for both runs.
TEST_F(ControllerProtocolTest, ARunMayRetryItsOwnRequest) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::atomic<int> runs{0};
  ctl::TolvController* raw = controller.get();
  const unsigned long id = Request(*controller, [&runs, raw](unsigned long requestId) {
    // Stops the chain after one retry; without it each run would start another.
    if (++runs > 1) return;
    RequestContinuation(ContinuationAction::Retry, raw->GetMapHandler().GetRequest(requestId),
                        PageResult(), raw, {})
        .Run();
  });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return runs.load() == 2; }, 10000));
  WithinBound("the destructor", 20000, [&] { controller.reset(); });
  EXPECT_EQ(runs.load(), 2);
}

// Once the destructor has begun, a request gets id 0 and is neither registered nor logged.
TEST_F(ControllerProtocolTest, RequestsAreRefusedOnceShuttingDown) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Keeps the destructor waiting, so the controller still exists while the test calls it through
  // raw.
  const unsigned long blocker = Request(*controller, [&](unsigned long) {
    entered = true;
    released.wait();
  });
  ASSERT_NE(blocker, 0u);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return entered.load(); }, 10000));

  // reset clears the unique_ptr before deleting the object, so calls made during the destruction
  // need a pointer of their own.
  ctl::TolvController* raw = controller.get();
  std::thread destroyer([&] { controller.reset(); });
  ASSERT_TRUE(velmora_test::WaitUntil(
      [] { return ctl::runState.load() == ctl::kShuttingDown; }, 10000));
  std::atomic<int> refusedRuns{0};
  EXPECT_EQ(Request(*raw, [&](unsigned long) { ++refusedRuns; }), 0u);
  // The id after the blocker's is the one a granted request would have received.
  EXPECT_EQ(raw->GetMapHandler().GetRequest(blocker + 1), nullptr);
  // Must come before the join: the destroying thread waits for the blocker, which waits for this.
  release.set_value();
  destroyer.join();
  EXPECT_EQ(refusedRuns.load(), 0);
  // The trailing space keeps an id such as 2 from matching 20.
  EXPECT_EQ(LogText().find("request id: " + std::to_string(blocker + 1) + " "), std::string::npos);
}

// Requests racing the destructor are either refused or run before it returns.
TEST_F(ControllerProtocolTest, NoRequestSlipsPastTheShutdownUnrun) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  constexpr int kRacers = 8;
  RunLedger ledger;
  std::promise<void> racersDone;
  std::shared_future<void> allRefused = racersDone.get_future().share();
  // Holds the destructor in its wait until every racer has been refused once.
  ASSERT_NE(Request(*controller, [allRefused](unsigned long) { allRefused.wait(); }), 0u);

  std::mutex idsMutex;
  std::vector<unsigned long> granted;
  std::atomic<int> refused{0};
  std::vector<std::thread> racers;
  ctl::TolvController* raw = controller.get();
  for (int r = 0; r < kRacers; ++r) {
    racers.emplace_back([&] {
      for (;;) {
        const unsigned long id = Request(*raw, ledger.Work());
        if (id == 0) break;
        std::lock_guard<std::mutex> lock(idsMutex);
        granted.push_back(id);
      }
      // Just one racer sees the counter reach 8, so the promise is set once; a second set_value
      // would throw.
      if (++refused == kRacers) racersDone.set_value();
    });
  }
  // Lets more than 200 requests through first, so the shutdown begins while the racers are in full
  // flow.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(idsMutex);
        return granted.size() > 200;
      },
      20000));
  controller.reset();
  // Joining first means nobody is still adding to granted when the loop below reads it without the
  // lock.
  for (std::thread& racer : racers) racer.join();
  for (unsigned long id : granted) ASSERT_EQ(ledger.RunsOf(id), 1) << "request " << id;
}

}  // namespace
}  // namespace controller_test
