#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "LogCapture.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmora_test::ElapsedMs;

// A waiter thread that tells its system thread id, and whether it has returned.
struct Waiter {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::atomic<int32_t> result{-1};
  std::thread thread;
  void Start(QUENTA_Event_t* event, uint64_t timeoutMs) {
    thread = std::thread([this, event, timeoutMs] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = WaitforEvent(event, timeoutMs);
      returned = true;
    });
  }
};

// Whether the thread sleeps in the kernel on the event's condition: its system call is a futex
// wait on an address inside it.
bool SleepsOn(const Waiter& waiter, const QUENTA_Event_t* event) {
  const pid_t tid = waiter.tid.load();
  if (tid == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return false;
  const uintptr_t at = static_cast<uintptr_t>(std::stoull(address, nullptr, 16));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(&event->condition);
  return at >= begin && at < begin + sizeof(event->condition);
}

bool WaitUntilSleeping(const std::vector<const Waiter*>& waiters, const QUENTA_Event_t* event) {
  return velmora_test::WaitUntil(
      [&] {
        for (const Waiter* waiter : waiters)
          if (!SleepsOn(*waiter, event)) return false;
        return true;
      },
      10000, 1);
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = CreateEvnt();
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    if (event_ != nullptr) {
      EXPECT_EQ(DestroyEvent(event_), 0);
    }
  }
  QUENTA_Event_t* event_ = nullptr;
};

TEST(EventNullTest, NullEventResultsAndMessages) {
  velmora_test::LogCapture log;
  EXPECT_EQ(SetEvnt(nullptr), 0);
  EXPECT_EQ(WaitforEvent(nullptr, 0), 2);
  EXPECT_EQ(WaitforEvent(nullptr, kQuentaEventWaitForever), 2);
  EXPECT_EQ(DestroyEvent(nullptr), -1);

  const std::vector<velmora_test::LogLine> logged = log.lines();
  const char* expected[] = {
      "NULL QUENTA_Event_t object passed in SetEvnt ",
      "NULL QUENTA_Event_t object passed in WaitforEvent ",
      "NULL QUENTA_Event_t object passed in WaitforEvent ",
      "NULL QUENTA_Event_t object passed in DestroyEvent ",
  };
  ASSERT_EQ(logged.size(), 4u);
  for (size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].level, 50u);
    EXPECT_EQ(logged[i].module, "QuentaUtils");
    EXPECT_EQ(logged[i].tag, "QuentaEvents");
    EXPECT_EQ(logged[i].message, expected[i]);
  }
}

TEST_F(EventTest, PendingSignalReturnsAtOnceAndIsConsumed) {
  EXPECT_EQ(SetEvnt(event_), 0);
  EXPECT_EQ(SetEvnt(event_), 0);  // several signals before a wait count as one
  auto start = Clock::now();
  EXPECT_EQ(WaitforEvent(event_, kQuentaEventWaitForever), 0);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_EQ(WaitforEvent(event_, 0), 1);

  start = Clock::now();
  EXPECT_EQ(WaitforEvent(event_, 100), 1);
  EXPECT_GE(ElapsedMs(start), 90);
  EXPECT_LT(ElapsedMs(start), 5000);
}

TEST_F(EventTest, ZeroTimeOut) {
  auto start = Clock::now();
  EXPECT_EQ(WaitforEvent(event_, 0), 1);
  EXPECT_LT(ElapsedMs(start), 2000);

  SetEvnt(event_);
  EXPECT_EQ(WaitforEvent(event_, 0), 0);
  EXPECT_EQ(WaitforEvent(event_, 0), 1);  // left not signalled
}

TEST_F(EventTest, LargeTimeOutsDoNotOverflow) {
  // INT64_MAX ms is a real deadline; the values above it other than all ones mean no limit.
  const uint64_t timeouts[] = {static_cast<uint64_t>(INT64_MAX),
                               static_cast<uint64_t>(INT64_MAX) + 1, UINT64_MAX - 1,
                               kQuentaEventWaitForever};
  for (uint64_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    Waiter waiter;
    waiter.Start(event_, timeout);
    EXPECT_TRUE(WaitUntilSleeping({&waiter}, event_));
    SetEvnt(event_);
    waiter.thread.join();
    EXPECT_EQ(waiter.result.load(), 0);
  }
}

TEST_F(EventTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
  Waiter waiters[2];
  for (Waiter& waiter : waiters) waiter.Start(event_, 30000);
  ASSERT_TRUE(WaitUntilSleeping({&waiters[0], &waiters[1]}, event_));

  SetEvnt(event_);
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return waiters[0].returned.load() || waiters[1].returned.load(); }, 10000, 1));
  // The other is back asleep on the event (or never woke): the signal is spent, so it stays.
  Waiter& other = waiters[0].returned.load() ? waiters[1] : waiters[0];
  EXPECT_TRUE(WaitUntilSleeping({&other}, event_));
  EXPECT_FALSE(other.returned.load());
  EXPECT_FALSE(waiters[0].returned.load() && waiters[1].returned.load());

  SetEvnt(event_);
  for (Waiter& waiter : waiters) waiter.thread.join();
  EXPECT_EQ(waiters[0].result.load(), 0);
  EXPECT_EQ(waiters[1].result.load(), 0);
}

TEST_F(EventTest, SignalRacingATimeOutIsNeverLost) {
  // A waiter with a short time-out and a setter, released together round after round, each
  // after its own varying delay, so that the signal lands before, during and after the
  // waiter's time-out. Each signal must be consumed by exactly one wait: the racing one, or
  // else the next. Only the two racing threads spin; the round's checker sleeps until both are
  // done, so two cores are enough (with three spinning, a round waited for a core).
  constexpr int kRounds = 50000;
  std::atomic<int> round{-1};
  std::atomic<int> waiterDone{-1};
  std::atomic<int> setterDone{-1};
  std::atomic<int32_t> racing{-1};
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  auto awaitRound = [&](int r) {
    while (round.load() < r) std::this_thread::yield();
  };
  auto finish = [&](std::atomic<int>& done, int r) {
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      done = r;
    }
    doneChanged.notify_one();
  };
  std::thread waiter([&] {
    for (int r = 0; r < kRounds; ++r) {
      awaitRound(r);
      for (volatile int spin = 0; spin < (r * 53) % 3000; spin = spin + 1) {
      }
      racing = WaitforEvent(event_, static_cast<uint64_t>(r % 2));
      finish(waiterDone, r);
    }
  });
  std::thread setter([&] {
    for (int r = 0; r < kRounds; ++r) {
      awaitRound(r);
      for (volatile int spin = 0; spin < (r * 37) % 12000; spin = spin + 1) {
      }
      SetEvnt(event_);
      finish(setterDone, r);
    }
  });

  int consumedByRacingWait = 0;
  int consumedByNextWait = 0;
  for (int r = 0; r < kRounds; ++r) {
    round = r;
    {
      std::unique_lock<std::mutex> lock(doneMutex);
      doneChanged.wait(lock, [&] { return waiterDone.load() >= r && setterDone.load() >= r; });
    }
    int32_t first = racing.load();
    int32_t next = WaitforEvent(event_, 0);
    if ((first != 0 && first != 1) || (next != 0 && next != 1) || ((first == 0) == (next == 0))) {
      ADD_FAILURE() << "round " << r << ": racing wait " << first << ", next wait " << next;
      round = kRounds;
      break;
    }
    ++(first == 0 ? consumedByRacingWait : consumedByNextWait);
  }
  waiter.join();
  setter.join();
  EXPECT_EQ(consumedByRacingWait + consumedByNextWait, kRounds);
  RecordProperty("consumedByRacingWait", consumedByRacingWait);
}

TEST_F(EventTest, SignalGivenAsTheTimeOutExpiresCounts) {
  // The waiter's time-out expires while we hold the event's lock; we then signal before it can
  // take the lock back. Its wait reports a time-out, yet the signal was given: it must count.
  // On a loaded machine the waiter may already have returned before we take the lock; then the
  // signal stays pending. Either way it is counted exactly once, never lost.
  std::atomic<int32_t> result{-1};
  std::thread waiter([&] { result = WaitforEvent(event_, 20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pthread_mutex_lock(&event_->mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  event_->notSignalled = false;
  pthread_cond_signal(&event_->condition);
  pthread_mutex_unlock(&event_->mutex);
  waiter.join();
  int32_t next = WaitforEvent(event_, 0);
  EXPECT_TRUE((result.load() == 0 && next == 1) || (result.load() == 1 && next == 0))
      << "waiter " << result.load() << ", next wait " << next;
}

TEST_F(EventTest, WakeUpsWithoutSignalDoNotExtendTheWait) {
  std::atomic<bool> done{false};
  std::thread disturber([&] {
    auto start = Clock::now();
    while (!done.load() && ElapsedMs(start) < 5000) {
      pthread_mutex_lock(&event_->mutex);
      pthread_cond_broadcast(&event_->condition);
      pthread_mutex_unlock(&event_->mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  EXPECT_EQ(WaitforEvent(event_, 300), 1);
  int64_t elapsed = ElapsedMs(start);
  done = true;
  disturber.join();
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 3000);
}

}  // namespace
