// The store items of the sign-in library: the request limits, the item names of each
// environment, the proxy-credential cache and a proxy pair that is changed whole or not at all.
#include <gtest/gtest.h>

#include "PrincipalFixture.h"
#include "signin/identity/DataStorageDataValidator.h"

namespace {

using namespace principal_test;
using tolv::DataStorageDataValidator;
using tolv::StorageManager;

class StorageManagerTest : public PrincipalFixture {
 protected:
  static constexpr const char* kUserItem = "Zorvo Proxy Username";
  static constexpr const char* kPasswordItem = "Zorvo Proxy Password";

  // Makes a new manager on each call, so anything one call remembers for the next is held outside
  // the manager object.
  std::unique_ptr<tolv::IStorageManager> Manager() {
    return tolv::TolvLibFactory::GetInstance()->CreateStorageManager(1);
  }
  // Counts how often a text occurs in the log so far. The log keeps growing during a test, so
  // callers compare the count before and after a step instead of expecting a fixed number.
  size_t Count(const std::string& part) {
    const std::string text = LogText();
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }
};

// Tries the values on both sides of each limit: 255 and 256 for a resource name, 513 and 514 for a
// key, 64 and 65 for the number of attributes, 256 and 257 for the length of one. Resource names,
// keys and data must also not be empty.
TEST_F(StorageManagerTest, RequestLimits) {
  const char kCount[] = "ValidateAttributes failed: attributes count limit exceeded.";
  const char kSize[] = "ValidateAttributes failed: attributes size limit exceeded.";
  struct Case {
    const char* label;
    const char* check;  // "resource", "key", "data", "attributes"
    // For "attributes", length is that of each value and pairs is how many there are; the other
    // checks use length alone.
    size_t length, pairs;
    bool accepted;
    const char* text;  // the error line, when refused
  } cases[] = {
      {"resource 255", "resource", 255, 0, true, ""},
      {"resource 256", "resource", 256, 0, false, "resource name size not valid."},
      {"resource empty", "resource", 0, 0, false, "resource name size not valid."},
      {"key 513", "key", 513, 0, true, ""},
      {"key 514", "key", 514, 0, false, "key size not valid."},
      {"key empty", "key", 0, 0, false, "key size not valid."},
      {"data empty", "data", 0, 0, false, "keychain data size not valid."},
      {"64 attributes", "attributes", 8, 64, true, ""},
      {"65 attributes", "attributes", 8, 65, false, kCount},
      {"attribute of 256", "attributes", 256, 1, true, ""},
      {"attribute of 257", "attributes", 257, 1, false, kSize},
      {"count before size", "attributes", 257, 65, false, kCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text(c.length, 'x');
    tolv::KeyValuePairs pairs;
    // The keys stay short, "k0" to "k64", so only the value's length can break the size limit.
    for (size_t i = 0; i < c.pairs; ++i) pairs.emplace_back("k" + std::to_string(i), text);
    const size_t countBefore = Count(kCount), sizeBefore = Count(kSize);
    // Accepted rows have no error text, and there is nothing to search the log for.
    const size_t textBefore = *c.text ? Count(c.text) : 0;
    const std::string check = c.check;
    const bool accepted = check == "resource" ? DataStorageDataValidator::ValidateDataResourceName(text)
                          : check == "key"    ? DataStorageDataValidator::ValidateDataKey(text)
                          : check == "data"   ? DataStorageDataValidator::ValidateKeychainDataLength(text)
                                              : DataStorageDataValidator::ValidateAttributes(&pairs);
    EXPECT_EQ(accepted, c.accepted);
    // A refusal must log its line exactly once.
    if (*c.text) {
      EXPECT_EQ(Count(c.text), textBefore + 1);
    }
    if (check == "attributes" && c.accepted) {
      EXPECT_EQ(Count(kCount), countBefore);
      EXPECT_EQ(Count(kSize), sizeBefore);
    }
    // The "count before size" row breaks both limits with 65 values of 257 characters. Only the
    // count line may appear, so the count has to be checked first and end the validation.
    if (std::string(c.text) == kCount) {
      EXPECT_EQ(Count(kSize), sizeBefore);
    }
  }
  // Having no attribute list at all is valid.
  EXPECT_TRUE(DataStorageDataValidator::ValidateAttributes(nullptr));
}

// The two items follow different rules: environment 1 marks only the principal's name with
// "(STG)", 2 marks both names and 5 neither.
TEST_F(StorageManagerTest, ItemNamesOfEachEnvironment) {
  struct Case {
    int32_t environment;
    const char* principal;
    const char* profile;
  } cases[] = {
      {1, "Zorvo User Info (STG)", "Zorvo Profile Info"},
      {2, "Zorvo User Info (STG)", "Zorvo Profile Info (STG)"},
      {5, "Zorvo User Info", "Zorvo Profile Info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // Drops the instance configured by the row before. The new configuration is set before the
    // manager is created, so the manager cannot pick up the earlier names.
    tolv::TolvLibFactory::ResetLibrary();
    tolv::TolvLibFactory::GetInstance()->SetConfig(ConfigFor(c.environment));
    std::unique_ptr<tolv::IStorageManager> manager = Manager();
    ASSERT_EQ(manager->SaveUserProfile("principal-text"), 0);
    ASSERT_EQ(manager->SaveUserProfileInfo("profile-text"), 0);
    // Looks the items up by literal name. A round trip through the manager alone would also pass
    // with a wrong name, as long as it was wrong in both directions.
    EXPECT_EQ(Item(c.principal, "User DT"), "principal-text");
    EXPECT_EQ(Item(c.profile, "User Profile"), "profile-text");
    std::string read;
    EXPECT_EQ(manager->GetUserProfile(read), 0);
    EXPECT_EQ(read, "principal-text");
    EXPECT_EQ(manager->RemoveUserProfile(), 0);
    EXPECT_EQ(manager->RemoveUserProfileInfo(), 0);
    EXPECT_EQ(Item(c.principal, "User DT"), "<none>");
    EXPECT_EQ(Item(c.profile, "User Profile"), "<none>");
  }
}

TEST_F(StorageManagerTest, EmptyValuesAreRefusedUntouched) {
  std::unique_ptr<tolv::IStorageManager> manager = Manager();
  EXPECT_EQ(manager->SaveOSUserGuid(""), 5);
  EXPECT_EQ(manager->SaveUserProfile(""), 5);
  EXPECT_EQ(Item("Zorvo User OS Info", "User OS Info"), "<none>");
  EXPECT_EQ(Item(kPrincipalItem, "User DT"), "<none>");
  EXPECT_EQ(manager->SaveOSUserGuid("guid-1"), 0);
  EXPECT_EQ(Item("Zorvo User OS Info", "User OS Info"), "guid-1");
  EXPECT_EQ(manager->RemoveOSUserGuid(), 0);
  EXPECT_EQ(Item("Zorvo User OS Info", "User OS Info"), "<none>");
}

// The steps build on one another and their order matters. Each call goes through a new manager, so
// the cached pair has to be shared between managers.
TEST_F(StorageManagerTest, ProxyCacheRules) {
  std::string user, password;
  // Nothing stored: the store's not-found, and nothing cached.
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 8);
  ASSERT_EQ(Put(kUserItem, "Username", "stored-user"), 0);
  ASSERT_EQ(Put(kPasswordItem, "Password", "stored-pass"), 0);
  // The first good read fills the cache: later reads do not see the store.
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user + "/" + password, "stored-user/stored-pass");
  // Changes the store behind the cache's back: the next read still giving "stored-pass" proves
  // that it did not come from the store.
  ASSERT_EQ(Put(kPasswordItem, "Password", "changed-pass"), 0);
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 0);
  EXPECT_EQ(password, "stored-pass");

  // Not persisted: the cache only.
  EXPECT_EQ(Manager()->SaveProxyCredentials("session-user", "session-pass", false), 0);
  // The store still has the values put there directly, including "changed-pass", while reads now
  // give the session pair.
  EXPECT_EQ(Item(kUserItem, "Username"), "stored-user");
  EXPECT_EQ(Item(kPasswordItem, "Password"), "changed-pass");
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user + "/" + password, "session-user/session-pass");

  // An empty user deletes both items and empties the cache.
  EXPECT_EQ(Manager()->SaveProxyCredentials("", "", true), 0);
  EXPECT_EQ(Item(kUserItem, "Username"), "<none>");
  EXPECT_EQ(Item(kPasswordItem, "Password"), "<none>");
  // Getting the store's not-found here, and not the session pair, shows that the cache was emptied
  // along with the items.
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 8);

  // A failed read leaves the cache empty: the next read goes to the store.
  ASSERT_EQ(Put(kUserItem, "Username", "late-user"), 0);
  ASSERT_EQ(Put(kPasswordItem, "Password", "late-pass"), 0);
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user + "/" + password, "late-user/late-pass");

  // Without this the read below would be answered from the cached late pair and would not notice
  // the deleted item.
  StorageManager::ClearProxyCredentialsCache();
  // Only the password goes; a pair with one half missing is reported as not found.
  files_->Delete(platform::CredentialDomain::User, kPasswordItem, "Password");
  EXPECT_EQ(Manager()->GetProxyCredentials(user, password), 8);
  EXPECT_EQ(user, "late-user");
}

// Makes the password item fail while the user item works, so a change already made to the user
// name must not survive. In "write over a pair" the save returns 7 and the store still has
// "old-user" and "old-pass".
TEST_F(StorageManagerTest, ProxyPairChangesWholeOrNotAtAll) {
  struct Case {
    const char* label;
    bool earlierPair;
    const char* user;  // "" deletes
    bool failWrite;    // else the delete fails
  } cases[] = {
      {"write over a pair", true, "new-user", true},
      {"first write", false, "new-user", true},
      {"delete a pair", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_->Clear();
    files_->Delete(platform::CredentialDomain::User, kUserItem, "Username");
    files_->Delete(platform::CredentialDomain::User, kPasswordItem, "Password");
    // The cache outlives a row. A "new-user" left from the retry of the row before would spoil the
    // "first write" row, which expects no user at all.
    StorageManager::ClearProxyCredentialsCache();
    if (c.earlierPair) {
      ASSERT_EQ(Manager()->SaveProxyCredentials("old-user", "old-pass", true), 0);
    }
    const std::string userBefore = Item(kUserItem, "Username");
    const std::string passwordBefore = Item(kPasswordItem, "Password");
    if (c.failWrite)
      store_->FailWrite(kPasswordItem, status::kNoSpace);
    else
      store_->FailDelete(kPasswordItem, status::kDenied);

    // The store's own status comes through: 7 for no space on the write, 9 for access denied on
    // the delete.
    EXPECT_EQ(Manager()->SaveProxyCredentials(c.user, "new-pass", true), c.failWrite ? 7 : 9);
    EXPECT_EQ(Item(kUserItem, "Username"), userBefore);
    EXPECT_EQ(Item(kPasswordItem, "Password"), passwordBefore);
    // The read finds nothing when there was no earlier pair, so "none" marks outputs that it left
    // alone.
    std::string user = "none", password = "none";
    Manager()->GetProxyCredentials(user, password);
    // Also covers the cache: after a failed save it must not offer "new-user".
    EXPECT_EQ(user, c.earlierPair ? "old-user" : "none");

    store_->Clear();
    // The same call now succeeds, so the failed attempt left nothing behind that blocks a retry.
    EXPECT_EQ(Manager()->SaveProxyCredentials(c.user, "new-pass", true), 0);
    EXPECT_EQ(Item(kUserItem, "Username"), *c.user ? "new-user" : "<none>");
    EXPECT_EQ(Item(kPasswordItem, "Password"), *c.user ? "new-pass" : "<none>");
  }
}

}  // namespace
