#include "TOLVApiManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kLongWaitMs = 600000;  // never reached when the table works

const std::error_code kNoError(0, std::system_category());

TEST(TOLVApiManagerTest, SignalBeforeTheWaitEndsItAtOnceWithTheStoredResult) {
  TOLVApiManager manager;
  ASSERT_TRUE(manager.addElement("GetKAVIXProfile"));
  // The notifier's order: data, error, signal; all before the caller waits.
  EXPECT_TRUE(manager.setData("GetKAVIXProfile", "{\"profile\":1}"));
  EXPECT_TRUE(manager.setError("GetKAVIXProfile", std::error_code(218, std::generic_category())));
  EXPECT_TRUE(manager.setEvent("GetKAVIXProfile"));
  EXPECT_EQ(manager.waitForAPIEvent("GetKAVIXProfile", kLongWaitMs), TOLVApiManager::kSignalled);
  EXPECT_EQ(manager.getData("GetKAVIXProfile"), "{\"profile\":1}");
  EXPECT_EQ(manager.getError("GetKAVIXProfile"), std::error_code(218, std::generic_category()));
  EXPECT_TRUE(manager.cleanResponse("GetKAVIXProfile"));
  EXPECT_FALSE(manager.checkEntry("GetKAVIXProfile"));
}

TEST(TOLVApiManagerTest, ASecondAddOfAPendingNameFailsAndLeavesTheEntryAsItWas) {
  TOLVApiManager manager;
  ASSERT_TRUE(manager.addElement("GetTAVIURL"));
  ASSERT_TRUE(manager.setData("GetTAVIURL", "first"));
  ASSERT_TRUE(manager.setEvent("GetTAVIURL"));
  EXPECT_FALSE(manager.addElement("GetTAVIURL"));
  EXPECT_EQ(manager.getData("GetTAVIURL"), "first");
  // The stored signal survived too.
  EXPECT_EQ(manager.waitForAPIEvent("GetTAVIURL", kLongWaitMs), TOLVApiManager::kSignalled);
  // Other names are independent.
  EXPECT_TRUE(manager.addElement("StoreDeviceToken"));
}

TEST(TOLVApiManagerTest, ANameWithoutAnEntryChangesNothingAndReadsEmpty) {
  TOLVApiManager manager;
  ASSERT_TRUE(manager.addElement("Other"));
  EXPECT_FALSE(manager.setData("InitializeProfile", "x"));
  EXPECT_FALSE(manager.setError("InitializeProfile", std::error_code(5, std::generic_category())));
  EXPECT_FALSE(manager.setEvent("InitializeProfile"));
  EXPECT_FALSE(manager.cleanResponse("InitializeProfile"));
  EXPECT_FALSE(manager.checkEntry("InitializeProfile"));
  EXPECT_EQ(manager.getData("InitializeProfile"), "");
  EXPECT_EQ(manager.getError("InitializeProfile"), kNoError);
  EXPECT_EQ(manager.waitForAPIEvent("InitializeProfile", kLongWaitMs), TOLVApiManager::kFailed);
  // An entry nobody filled reads empty, with value 0 of the system category.
  EXPECT_EQ(manager.getData("Other"), "");
  EXPECT_EQ(manager.getError("Other"), kNoError);
  // Every wait is bounded.
  EXPECT_EQ(manager.waitForAPIEvent("Other", -1), TOLVApiManager::kFailed);
}

TEST(TOLVApiManagerTest, ATimedOutWaitKeepsItsEntryForALateNotifierUntilCleaned) {
  TOLVApiManager manager;
  ASSERT_TRUE(manager.addElement("StoreDeviceToken"));
  EXPECT_EQ(manager.waitForAPIEvent("StoreDeviceToken", 1), TOLVApiManager::kTimedOut);
  EXPECT_TRUE(manager.checkEntry("StoreDeviceToken"));
  EXPECT_EQ(manager.getData("StoreDeviceToken"), "");
  // The late notifier still fills and signals the entry; the caller has moved on.
  EXPECT_TRUE(manager.setData("StoreDeviceToken", "late"));
  EXPECT_TRUE(manager.setEvent("StoreDeviceToken"));
  EXPECT_EQ(manager.getData("StoreDeviceToken"), "late");
  EXPECT_TRUE(manager.cleanResponse("StoreDeviceToken"));
  // Once cleaned a later notifier finds nothing, and a new call starts afresh.
  EXPECT_FALSE(manager.setData("StoreDeviceToken", "later"));
  ASSERT_TRUE(manager.addElement("StoreDeviceToken"));
  EXPECT_EQ(manager.getData("StoreDeviceToken"), "");
  EXPECT_EQ(manager.waitForAPIEvent("StoreDeviceToken", 1), TOLVApiManager::kTimedOut);
}

TEST(TOLVApiManagerTest, DestroyingTheTableWakesEveryWaiter) {
  auto manager = std::make_unique<TOLVApiManager>();
  const std::vector<std::string> names = {"GetKAVIXProfile", "GetTAVIURL", "InitializeProfile"};
  std::vector<int32_t> results(names.size(), -1);
  std::vector<std::thread> waiters;
  TOLVApiManager* table = manager.get();
  for (const std::string& name : names) ASSERT_TRUE(table->addElement(name));
  for (size_t i = 0; i < names.size(); ++i) {
    waiters.emplace_back(
        [&, table, i] { results[i] = table->waitForAPIEvent(names[i], kLongWaitMs); });
  }
  for (const std::string& name : names) {
    while (!manager->isWaitedOn(name)) std::this_thread::yield();
  }
  manager.reset();
  for (std::thread& waiter : waiters) waiter.join();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(results[i], TOLVApiManager::kSignalled) << names[i];
  }
}

// A cancel ends the wait in progress and every one that starts before the resume; after the
// resume waits wait again.
TEST(TOLVApiManagerTest, ACancelEndsEveryWaitUntilResumed) {
  TOLVApiManager table;
  ASSERT_TRUE(table.addElement("api"));
  std::thread cancelling([&] { table.cancelWaits(); });
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kCancelled);
  cancelling.join();
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kCancelled);
  table.resumeWaits();
  ASSERT_TRUE(table.cleanResponse("api"));
  ASSERT_TRUE(table.addElement("api"));
  EXPECT_EQ(table.waitForAPIEvent("api", 10), TOLVApiManager::kTimedOut);
  ASSERT_TRUE(table.setEvent("api"));
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kSignalled);
}

// An entry whose wait a cancel cut stays: waited on again after the resume it waits for its
// notifier (the cancel's wake-up is no notification), and a notification that came before or
// during the cut ends that wait at once.
TEST(TOLVApiManagerTest, ACutWaitIsWaitedAgainAndKeepsItsNotification) {
  TOLVApiManager table;
  ASSERT_TRUE(table.addElement("api"));
  table.cancelWaits();
  EXPECT_TRUE(table.waitsCancelled());
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kCancelled);
  table.resumeWaits();
  EXPECT_FALSE(table.waitsCancelled());
  EXPECT_EQ(table.waitForAPIEvent("api", 10), TOLVApiManager::kTimedOut);

  // Notified, then cut before the waiter took it: the notification is kept.
  ASSERT_TRUE(table.setEvent("api"));
  table.cancelWaits();
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kCancelled);
  table.resumeWaits();
  EXPECT_EQ(table.waitForAPIEvent("api", 600000), TOLVApiManager::kSignalled);
}

// Callers and notifiers on many names at once; the thread sanitizer build runs it too.
TEST(TOLVApiManagerTest, ManyNamesWaitAndAreNotifiedAtOnce) {
  constexpr int kNames = 12;
  constexpr int kRounds = 40;
  TOLVApiManager manager;
  std::atomic<int> mismatches{0};
  std::atomic<bool> stop{false};
  // Looks at names that may or may not be pending, as the other notifiers do.
  std::thread stray([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string name = "api-" + std::to_string(i % kNames);
      manager.checkEntry(name);
      manager.getData(name);
    }
  });
  std::vector<std::thread> callers;
  for (int n = 0; n < kNames; ++n) {
    callers.emplace_back([&, n] {
      const std::string name = "api-" + std::to_string(n);
      for (int round = 0; round < kRounds; ++round) {
        if (!manager.addElement(name)) {
          ++mismatches;
          continue;
        }
        const std::string expected = name + "/" + std::to_string(round);
        std::thread notifier([&] {
          manager.setData(name, expected);
          manager.setError(name, std::error_code(round, std::generic_category()));
          manager.setEvent(name);
        });
        if (manager.waitForAPIEvent(name, kLongWaitMs) != TOLVApiManager::kSignalled ||
            manager.getData(name) != expected || manager.getError(name).value() != round) {
          ++mismatches;
        }
        notifier.join();
        if (!manager.cleanResponse(name)) ++mismatches;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  stop = true;
  stray.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
