/*
 * Checks that a task run under a thread name cannot harm the thread or its waiter. RunNamed is
 * called on a fresh thread whose name is known, and the name is read during and after the task.
 * RunAsync is judged through its future, which has to become ready without an exception, and whose
 * destructor has to wait for the task.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "signin/base/OSUtils.h"
#include "signin/base/ThreadWrapper.h"

namespace {

using zorvo::tolv::internal::OSUtils;
using zorvo::tolv::internal::threading::ThreadWrapper;

std::string CurrentName() {
  char name[65] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadWrapperTest, TasksEndReadyAndGiveTheOldNameBack) {
  struct Case {
    const char* label;
    const char* taskName;
    bool empty;
    bool throws;
  };
  const Case cases[] = {
      {"plain", "ProcessTolvIngestEvents", false, false},
      {"throwing", "Thrower", false, true},
      {"empty task", "Nothing", true, false},
      {"no name", "", false, false},
  };
  for (const Case& c : cases) {
    std::string during, after;
    // The runner's own body on a thread whose old name we know, so its restoring is visible.
    std::thread worker([&] {
      OSUtils::SetPthreadName("before");
      std::function<void()> task;
      if (!c.empty) {
        task = [&] {
          during = CurrentName();
          if (c.throws) throw std::runtime_error("task failed");
        };
      }
      ThreadWrapper::RunNamed(task, c.taskName);
      after = CurrentName();
    });
    worker.join();
    EXPECT_EQ(after, "before") << c.label;
    if (!c.empty) {
      std::string expected = std::string("tolv-") + (c.taskName[0] ? c.taskName : "0x");
      // Linux cuts thread names to 15 characters, so at most that many are compared: the first
      // task shows as "tolv-ProcessTol". The empty name is expected to start with "tolv-0x".
      EXPECT_EQ(during.substr(0, std::min<size_t>(expected.size(), 15)),
                expected.substr(0, 15)) << c.label;
    }

    std::function<void()> task;
    // An int is thrown here, so catching std::exception alone would not be enough to keep get()
    // quiet.
    if (!c.empty) task = [&] { if (c.throws) throw 42; };
    std::future<void> future = ThreadWrapper::RunAsync<void>(std::move(task), c.taskName);
    ASSERT_TRUE(future.valid()) << c.label;
    EXPECT_NO_THROW(future.get()) << c.label;
  }
}

TEST(ThreadWrapperTest, AnEmptyPreviousNameComesBackEmpty) {
  std::string after = "unset";
  std::thread worker([&] {
    OSUtils::SetPthreadName("");
    ThreadWrapper::RunNamed([] {}, "Task");
    after = CurrentName();
  });
  worker.join();
  EXPECT_EQ(after, "");
}

TEST(ThreadWrapperTest, DestroyingTheFutureWaitsForTheTask) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    std::future<void> future = ThreadWrapper::RunAsync<void>(
        [released, &finished] {
          released.wait();
          finished = true;
        },
        "Waiter");
    // The task is let go only after the future exists, so leaving the block has a pending task to
    // wait for.
    releaser = std::thread([&release] { release.set_value(); });
  }  // the future's destructor returns only once the task has set the flag
  EXPECT_TRUE(finished.load());
  releaser.join();
}

}  // namespace
