/*
 * Posts refresh triggers to a started controller and reads back, through the peer, which trigger
 * and deadline are pending for the recurring check. The controller keeps one pending pair, so a
 * later post overwrites an earlier one. Detached posts land on another thread, so
 * WaitForDetachedWork must come before their result is read. The run state is shared by posts,
 * detached work and the destructor: once it says shutting down, posts change nothing and new work
 * items are skipped.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "controller_fixture.h"
#include "controller_triggers_peer.h"
#include "signin/controller/AuthCheckTrigger.h"

namespace controller_test {
namespace {

using ctl::AuthCheckTrigger;
using Peer = ctl::TolvControllerTriggersPeer;
using Clock = std::chrono::steady_clock;

using ControllerTriggersTest = ControllerFixture;

// Bounds for waits that end at once unless something is wrong; not a measure of speed.
constexpr std::chrono::seconds kBound{20};

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ControllerTriggersTest, TheSecondPostBeforeTheWakeReplacesTriggerAndDeadline) {
  struct Case {
    const char* label;
    AuthCheckTrigger first;
    unsigned firstDelay;
    AuthCheckTrigger second;
    unsigned secondDelay;
  };
  const Case cases[] = {
      {"nearer deadline replaces a far one", ctl::SSOSignOut, 600, ctl::SSOSignIn, 0},
      {"far deadline replaces a nearer one", ctl::DeviceTokenInvalidated, 0, ctl::SSOSignOut, 600},
      {"same trigger, new deadline", ctl::SSOSignIn, 30, ctl::SSOSignIn, 120},
  };
  auto controller = MakeStarted();
  for (const Case& c : cases) {
    controller->ForceProfileRefresh(c.first, c.firstDelay);
    // The clock is read on both sides of the second post, so the deadline must lie between before
    // + delay and after + delay, however slow the post is.
    const auto before = Clock::now();
    controller->ForceProfileRefresh(c.second, c.secondDelay);
    const auto after = Clock::now();
    EXPECT_EQ(Peer::PendingTrigger(*controller), c.second) << c.label;
    const auto deadline = Peer::Deadline(*controller);
    EXPECT_GE(deadline, before + std::chrono::seconds(c.secondDelay)) << c.label;
    EXPECT_LE(deadline, after + std::chrono::seconds(c.secondDelay)) << c.label;
  }
  // The flag watcher's callback and the detached form post the same way, with delay 0.
  controller->HandleSSOEvent(ctl::SSOSignOut);
  EXPECT_EQ(Peer::PendingTrigger(*controller), ctl::SSOSignOut);
  controller->AsyncForceProfileRefresh(ctl::DeviceTokenInvalidated, 0);
  ASSERT_TRUE(ctl::WaitForDetachedWork(kBound));
  EXPECT_EQ(Peer::PendingTrigger(*controller), ctl::DeviceTokenInvalidated);
  EXPECT_NE(LogText().find("ForceProfileRefresh: cause: 1, delay: 0"), std::string::npos);
}

TEST_F(ControllerTriggersTest, NothingChangesOnceShuttingDown) {
  auto controller = MakeStarted();
  controller->ForceProfileRefresh(ctl::SSOSignIn, 60);
  const auto deadline = Peer::Deadline(*controller);
  ctl::runState.store(ctl::kShuttingDown);
  controller->ForceProfileRefresh(ctl::DeviceTokenInvalidated, 0);
  controller->HandleSSOEvent(ctl::SSOSignOut);
  controller->AsyncForceProfileRefresh(ctl::SSOSignOut, 0);
  std::atomic<bool> ran{false};
  std::atomic<bool> skipped{false};
  // The second callback runs in place of the work when it is refused. Both capture locals by
  // reference, so the wait below has to finish before the flags are read.
  ctl::RunDetachedNamedThread([&] { ran = true; }, "", [&] { skipped = true; });
  ASSERT_TRUE(ctl::WaitForDetachedWork(kBound));
  EXPECT_EQ(Peer::PendingTrigger(*controller), ctl::SSOSignIn);
  EXPECT_EQ(Peer::Deadline(*controller), deadline);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(skipped.load());
  // The state belongs to the process and not to this controller, so it is put back before the
  // controller goes out of scope.
  ctl::runState.store(ctl::kWorkflowsInitialised);
}

TEST_F(ControllerTriggersTest, AThrowingWorkItemIsLoggedOnceAndNothingOutlivesTheController) {
  auto controller = MakeStarted();
  ctl::RunDetachedNamedThread([] { throw std::runtime_error("work item 7 failed"); }, "");
  ASSERT_TRUE(ctl::WaitForDetachedWork(kBound));
  EXPECT_EQ(Occurrences(LogText(), "work item 7 failed"), 1u);

  // Work still running when the destructor starts has ended by the time it returns.
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  ctl::RunDetachedNamedThread([&] {
    started = true;
    while (ctl::runState.load() != ctl::kShuttingDown) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The item lives on for 200 ms after shutdown begins, so a destructor that did not wait would
    // return with ended still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = true;
  }, "");
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return started.load(); }, 20000));
  controller.reset();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace controller_test
