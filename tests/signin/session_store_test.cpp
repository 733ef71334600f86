// The process's session store, and the principal and proxy pair used from many threads at once
// (run this file under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "PrincipalFixture.h"
#include "signin/identity/UserPrincipalManager.h"

namespace {

using namespace principal_test;
using tolv::InMemoryStorage;

TEST(SessionStoreTest, OneInstanceFromManyThreads) {
  std::vector<InMemoryStorage*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = InMemoryStorage::GetInstance(); });
  for (std::thread& thread : threads) thread.join();
  for (InMemoryStorage* instance : seen) EXPECT_EQ(instance, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(SessionStoreTest, FlushAndResetEmptyBothAndKeepTheInstance) {
  InMemoryStorage* store = InMemoryStorage::GetInstance();
  const std::pair<const char*, std::function<void()>> clears[] = {
      {"flush", [store] { store->Flush(); }},
      {"reset", [store] { EXPECT_TRUE(store->Reset()); }},
      {"library reset",
       [] {
         tolv::TolvLibFactory::SetComponentBuilders(
             std::make_shared<tolv::IdentityComponentBuilders>());
         tolv::TolvLibFactory::GetInstance();
         EXPECT_TRUE(tolv::TolvLibFactory::ResetLibrary());
         tolv::TolvLibFactory::SetComponentBuilders(nullptr);
       }},
  };
  for (const auto& clear : clears) {
    SCOPED_TRACE(clear.first);
    store->SetPrincipal("device-token");
    store->SetKavixDeviceId("identifier");
    EXPECT_EQ(store->GetPrincipal(), "device-token");
    EXPECT_EQ(store->GetKavixDeviceId(), "identifier");
    clear.second();
    EXPECT_EQ(store->GetPrincipal(), "");
    EXPECT_EQ(store->GetKavixDeviceId(), "");
    EXPECT_EQ(InMemoryStorage::GetInstance(), store);
  }
}

TEST(SessionStoreTest, EmptyPrincipalSignsOut) {
  InMemoryStorage* store = InMemoryStorage::GetInstance();
  store->SetPrincipal("device-token");
  store->SetKavixDeviceId("identifier");
  store->SetPrincipal("");
  EXPECT_TRUE(store->GetPrincipal().empty());  // signed out
  EXPECT_EQ(store->GetKavixDeviceId(), "identifier");
  store->Reset();
}

class ConcurrentStoreTest : public PrincipalFixture {};

TEST_F(ConcurrentStoreTest, PrincipalAndProxyPairFromManyThreads) {
  // The helper tool is only counted here: many tool runs would say nothing more.
  builders_ = std::make_shared<CountingBuilders>(false);
  tolv::TolvLibFactory::SetComponentBuilders(builders_);
  auto factory = tolv::TolvLibFactory::GetInstance();
  const std::string tokens[] = {DeviceToken("user-a"), DeviceToken("user-b")};
  // The items exist before the threads start: two first creations of one item race in the
  // store (the loser is refused as a duplicate), which is the store's matter, not this one's.
  ASSERT_EQ(factory->CreateUserPrincipalManager()->SavePrincipal(tokens[0], "identifier-0"), 0);
  ASSERT_EQ(factory->CreateStorageManager(1)->SaveProxyCredentials("user-0", "pass-0", true), 0);
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        std::unique_ptr<tolv::IUserPrincipalMgr> manager = factory->CreateUserPrincipalManager();
        std::unique_ptr<tolv::IStorageManager> storage = factory->CreateStorageManager(1);
        const std::string suffix = std::to_string(t % 2);
        if (manager->SavePrincipal(tokens[t % 2], "identifier-" + suffix) != 0) ++torn;
        if (storage->SaveProxyCredentials("user-" + suffix, "pass-" + suffix, true) != 0) ++torn;
        int32_t result = -1;
        std::unique_ptr<tolv::IUserPrincipalEntity> principal = manager->GetPrincipal(result);
        // Whichever save came last, the record read is one whole save.
        if (result != 0 || !principal) {
          ++torn;
        } else {
          const bool a = principal->GetDeviceToken() == tokens[0];
          if (principal->GetIdentifierForKavixInteraction() != (a ? "identifier-0" : "identifier-1"))
            ++torn;
        }
        std::string user, password;
        if (storage->GetProxyCredentials(user, password) != 0 ||
            user.substr(5) != password.substr(5))
          ++torn;
        tolv::InMemoryStorage::GetInstance()->SetPrincipal(tokens[t % 2]);
        tolv::InMemoryStorage::GetInstance()->GetPrincipal();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(builders_->commands->Calls().size(), 21u);
}

}  // namespace
