/*
 * Checks mutual exclusion: two threads each add 100000 under a scoped lock, so a lost update
 * leaves counter short of 200000.
 */
#include <gtest/gtest.h>

#include <thread>

#include "EngineMutex.h"

namespace {

TEST(EngineMutexTest, SerialisesItsOwners) {
  dle::EngineMutex mutex;
  mutex.initialize();
  long counter = 0;
  auto add = [&] {
    for (int i = 0; i < 100000; ++i) {
      dle::EngineLock hold(mutex);
      ++counter;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(counter, 200000);
  mutex.destroy();
}

}  // namespace
