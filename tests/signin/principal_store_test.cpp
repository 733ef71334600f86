// The principal's store item: what a read makes of each stored text, how a failed write is
// reported, and a save read back.
#include <gtest/gtest.h>

#include "PrincipalFixture.h"
#include "signin/base/TolvTimeUtils.h"
#include "signin/identity/UserPrincipalDao.h"

namespace {

using namespace principal_test;
using tolv::UserPrincipalDao;

class PrincipalStoreTest : public PrincipalFixture {};

// The timestamp is spliced in without quotes, so a caller picks its JSON type: "1" gives a number
// and "\"1\"" a string. Token and identifier go between quotes unescaped, so they must not contain
// a quote or a backslash.
std::string Stored(const std::string& creationTimestamp, const std::string& token,
                   const std::string& identifier) {
  return "{\"creatorId\":\"TOLV_CREATOR_ID\",\"creationTimestamp\":" + creationTimestamp +
         ",\"modificationTimestamp\":2,\"deviceToken\":\"" + token +
         "\",\"identifierForKAVIXInteraction\":\"" + identifier + "\"}";
}

// Each row puts raw text in the store instead of saving through the DAO, so the read meets texts
// that a save need not produce.
TEST_F(PrincipalStoreTest, ReadOutcomes) {
  const std::string token = DeviceToken("user-1");
  struct Case {
    const char* label;
    std::string stored;  // "" writes nothing
    // Zero arms no fault. The two rows that set one store a well-formed text, so their result
    // comes from the failed find and not from parsing.
    int findFault;
    uint32_t expected;
  };
  const Case cases[] = {
      {"no item", "", 0, 9},
      {"access denied", Stored("1", token, "aWQ="), status::kDenied, 8},
      {"other read error", Stored("1", token, "aWQ="), status::kNoMemory, 2},
      {"empty object", "{}", 0, 5},
      {"bare number", "42", 0, 3},
      {"timestamp as a string", Stored("\"1\"", token, "aWQ="), 0, 3},
      {"two-part device token", Stored("1", "a.b", "aWQ="), 0, 4},
      {"empty identifier", Stored("1", token, ""), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one fixture, so an item or fault from the row before has to go first.
    store_->Clear();
    files_->Delete(platform::CredentialDomain::User, kPrincipalItem, "User DT");
    if (!c.stored.empty()) {
      ASSERT_EQ(Put(kPrincipalItem, "User DT", c.stored), 0);
    }
    // Armed only after the Put, so the fault is there for the read under test and not for the
    // setup.
    if (c.findFault) store_->FailFind(kPrincipalItem, c.findFault);
    // 77 is not among the expected codes, so a read that leaves the result unset fails the row.
    uint32_t result = 77;
    std::unique_ptr<tolv::UserPrincipalEntity> entity =
        UserPrincipalDao::Create()->GetUserProfile(result);
    EXPECT_EQ(result, c.expected);
    // An entity comes back exactly when the result is 0; every other code must come with null.
    EXPECT_EQ(entity != nullptr, c.expected == 0);
    // Only the "empty identifier" row gets here, which is why the expected values below are fixed.
    if (entity) {
      // The stored text has no member for the user id, so "user-1" can only come out of the device
      // token.
      EXPECT_EQ(entity->GetUserId(), "user-1");
      EXPECT_EQ(entity->GetEncryptedIdentifier(), "");
      EXPECT_EQ(entity->GetIdentifierForKavixInteraction(), "");
      EXPECT_EQ(entity->GetDeviceToken(), token);
    }
  }
}

// Answers the principal write with a fixed store status.
class FixedWriteStatus : public tolv::IStorageManager {
 public:
  explicit FixedWriteStatus(int result) : result_(result) {}
  int SaveProxyCredentials(const std::string&, const std::string&, bool) override { return 1; }
  int GetProxyCredentials(std::string&, std::string&) override { return 1; }
  // Saving and removing answer with the same status, so one row covers both paths through the DAO.
  int SaveUserProfile(const std::string&) override { return result_; }
  int RemoveUserProfile() override { return result_; }

 private:
  int result_;
};

// Ignores both arguments and gives the caller a new FixedWriteStatus each time, so the status
// chosen for a row reaches the DAO whatever storage manager it asks for.
class FixedWriteBuilders : public tolv::IdentityComponentBuilders {
 public:
  explicit FixedWriteBuilders(int result) : result_(result) {}
  std::unique_ptr<tolv::IStorageManager> CreateStorageManager(bool, int) override {
    return std::unique_ptr<tolv::IStorageManager>(new FixedWriteStatus(result_));
  }

 private:
  int result_;
};

// Checks how the DAO translates store statuses: 9 becomes 7, while 5 and 7 both become 1. A row
// with status 7 therefore expects 1 from the save and from the removal alike.
TEST_F(PrincipalStoreTest, WriteAndDeleteFailures) {
  struct Case {
    const char* label;
    int storeStatus;
    uint32_t expected;
  } cases[] = {
      {"stored", 0, 0},
      {"empty text refused", 5, 1},
      {"store full", 7, 1},
      {"access denied", 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the DAO is created, so it gets the fixed status whether it asks for its storage
    // manager at creation or later.
    tolv::TolvLibFactory::SetComponentBuilders(std::make_shared<FixedWriteBuilders>(c.storeStatus));
    std::unique_ptr<UserPrincipalDao> dao = UserPrincipalDao::Create();
    EXPECT_EQ(dao->SaveUserProfile("TOLV_CREATOR_ID", DeviceToken("u"), ""), c.expected);
    EXPECT_EQ(dao->RemoveUserProfile(), c.expected);
  }
  // An empty principal text is refused before the store is touched.
  tolv::TolvLibFactory::SetComponentBuilders(builders_);
  // This 5 is the status that the "empty text refused" row feeds to the DAO, which reports it as
  // 1.
  EXPECT_EQ(tolv::StorageManager::Create(false, 1)->SaveUserProfile(""), 5);
  EXPECT_EQ(Item(kPrincipalItem, "User DT"), "<none>");
}

// Saves through one DAO, looks at the raw JSON, then reads through a second DAO, so the values
// must have passed through the store.
TEST_F(PrincipalStoreTest, SaveThenReadKeepsEverything) {
  const std::string token = DeviceToken("user-2");
  const uint64_t before = tolv::CurrentTimeMillis();
  ASSERT_EQ(UserPrincipalDao::Create()->SaveUserProfile("TOLV_CREATOR_ID", token, "ZW5j"), 0u);
  const uint64_t after = tolv::CurrentTimeMillis();

  Json::Value stored;
  std::istringstream text(Item(kPrincipalItem, "User DT"));
  Json::CharReaderBuilder reader;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(reader, text, &stored, &errors));
  // The same number of members as Stored writes; adding one to the saved format means changing
  // both places.
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored["identifierForKAVIXInteraction"].asString(), "ZW5j");

  uint32_t result = 77;
  std::unique_ptr<tolv::UserPrincipalEntity> entity =
      UserPrincipalDao::Create()->GetUserProfile(result);
  ASSERT_EQ(result, 0u);
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->GetCreatorId(), "TOLV_CREATOR_ID");
  EXPECT_EQ(entity->GetDeviceToken(), token);
  EXPECT_EQ(entity->GetUserId(), "user-2");
  EXPECT_EQ(entity->GetEncryptedIdentifier(), "ZW5j");
  // The bounds taken around the save give before <= creation <= modification <= after. Equality is
  // allowed because the whole save can fall within one millisecond.
  EXPECT_GE(entity->GetCreationTimestamp(), before);
  EXPECT_GE(entity->GetModificationTimestamp(), entity->GetCreationTimestamp());
  EXPECT_LE(entity->GetModificationTimestamp(), after);
}

}  // namespace
