#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "controller_fixture.h"
#include "signin/base/TolvAppLib.h"

namespace zorvo {
namespace tolvcontroller {

// Stands in for the controller's long-lived threads: each sleeps until its deadline passes and
// ends once it then finds the controller shutting down, as the real loops do.
class TolvControllerPeer {
 public:
  static void StartSleepers(TolvController& c, std::atomic<int>& ended) {
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    {
      std::lock_guard<std::mutex> lock(deadlineMutex);
      c.authCheckDeadline = far;
    }
    {
      std::lock_guard<std::mutex> lock(c.logPostingMutex);
      c.nextPostingDeadline = far;
    }
    c.recurringCheckThread = std::async(std::launch::async, [&c, &ended] {
      std::unique_lock<std::mutex> lock(deadlineMutex);
      while (runState.load() != kShuttingDown ||
             std::chrono::steady_clock::now() < c.authCheckDeadline) {
        c.recurringCheckCondition.wait_until(lock, c.authCheckDeadline);
      }
      ++ended;
    });
    if (c.logPostingThread.valid()) {
      // The real poster started with the controller: count it once it has ended.
      c.logPostingThread = std::async(
          std::launch::async, [poster = std::move(c.logPostingThread), &ended]() mutable {
            poster.wait();
            ++ended;
          });
      return;
    }
    c.logPostingThread = std::async(std::launch::async, [&c, &ended] {
      std::unique_lock<std::mutex> lock(c.logPostingMutex);
      while (runState.load() != kShuttingDown ||
             std::chrono::steady_clock::now() < c.nextPostingDeadline) {
        c.logPostingCondition.wait_until(lock, c.nextPostingDeadline);
      }
      ++ended;
    });
  }
};

}  // namespace tolvcontroller
}  // namespace zorvo

namespace controller_test {
namespace {

using ControllerLifecycleTest = ControllerFixture;

const char kSilentRoute[] = R"({"path": "/silent", "delayMs": 120000})";

TEST_F(ControllerLifecycleTest, ARejectedConfigurationStillConstructsAndStartUpSays401) {
  // A library configured already refuses a second configuration; without run mode 1 the
  // controller does not start it afresh first.
  tolv::TolvAppLib::Init();
  ASSERT_TRUE(tolv::TolvAppLib::GetInstance()->SetConfig(Config()).IsSuccess());
  tolv::TolvAppLibConfig config = Config();
  config.runMode = 0;
  std::unique_ptr<ctl::TolvController> controller = Make(config);
  EXPECT_EQ(ctl::runState.load(), ctl::kConstructed);

  std::atomic<int> runs{0};
  const unsigned long id = Request(*controller, [&](unsigned long) { ++runs; });
  EXPECT_EQ(id, 1u) << "requests still queue";
  const ProfileResult started = controller->InitializeProfileUpdates(nullptr, nullptr, 5000);
  EXPECT_EQ(started.status, make_error_code(tolv::TolvStatusCode::WorkflowRequired));
  ASSERT_NE(started.result, nullptr);
  EXPECT_EQ(started.result->GetStatus().value(), 13);
  controller.reset();
  EXPECT_EQ(runs.load(), 0) << "a queued request does not run at shutdown";
}

TEST_F(ControllerLifecycleTest, AGoodConfigurationStartsPending) {
  std::unique_ptr<ctl::TolvController> controller = Make();
  const ProfileResult started = controller->InitializeProfileUpdates(nullptr, nullptr, 5000);
  EXPECT_EQ(started.status, make_error_code(tolv::TolvStatusCode::ProfileResultPending));
  controller.reset();
  EXPECT_NE(LogText().find("CachedNotValidated UserID=0"), std::string::npos);
}

TEST_F(ControllerLifecycleTest, DestroyingAnUnstartedControllerLeavesNothingBehind) {
  Make().reset();  // the process's one-time set-up (and a sanitizer's own threads) comes first
  const size_t threads = CountEntries("/proc/self/task");
  std::atomic<int> runs{0};
  WithinBound("construct and destroy", 20000, [&] {
    std::unique_ptr<ctl::TolvController> controller = Make();
    Request(*controller, [&](unsigned long) { ++runs; });
  });
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return CountEntries("/proc/self/task") == threads; }, 10000));
}

// The destructor cancels the library's HTTP requests, so a request blocked on a server that
// never answers ends, and its notifier is never called once the destructor has returned.
TEST_F(ControllerLifecycleTest, DestroyingWhileARequestWaitsOnASilentServer) {
  ASSERT_NO_FATAL_FAILURE(Script(kSilentRoute));
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::atomic<bool> destroyed{false};
  std::atomic<int> notifiedBefore{0}, notifiedAfter{0};
  std::atomic<int> status{-1};
  ctl::TolvController* raw = controller.get();
  const unsigned long id = Request(
      *controller,
      [&, raw](unsigned long requestId) {
        status = static_cast<int>(Post("/silent", 600));
        // Reports without looking at the run state, as a careless request body would.
        raw->GetMapHandler().GetRequest(requestId)->dataNotifier(requestId);
      },
      [&](unsigned long) { ++(destroyed ? notifiedAfter : notifiedBefore); });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return ServiceSaw("/silent"); }, 10000));

  // Far below the route's delay and the request's time-out: only the cancel can end it.
  WithinBound("the destructor", 30000, [&] {
    controller.reset();
    destroyed = true;
  });
  EXPECT_EQ(status.load(), static_cast<int>(tolv::internal::HttpRequestStatus::Cancelled));
  EXPECT_EQ(notifiedBefore.load(), 1);
  // Nothing of the controller's work outlives its destructor: no report can come later.
  EXPECT_EQ(notifiedAfter.load(), 0);
  // The HTTP layer stays cancelled until a controller starts the library again.
  EXPECT_EQ(Post("/silent", 600), tolv::internal::HttpRequestStatus::Cancelled);
}

TEST_F(ControllerLifecycleTest, TheDestructorWakesAndWaitsForTheLongLivedThreads) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::atomic<int> ended{0};
  ctl::TolvControllerPeer::StartSleepers(*controller, ended);
  WithinBound("the destructor", 20000, [&] { controller.reset(); });
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(ControllerLifecycleTest, FiftyCyclesGiveBackThreadsAndDescriptors) {
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/quick", "status": 200, "body": "ok"})"));
  auto cycle = [this] {
    std::unique_ptr<ctl::TolvController> controller = MakeStarted();
    std::atomic<int> status{-1};
    Request(*controller, [&](unsigned long) { status = static_cast<int>(Post("/quick", 10)); });
    EXPECT_TRUE(velmora_test::WaitUntil([&] { return status.load() != -1; }, 10000));
    controller.reset();
    EXPECT_EQ(status.load(), static_cast<int>(tolv::internal::HttpRequestStatus::Success));
  };
  cycle();  // the library's one-time set-up (logger, TLS) happens here
  const size_t threads = CountEntries("/proc/self/task");
  const size_t descriptors = CountEntries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        return CountEntries("/proc/self/task") == threads &&
               CountEntries("/proc/self/fd") == descriptors;
      },
      10000))
      << "threads " << CountEntries("/proc/self/task") << " (was " << threads << "), descriptors "
      << CountEntries("/proc/self/fd") << " (was " << descriptors << ")";
}

TEST_F(ControllerLifecycleTest, RequestThreadsHaveShortSystemNamesAndFullNamesInTheLog) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  std::promise<std::string> name;
  Request(*controller, [&](unsigned long) {
    char buffer[64] = {0};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  const std::string systemName = name.get_future().get();
  controller.reset();
  EXPECT_LE(systemName.size(), 15u);
  ASSERT_EQ(systemName.compare(0, 7, "tolv-0x"), 0) << systemName;
  const std::string prefix = "runs on thread com.zorvo.tolv-";
  const std::string log = LogText();
  const size_t at = log.find(prefix + systemName.substr(5));
  ASSERT_NE(at, std::string::npos) << systemName;
  const size_t start = at + prefix.size();
  const std::string loggedId = log.substr(start, log.find_first_of(" \n", start) - start);
  // The log keeps the whole name where the system keeps its first 15 characters.
  EXPECT_GT(std::string("com.zorvo.tolv-" + loggedId).size(), 15u) << loggedId;
  EXPECT_EQ(loggedId.compare(0, systemName.size() - 5, systemName.substr(5)), 0) << loggedId;
}

TEST_F(ControllerLifecycleTest, LocalesOutsideTheFormFallBack) {
  struct Case {
    const char* locale;
    const char* applicable;
  };
  const Case cases[] = {{"en_US", "en_US"}, {"de_DE", "de_DE"}, {"EN_us", "en_US"},
                        {"en-US", "en_US"}, {"en_USA", "en_US"}, {"e_nUS", "en_US"},
                        {"en_U1", "en_US"}, {"", "en_US"}};
  for (const Case& c : cases) {
    std::string applicable = "unset";
    ctl::TolvController::GetApplicableLocale(c.locale, applicable);
    EXPECT_EQ(applicable, c.applicable) << c.locale;
  }
}

}  // namespace
}  // namespace controller_test
