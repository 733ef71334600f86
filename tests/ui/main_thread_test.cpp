// Tasks for the main loop: inline on the main thread, queued from others, and never a hang once
// the loop has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "MainThread.h"
#include "PumpedLoop.h"

namespace {

using velmora_test::PumpedLoop;

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { uithread::SetMainLoop(&loop_); }
  void TearDown() override {
    // A fresh loop clears the end; headless again afterwards.
    PumpedLoop fresh;
    uithread::SetMainLoop(&fresh);
    uithread::SetMainLoop(nullptr);
  }
  // Waits (bounded) for the loop to get a task.
  bool WaitForPending(size_t count) {
    for (int i = 0; i < 1000 && loop_.pending() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return loop_.pending() >= count;
  }
  PumpedLoop loop_;
};

TEST_F(MainThreadTest, OtherThreadsWaitForTheMainLoop) {
  EXPECT_TRUE(uithread::RunOnMainThread([] {}, true));  // on the main thread: at once
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] {
    return uithread::RunOnMainThread([&] { ran = true; }, true);
  });
  ASSERT_TRUE(WaitForPending(1));
  EXPECT_FALSE(ran);
  loop_.pumpOne();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(ran);
}

TEST_F(MainThreadTest, TheLoopsEndReleasesWaitersAndRefusesLaterTasks) {
  std::atomic<int> runs{0};
  auto waiter = std::async(std::launch::async, [&] {
    return uithread::RunOnMainThread([&] { ++runs; }, true);
  });
  ASSERT_TRUE(WaitForPending(1));
  uithread::MainLoopEnded();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());

  // Queued before the end: dropped when the loop still gets to it.
  loop_.pumpOne();
  // After the end: nothing runs, from any thread, waiting or not.
  EXPECT_FALSE(uithread::RunOnMainThread([&] { ++runs; }, true));
  EXPECT_FALSE(uithread::RunOnMainThread([&] { ++runs; }, false));
  auto late = std::async(std::launch::async, [&] {
    return uithread::RunOnMainThread([&] { ++runs; }, true);
  });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(late.get());
  uithread::SetMainLoop(nullptr);  // uninstalling does not undo the end
  EXPECT_FALSE(uithread::RunOnMainThread([&] { ++runs; }, true));
  EXPECT_EQ(runs, 0);
}

}  // namespace
