/*
 * Runs real threads to check how quenta::Thread starts, joins, cancels and detaches them, and that
 * quenta::Mutex excludes other threads while letting its owner lock again. Threads report through
 * atomic flags or an event, and the waits on those have time limits. The records they write to
 * live on the test's stack, so each test makes sure its thread is done with them before it
 * returns. Stop without cancel joins the thread; with cancel it returns without waiting, and the
 * test itself must wait for the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Event.h"
#include "Mutex.h"
#include "Thread.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmora_test::ElapsedMs;

// Polls every 2 ms and gives up after the limit, so a thread that never sets the flag fails the
// test instead of hanging it.
bool WaitFor(const std::atomic<bool>& flag, int64_t limitMs) {
  auto start = Clock::now();
  while (!flag.load()) {
    if (ElapsedMs(start) > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SetFlag(void* argument) { static_cast<std::atomic<bool>*>(argument)->store(true); }

// A failed Start leaves nothing to stop: Stop then returns false and doesn't write to the error
// variable.
TEST(ThreadTest, StartWithoutFunctionFails) {
  quenta::Thread thread(false);
  pthread_t handle = pthread_t();
  EXPECT_FALSE(thread.Start(nullptr, nullptr, &handle));
  int error = 12345;
  EXPECT_FALSE(thread.Stop(&error, false));
  EXPECT_EQ(error, 12345);
}

TEST(ThreadTest, StopWithoutHandleLeavesErrorUnchanged) {
  for (bool cancel : {false, true}) {
    quenta::Thread thread(false);
    int error = 12345;
    EXPECT_FALSE(thread.Stop(&error, cancel));
    EXPECT_EQ(error, 12345);
    EXPECT_FALSE(thread.Stop(nullptr, cancel));
  }
}

TEST(ThreadTest, JoinableThreadRunsAndJoins) {
  quenta::Thread thread(false);
  std::atomic<bool> ran{false};
  pthread_t handle = pthread_t();
  ASSERT_TRUE(thread.Start(&SetFlag, &ran, &handle));
  EXPECT_TRUE(pthread_equal(handle, thread.GetHandle()));

  int error = 12345;
  EXPECT_TRUE(thread.Stop(&error, false));
  EXPECT_EQ(error, 0);
  // Holds without any further wait, because Stop has joined the thread by now.
  EXPECT_TRUE(ran.load());
  // The handle is gone after a successful stop.
  EXPECT_FALSE(thread.Stop(&error, false));
}

TEST(ThreadTest, DetachedThreadRuns) {
  quenta::Thread thread(true);
  // A detached thread can't be joined, so the record carries the means to learn of its end: the
  // event shows that it ran, and the flag that it will not touch the record again.
  struct Run {
    QUENTA_Event_t* done = CreateEvnt();
    std::atomic<bool> left{false};
  } run;
  ASSERT_NE(run.done, nullptr);
  ASSERT_TRUE(thread.Start(
      [](void* record) {
        Run* run = static_cast<Run*>(record);
        SetEvnt(run->done);
        run->left = true;  // the thread's last touch of the record
      },
      &run, nullptr));
  EXPECT_EQ(WaitforEvent(run.done, 10000), 0);
  // The detached thread has left SetEvnt before the event goes away.
  EXPECT_TRUE(velmora_test::WaitUntil([&] { return run.left.load(); }, 10000, 1));
  DestroyEvent(run.done);
}

TEST(ThreadTest, SecondStartReplacesTheHandle) {
  quenta::Thread thread(false);
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  pthread_t firstHandle = pthread_t();
  ASSERT_TRUE(thread.Start(&SetFlag, &first, &firstHandle));
  ASSERT_TRUE(WaitFor(first, 10000));
  pthread_join(firstHandle, nullptr);  // the object no longer knows it after the next Start
  ASSERT_TRUE(thread.Start(&SetFlag, &second, nullptr));
  EXPECT_TRUE(thread.Stop(nullptr, false));
  // Stop joins the second thread, as its handle replaced the first.
  EXPECT_TRUE(second.load());
}

// A thread blocked in read(), a cancellation point, until cancelled.
struct Blocked {
  int pipe[2] = {-1, -1};
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
};

// Its destructor runs when the thread's stack is unwound, which makes the end of a cancelled
// thread visible although nobody joins it.
struct SetOnUnwind {
  std::atomic<bool>* flag;
  ~SetOnUnwind() { flag->store(true); }
};

void BlockInRead(void* argument) {
  auto* blocked = static_cast<Blocked*>(argument);
  SetOnUnwind guard{&blocked->unwound};
  blocked->started = true;
  char byte;
  // Nothing is ever written to the pipe, so read() blocks until cancellation. Retrying on EINTR
  // keeps a stray signal from ending the thread early.
  while (read(blocked->pipe[0], &byte, 1) == -1 && errno == EINTR) {
  }
}

TEST(ThreadTest, StopWithCancelEndsABlockedThreadWithoutWaiting) {
  Blocked blocked;
  ASSERT_EQ(pipe(blocked.pipe), 0);
  quenta::Thread thread(false);
  ASSERT_TRUE(thread.Start(&BlockInRead, &blocked, nullptr));
  // Makes sure the thread has entered its function and built the guard; a cancel before that would
  // leave nothing to set unwound.
  ASSERT_TRUE(WaitFor(blocked.started, 10000));

  int error = 12345;
  auto start = Clock::now();
  EXPECT_TRUE(thread.Stop(&error, true));
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_FALSE(thread.Stop(&error, true));

  // Cancellation unwinds the thread's stack (and frees its start record).
  EXPECT_TRUE(WaitFor(blocked.unwound, 10000));
  // Closed only after the unwinding, since until then the thread may still be using the pipe and
  // the record.
  close(blocked.pipe[0]);
  close(blocked.pipe[1]);
}

TEST(ThreadTest, CooperativeStopThroughAFlag) {
  struct Worker {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
  } worker;
  quenta::Thread thread(false);
  ASSERT_TRUE(thread.Start(
      [](void* argument) {
        auto* w = static_cast<Worker*>(argument);
        while (!w->stop.load()) {
          ++w->rounds;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      &worker, nullptr));
  // Has to come before Stop, which joins the thread and would otherwise wait forever for the loop
  // to end.
  worker.stop = true;
  int error = -1;
  EXPECT_TRUE(thread.Stop(&error, false));
  EXPECT_EQ(error, 0);
}

TEST(MutexTest, NamedMutexIsRecursive) {
  quenta::Mutex mutex("recursive");
  EXPECT_EQ(mutex.GetName(), "recursive");
  mutex.Lock();
  mutex.Lock();
  {
    quenta::ScopedLock scoped(mutex);
  }
  mutex.Unlock();
  mutex.Unlock();

  // Free again: another thread can take it.
  std::atomic<bool> taken{false};
  // The check needs a second thread: the owner of a recursive mutex could lock it again even if an
  // unlock were missing.
  std::thread other([&] {
    quenta::ScopedLock scoped(mutex);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken.load());
}

// Runs once with an empty name and once with a real one, as both must exclude other threads.
TEST(MutexTest, ScopedLockSerialisesThreads) {
  for (const char* name : {"", "named"}) {
    SCOPED_TRACE(name);
    quenta::Mutex mutex(name);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          quenta::ScopedLock scoped(mutex);
          // Reading and writing in separate steps on a plain long makes lost updates likely
          // without the lock. Four threads of 10000 rounds then end below 40000.
          long seen = counter;
          counter = seen + 1;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
  }
}

}  // namespace
