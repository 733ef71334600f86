// The principal manager over the real store: its status map, a save whose identifier cannot be
// protected, when the helper tool is told, which profile-information failures delete the item,
// and one whole sign-in kept and ended with nothing secret left in clear.
#include <gtest/gtest.h>
#include <dirent.h>

#include "PrincipalFixture.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/base/TolvIngestConfig.h"
#include "signin/identity/UserPrincipalManager.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace principal_test;
using tolv::UserPrincipalManager;

class PrincipalManagerTest : public PrincipalFixture {
 protected:
  // The factory returns the interface, while these tests also need calls of the concrete class
  // such as SetKeySource. Ownership passes to the returned pointer, which is null if the factory
  // built another type.
  std::unique_ptr<UserPrincipalManager> Manager() {
    std::unique_ptr<tolv::IUserPrincipalMgr> made =
        tolv::TolvLibFactory::GetInstance()->CreateUserPrincipalManager();
    return std::unique_ptr<UserPrincipalManager>(
        dynamic_cast<UserPrincipalManager*>(made.release()));
  }
  size_t CallsNamed(const std::string& name) {
    size_t count = 0;
    // The commands object may not exist yet, and that counts as no calls. The count covers the
    // whole test, so expected values in loops are running totals.
    for (const auto& call : builders_->commands ? builders_->commands->Calls()
                                                : std::vector<CountingCommands::Call>())
      count += call.name == name;
    return count;
  }
};

// Several store statuses share one manager status: 3, 4 and 5 all become 3, while 6, 10 and the
// out-of-range 0xffffffff become 2. The store's own status cannot be recovered from the result.
TEST(PrincipalStatusMapTest, StoreStatusesBecomeManagerStatuses) {
  const std::pair<uint32_t, uint8_t> rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},  {4, 3},
                                               {5, 3}, {6, 2}, {7, 5}, {8, 4},  {9, 6},
                                               {10, 2}, {0xffffffffu, 2}};
  for (const auto& row : rows)
    EXPECT_EQ(tolv::MapDaoStatusToManagerStatus(row.first), row.second) << row.first;
}

TEST_F(PrincipalManagerTest, FactoryBuildsTheManagerOverTheFactoryStores) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  ASSERT_TRUE(manager);
  tolv::UserPrincipalDaoAccessor* accessor = manager->GetDaoAccessor();
  EXPECT_EQ(accessor->creatorId, "TOLV_CREATOR_ID");
  EXPECT_EQ(accessor->groupId, "TOLV_GROUP_ID");
  EXPECT_TRUE(accessor->principalDao);
  EXPECT_TRUE(accessor->profileDao);
  // Starting from -1, which the tests never expect, proves that the call wrote the status. With
  // nothing stored it is 6 and the returned pointer is null.
  int32_t result = -1;
  EXPECT_FALSE(manager->GetPrincipal(result));
  EXPECT_EQ(result, 6);
}

// Losing the identifier does not lose the sign-in: the save answers 0, the stored field is empty,
// the user id still reads back and the helper tool is told once.
TEST_F(PrincipalManagerTest, UnprotectedIdentifierStillSaves) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  manager->SetKeySource([] { return std::string(); });  // no device identifier
  ASSERT_EQ(manager->SavePrincipal(DeviceToken("user-1"), "identifier-1"), 0);
  // The match is on the stored text itself, including the spaces around the colon, so it depends
  // on how the JSON is written out as well as on the value.
  EXPECT_NE(Item(kPrincipalItem, "User DT").find("\"identifierForKAVIXInteraction\" : \"\""),
            std::string::npos);
  int32_t result = -1;
  std::unique_ptr<tolv::IUserPrincipalEntity> principal = manager->GetPrincipal(result);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->GetIdentifierForKavixInteraction(), "");
  EXPECT_EQ(principal->GetUserId(), "user-1");
  EXPECT_EQ(CallsNamed("UpdateIdentity"), 1u);
}

// The helper tool hears of a save or removal only after the store has carried it out, so a refused
// write or delete must leave the call counts unchanged.
TEST_F(PrincipalManagerTest, HelperToolToldOnlyOfWhatHappened) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  const std::string token = DeviceToken("user-1");

  struct Save {
    const char* label;
    int writeFault;
    uint8_t expected;
    size_t updates;  // total so far
  } saves[] = {
      {"write refused", status::kDenied, 5, 0},
      {"store full", status::kNoSpace, 1, 0},
      {"saved", 0, 0, 1},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.label);
    // Clears the faults set by the previous case. Stored items stay, which the removal cases below
    // depend on.
    store_->Clear();
    if (s.writeFault) store_->FailWrite(kPrincipalItem, s.writeFault);
    EXPECT_EQ(manager->SavePrincipal(token, "identifier-1"), s.expected);
    EXPECT_EQ(CallsNamed("UpdateIdentity"), s.updates);
  }
  store_->Clear();
  // The last save succeeded, so the latest recorded call is its UpdateIdentity.
  const CountingCommands::Call update = builders_->commands->Calls().back();
  EXPECT_EQ(update.first, token);
  EXPECT_EQ(update.second, "identifier-1");  // read back from the stored principal

  // The order of the cases matters. The refused delete leaves the saved principal for the second
  // case to remove, the third puts in a corrupt one, and the fourth finds nothing because the
  // third deleted it.
  struct Remove {
    const char* label;
    std::string stored;  // "" keeps what is there
    int deleteFault;
    uint8_t expected;
    size_t signouts;  // total so far
  } removes[] = {
      {"delete refused", "", status::kDenied, 5, 0},
      {"readable principal", "", 0, 0, 1},
      {"corrupt principal", "{\"creatorId\":", 0, 0, 1},
      {"nothing stored", "", 0, 1, 1},
  };
  for (const Remove& r : removes) {
    SCOPED_TRACE(r.label);
    store_->Clear();
    if (!r.stored.empty()) {
      ASSERT_EQ(Put(kPrincipalItem, "User DT", r.stored), 0);
    }
    if (r.deleteFault) store_->FailDelete(kPrincipalItem, r.deleteFault);
    EXPECT_EQ(manager->RemovePrincipal(), r.expected);
    // The total stays at 1 for the corrupt principal: it is deleted with status 0, but no sign-out
    // is sent for it.
    EXPECT_EQ(CallsNamed("Signout"), r.signouts);
    if (r.expected == 0) {
      EXPECT_EQ(Item(kPrincipalItem, "User DT"), "<none>");
    }
  }
  // The latest call is therefore still the sign-out of the readable principal, and it carries that
  // principal's user id.
  EXPECT_EQ(builders_->commands->Calls().back().first, "user-1");
}

// The helper tool's token fetch may fail; the save still stands while its principal does. A
// refused token that ends the sign-in on the way leaves nothing, and the save says so.
TEST_F(PrincipalManagerTest, HelperToolFailureFailsTheSaveOnlyWhenThePrincipalIsGone) {
  struct Case {
    const char* label;
    int fetchStatus;  // the identity connector's status to the helper tool's fetch
    uint8_t expected;
    bool kept;
  } cases[] = {
      {"token given", 0, 0, true},
      {"service unreachable", 42, 0, true},
      {"access denied", 3, UserPrincipalManager::kTokenRefused, false},
      {"password changed", 34, UserPrincipalManager::kTokenRefused, false},
  };
  const std::string token = DeviceToken("user-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_->Clear();
    tolv::TolvuIdentityHooks hooks;
    // Stands in for the identity service: the case's status is returned as it is, and a profile is
    // filled in only on success.
    hooks.fetch = [&c](const std::string&, const std::string&, std::string& profile) {
      if (c.fetchStatus == 0) profile = "{\"access_token\":\"at\"}";
      return c.fetchStatus;
    };
    // Invalidation is the real one, so a refused token removes the principal just saved. The save
    // can then find it gone and answer kTokenRefused, while status 42 leaves it in place and the
    // save answers 0.
    hooks.invalidate = [] { tolv::TolvCommonLib::HandleTokenInvalidation(); };
    tolv::TolvuCommands::SetIdentityHooks(hooks);
    std::unique_ptr<UserPrincipalManager> manager = Manager();
    EXPECT_EQ(manager->SavePrincipal(token, "identifier-1"), c.expected);
    int32_t result = -1;
    // The store is read again instead of relying on the save's status, so the two are checked
    // against each other.
    std::unique_ptr<tolv::IUserPrincipalEntity> principal = manager->GetPrincipal(result);
    EXPECT_EQ(result, c.kept ? 0 : 6);
    if (c.kept) {
      ASSERT_TRUE(principal);
      EXPECT_EQ(principal->GetDeviceToken(), token);
    }
  }
  // The facade turns this manager status into 220, the same status it gives when a later token
  // request is refused.
  EXPECT_EQ(tolv::TolvCommonLib::MapPrincipalSaveStatus(UserPrincipalManager::kTokenRefused), 220);
}

// Reading the profile fails with 12 in all four cases; what differs is whether the item survives.
// A missing or unreadable principal can no longer give the key, so the item goes. A failed or
// refused read may succeed next time, so the item is kept.
TEST_F(PrincipalManagerTest, ProfileInfoDeletedOnlyWhenItsPrincipalIsGone) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  struct Case {
    const char* label;
    int findFault;        // on the principal item
    const char* stored;   // replaces the principal item; "-" removes it, "" keeps it
    int32_t principalStatus;
    bool kept;
  } cases[] = {
      {"no principal", 0, "-", 6, false},
      {"unreadable principal", 0, "[1]", 3, false},
      {"principal read failed", status::kNoMemory, "", 2, true},
      {"principal read refused", status::kDenied, "", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_->Clear();
    // Both items are saved afresh for each case, because the one before may have removed or
    // replaced them.
    ASSERT_EQ(manager->SavePrincipalAndProfile(DeviceToken("user-1"), "{\"name\":\"Ann\"}",
                                               "identifier-1"),
              0);
    // The stored text is remembered so that a kept item can be shown to be unchanged and not just
    // present.
    const std::string profileItem = Item(kProfileItem, "User Profile");
    ASSERT_NE(profileItem, "<none>");
    if (std::string(c.stored) == "-") {
      // The delete goes straight to the store, not through the manager, so the profile item is
      // left behind without its principal.
      files_->Delete(platform::CredentialDomain::User, kPrincipalItem, "User DT");
    } else if (*c.stored) {
      ASSERT_EQ(Put(kPrincipalItem, "User DT", c.stored), 0);
    }
    // The fault is set after the items are in place, so it meets the reads and not the
    // preparation. It has to last for two of them, GetPrincipal and GetProfileInfo.
    if (c.findFault) store_->FailFind(kPrincipalItem, c.findFault);
    int32_t principalStatus = -1;
    manager->GetPrincipal(principalStatus);
    EXPECT_EQ(principalStatus, c.principalStatus);

    // The marker shows that a failed read leaves the caller's string alone and does not empty or
    // partly fill it.
    std::string profile = "untouched";
    EXPECT_EQ(manager->GetProfileInfo(profile), 12);
    EXPECT_EQ(profile, "untouched");
    EXPECT_EQ(Item(kProfileItem, "User Profile"), c.kept ? profileItem : "<none>");
  }
}

TEST_F(PrincipalManagerTest, TamperedProfileInfoIsDeletedNeverReturned) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  ASSERT_EQ(manager->SavePrincipalAndProfile(DeviceToken("user-1"), "{\"name\":\"Ann\"}",
                                             "identifier-1"),
            0);
  std::string profile;
  // A good read first shows that the later failure comes from the changed byte and not from the
  // way the item was saved.
  ASSERT_EQ(manager->GetProfileInfo(profile), 0);
  EXPECT_EQ(profile, "{\"name\":\"Ann\"}");

  std::string stored = Item(kProfileItem, "User Profile");
  char& byte = stored[stored.size() / 2];
  // The new value is sure to differ from the old: 'A' becomes 'B' and any other character becomes
  // 'A'.
  byte = byte == 'A' ? 'B' : 'A';
  ASSERT_EQ(Put(kProfileItem, "User Profile", stored), 0);
  profile = "untouched";
  EXPECT_EQ(manager->GetProfileInfo(profile), 12);
  EXPECT_EQ(profile, "untouched");
  EXPECT_EQ(Item(kProfileItem, "User Profile"), "<none>");
}

// A save can succeed in part: the call answers 12 for the profile information, yet the principal
// is stored and can be read.
TEST_F(PrincipalManagerTest, ProfileInfoNeedsAnIdentifier) {
  std::unique_ptr<UserPrincipalManager> manager = Manager();
  // The principal is kept with the factory's identifier; the information has no key.
  EXPECT_EQ(manager->SavePrincipalAndProfile(DeviceToken("user-1"), "{}", ""), 12);
  int32_t result = -1;
  std::unique_ptr<tolv::IUserPrincipalEntity> principal = manager->GetPrincipal(result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(principal->GetIdentifierForKavixInteraction().size(), 36u);
  // No profile item is written at all, so the information is not left in the store in an
  // unprotected form.
  EXPECT_EQ(Item(kProfileItem, "User Profile"), "<none>");
}

// Every file below the folder, read whole.
void ReadTree(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out) {
  // The recursion relies on FolderEntries leaving out "." and "..", since either would lead it
  // round for ever.
  for (const std::string& name : velmora_test::FolderEntries(folder)) {
    const std::string path = folder + "/" + name;
    // Opening the path serves as the test for a folder, as opendir fails on a plain file. The
    // handle is closed before the recursion, so deep trees do not hold one open per level.
    DIR* dir = opendir(path.c_str());
    if (dir) {
      closedir(dir);
      ReadTree(path, out);
    } else {
      out.emplace_back(path, velmora_test::ReadFile(path));
    }
  }
}

TEST_F(PrincipalManagerTest, SignInKeptAndEndedWithNothingInClear) {
  const std::string token = DeviceToken("user-9", "secret-token-id");
  const std::string identifier = "5D1C2E0A-identifier-for-the-service";
  const std::string profileInfo = "{\"email\":\"ann@example.test\"}";
  const std::string password = "proxy-secret-pass";
  {
    // The block limits the manager's life, so the wait for the sign-out record below happens after
    // it has been destroyed.
    std::unique_ptr<UserPrincipalManager> manager = Manager();
    ASSERT_EQ(manager->SavePrincipalAndProfile(token, profileInfo, identifier), 0);
    ASSERT_EQ(tolv::TolvLibFactory::GetInstance()->CreateStorageManager(1)->SaveProxyCredentials(
                  "proxy-user", password, true),
              0);
    int32_t result = -1;
    std::unique_ptr<tolv::IUserPrincipalEntity> principal = manager->GetPrincipal(result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(principal->GetDeviceToken(), token);
    EXPECT_EQ(principal->GetIdentifierForKavixInteraction(), identifier);
    std::string read;
    EXPECT_EQ(manager->GetProfileInfo(read), 0);
    EXPECT_EQ(read, profileInfo);
    // Waiting for the first record here fixes the order checked at the end, updateidentity before
    // signout, and makes sure the record file has content when it is searched for the token.
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return Records().size() >= 1; }, 20000));
    // The values are held in clear in memory while the user is signed in; the rule tested below
    // concerns files and the log.
    EXPECT_EQ(tolv::InMemoryStorage::GetInstance()->GetPrincipal(), token);
    EXPECT_EQ(tolv::InMemoryStorage::GetInstance()->GetKavixDeviceId(), identifier);

    // The stored identifier is nonce, ciphertext and tag, in Base64.
    Json::Value stored;
    std::istringstream item(Item(kPrincipalItem, "User DT"));
    Json::CharReaderBuilder reader;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(reader, item, &stored, &errors));
    // The ciphertext is as long as the identifier, which has 35 characters, so the decoded size is
    // 12 + 35 + 16 = 63 bytes. An identifier stored in clear would not decode to that.
    EXPECT_EQ(tolv::Base64Decode(stored["identifierForKAVIXInteraction"].asString()).size(),
              12 + identifier.size() + 16);

    std::vector<std::pair<std::string, std::string>> files;
    ReadTree(files_->FolderOf(platform::CredentialDomain::User), files);
    // With no files gathered, the search below would pass without having looked at anything.
    ASSERT_FALSE(files.empty());
    // The log joins the list under a made-up name, so the same loop searches it.
    files.emplace_back("library log", LogText());
    // Failures name the secret by its place in the list, never by its value.
    const std::string secrets[] = {token, "secret-token-id", identifier, "ann@example.test",
                                   password};
    for (const auto& file : files)
      for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
        EXPECT_EQ(file.second.find(secrets[i]), std::string::npos)
            << file.first << " holds secret " << i;
    // The helper tool is handed the identifier (its record shows it), never the device token.
    EXPECT_EQ(velmora_test::ReadFile(record_).find(token), std::string::npos);

    // Analytics after the sign-out name no user.
    tolv::TolvIngestConfig::GetInstance().UpdateUserFromProfileDocument(R"({"authId": "user-9"})");
    // A user id is shown to be set first, so that the empty one after RemovePrincipal is the
    // effect of the removal.
    ASSERT_EQ(tolv::TolvIngestConfig::GetInstance().GetUserId(), "user-9");
    EXPECT_EQ(manager->RemovePrincipal(), 0);
    EXPECT_EQ(tolv::TolvIngestConfig::GetInstance().GetUserId(), "");
    int32_t after = -1;
    EXPECT_FALSE(manager->GetPrincipal(after));
    EXPECT_EQ(after, 6);
  }
  // The sign-out record is written by the helper tool after RemovePrincipal has returned, so the
  // test waits for the second record before it reads the list.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Records().size() >= 2; }, 20000));
  std::vector<Json::Value> records = Records();
  EXPECT_EQ(records[0]["mode"].asString(), "updateidentity");
  EXPECT_EQ(records[1]["mode"].asString(), "signout");
  // The user id came from the principal that was being removed, so it has to be read before the
  // item is deleted.
  EXPECT_EQ(records[1]["values"]["userguid"].asString(), "user-9");
}

}  // namespace
