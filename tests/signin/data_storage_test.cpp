// Item storage of the sign-in library: limits, reads and deletes of odd items, attributes, the
// domains, over real store files; the unlock retry and the duplicate path over a scripted store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "LibraryLogFiles.h"
#include "platform/FileCredentialStore.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DataStorage.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"

namespace tolv = zorvo::tolv::internal;

namespace {

using platform::CredentialChange;
using platform::CredentialDomain;
using platform::CredentialItem;
using tolv::DataStorage;
using tolv::KeyValuePairs;
namespace status = platform::store_status;

std::string LogText() {
  return library_log_test::Read(library_log_test::LogFolder() + "/TOLVClient_StorageTest.log");
}

// The search goes on one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Runs DataStorage against real store files, which need root and a console user. Each test starts
// with both domain folders removed, the library reset and its log files gone, so items and counted
// log lines come from that test alone.
class DataStorageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora_test::TestUser(velmora_test::ConsoleUserName()))
      GTEST_SKIP() << "needs root and the test console user";
    platform::SetCredentialStore(files_);
    for (auto domain : {CredentialDomain::User, CredentialDomain::Device})
      velmora_test::RemoveTree(files_->FolderOf(domain));
    tolv::TolvLibFactory::GetInstance();
    tolv::TolvLibFactory::ResetLibrary();
    // Old logs go after the reset and before a new logger is made; otherwise the exact line counts
    // in the tests would include earlier runs.
    library_log_test::RemoveStartingWith("TOLVClient_StorageTest");
    std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
    ASSERT_NE(tolv::TolvLibFactory::GetLogger("Test", "Storage", "Test"), nullptr);
  }
  // Also runs after a skipped SetUp, where it has nothing of this fixture to take out.
  void TearDown() override { platform::SetCredentialStore(nullptr); }

  std::shared_ptr<platform::FileCredentialStore> files_ =
      std::make_shared<platform::FileCredentialStore>();
  // Built together with the fixture, before SetUp installs files_ as the store.
  DataStorage storage_{1, 0, nullptr};
};

TEST_F(DataStorageFilesTest, LimitsOfNamesKeysAttributesAndData) {
  // Sizes rather than texts: the loop builds strings of these lengths. The read column is separate
  // because a refused save can leave a name that is still valid to look up.
  struct Case {
    const char* label;
    size_t resource, key;
    size_t pairs, attributeText;  // pairs 0: no list
    size_t data;
    int expected;
    int read;  // a read of the same item afterwards
  };
  // The rows sit on both sides of each limit: 255 bytes of resource, 513 of key, 64 pairs and 256
  // bytes of attribute text. Where the name itself is refused, the read answers 5 as well. Where
  // only the attributes or the data are refused, the name is fine and the read answers 8, since
  // nothing was stored.
  const Case cases[] = {
      {"resource 255", 255, 8, 0, 0, 4, 0, 0},
      {"resource 256", 256, 8, 0, 0, 4, 5, 5},
      {"key 513", 8, 513, 0, 0, 4, 0, 0},
      {"key 514", 8, 514, 0, 0, 4, 5, 5},
      {"64 pairs", 8, 8, 64, 8, 4, 0, 0},
      {"65 pairs", 8, 8, 65, 8, 4, 5, 8},
      {"attribute text 256", 8, 8, 1, 256, 4, 0, 0},
      {"attribute text 257", 8, 8, 1, 257, 4, 5, 8},
      {"empty data", 8, 8, 0, 0, 0, 5, 8},
      {"empty resource", 0, 8, 0, 0, 4, 5, 5},
      {"empty key", 8, 0, 0, 0, 4, 5, 5},
  };
  for (const Case& c : cases) {
    const std::string resource(c.resource, 'r'), key(c.key, 'k'), data(c.data, 'd');
    KeyValuePairs pairs;
    for (size_t i = 0; i < c.pairs; ++i)
      pairs.emplace_back("a" + std::to_string(i), std::string(c.attributeText, 'v'));
    EXPECT_EQ(storage_.SaveToUserStorage(resource, key, data, c.pairs ? &pairs : nullptr),
              c.expected)
        << c.label;
    // A read that fails must leave this text in place, whatever the reason for the failure.
    std::string read = "untouched";
    EXPECT_EQ(storage_.GetFromUserStorage(resource, key, read, nullptr), c.read) << c.label;
    EXPECT_EQ(read, c.read == 0 ? data : "untouched") << c.label;
    // Several rows share the same resource and key. Without this delete, the read after "65 pairs"
    // would find the item of "64 pairs" and answer 0 instead of 8.
    storage_.DeleteFromUserStorage(resource, key);
  }
}

TEST_F(DataStorageFilesTest, CompanionKeyTooLongChangesNothing) {
  // Attributes are kept in a companion item whose key is this key plus a suffix. A key of 501
  // bytes is valid by itself, as the first save shows, but not once the suffix is added.
  const std::string key(501, 'k');
  ASSERT_EQ(storage_.SaveToUserStorage("User DT", key, "old", nullptr), 0);
  KeyValuePairs pairs = {{"a", "b"}};
  // The refusal has to come before the first write: the item still reads "old", so the data is not
  // replaced while its attributes are lost.
  EXPECT_EQ(storage_.SaveToUserStorage("User DT", key, "new", &pairs), 5);
  EXPECT_EQ(Count(LogText(), "SaveToStorage: Invalid Storage Data"), 1u);
  std::string read;
  ASSERT_EQ(storage_.GetFromUserStorage("User DT", key, read, nullptr), 0);
  EXPECT_EQ(read, "old");
  // 500 bytes leave room for the companion.
  EXPECT_EQ(storage_.SaveToUserStorage("User DT", std::string(500, 'k'), "v", &pairs), 0);
}

TEST_F(DataStorageFilesTest, MissingAndEmptyItems) {
  std::string read = "untouched";
  EXPECT_EQ(storage_.GetFromUserStorage("User DT", "nobody", read, nullptr), 8);
  EXPECT_EQ(read, "untouched");
  // A missing item is an ordinary answer, so it leaves no error line in the log.
  EXPECT_EQ(Count(LogText(), "MapOSErrorToSecureStorageError"), 0u);

  // An item of no bytes (not written by this library, which refuses empty data) reads as "".
  CredentialChange empty;
  empty.service = "User DT";
  empty.account = "empty";
  // Written straight to the store, because a save through DataStorage would answer 5 for empty
  // data.
  ASSERT_EQ(files_->Apply(CredentialDomain::User, {empty}), status::kOk);
  EXPECT_EQ(storage_.GetFromUserStorage("User DT", "empty", read, nullptr), 0);
  EXPECT_EQ(read, "");

  // Deleting a missing item still removes its companion.
  CredentialChange companion;
  companion.service = "User DT";
  companion.account = std::string("gone") + DataStorage::kAttributesSuffix;
  companion.data = "a=b";
  ASSERT_EQ(files_->Apply(CredentialDomain::User, {companion}), status::kOk);
  // The result still tells that the item itself was missing, although the companion was found and
  // removed.
  EXPECT_EQ(storage_.DeleteFromUserStorage("User DT", "gone"), 8);
  CredentialItem item;
  EXPECT_EQ(files_->Find(CredentialDomain::User, "User DT", companion.account, &item),
            status::kNotFound);
}

TEST_F(DataStorageFilesTest, DamagedStoreFailsReadsUntilTheNextSaveStartsAnew) {
  ASSERT_EQ(storage_.SaveToUserStorage("User DT", "alice", "old", nullptr), 0);
  const std::string path = files_->FolderOf(CredentialDomain::User) + "/items.store";
  std::string bytes = velmora_test::ReadFile(path);
  // Flips a single bit in the middle of the file, leaving its length as it was.
  bytes[bytes.size() / 2] ^= 0x40;
  ASSERT_TRUE(velmora_test::WriteFile(path, bytes, 0600));
  // The test runs as root, so the rewritten file is handed to the console user; the failure below
  // then comes from the damaged bytes and not from a wrong owner. The -1 leaves the group alone.
  ASSERT_EQ(chown(path.c_str(), velmora_test::TestUser(velmora_test::ConsoleUserName())->uid, -1),
            0);
  std::string read = "untouched";
  // Damage is reported as 2, apart from the 8 of a missing item, so a caller can tell a broken
  // store from an empty one. Reading does not repair anything; the next save does.
  EXPECT_EQ(storage_.GetFromUserStorage("User DT", "alice", read, nullptr), 2);
  EXPECT_EQ(read, "untouched");
  ASSERT_EQ(storage_.SaveToUserStorage("User DT", "bob", "new", nullptr), 0);
  EXPECT_EQ(Count(LogText(), "moved aside to items.store.corrupt"), 1u);
  EXPECT_EQ(storage_.GetFromUserStorage("User DT", "bob", read, nullptr), 0);
  EXPECT_EQ(read, "new");
}

TEST_F(DataStorageFilesTest, AttributesReadBackEncodedWithTheItemsTime) {
  // Taken before the first save and in milliseconds, the unit of ZorvoTime, so the item's time
  // can't be smaller.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  KeyValuePairs pairs = {{"name", "a b"}, {"kind", "x&y"}};
  ASSERT_EQ(storage_.SaveToUserStorage("User Profile", "alice", "one", &pairs), 0);
  // Saving again over the same item must replace its attributes, not add to them: the read below
  // expects two pairs plus the time, not four.
  ASSERT_EQ(storage_.SaveToUserStorage("User Profile", "alice", "two", &pairs), 0);
  ASSERT_EQ(storage_.SaveToUserStorage("User Profile", "plain", "three", nullptr), 0);

  std::string read;
  KeyValuePairs back;
  ASSERT_EQ(storage_.GetFromUserStorage("User Profile", "alice", read, &back), 0);
  EXPECT_EQ(read, "two");
  ASSERT_EQ(back.size(), 3u);
  // Values come back form-encoded, as they are stored: a space as a plus sign and an ampersand as
  // %26. A caller who wants the plain text has to decode them.
  EXPECT_EQ(back[0], (std::pair<std::string, std::string>("name", "a+b")));
  EXPECT_EQ(back[1], (std::pair<std::string, std::string>("kind", "x%26y")));
  EXPECT_EQ(back[2].first, "ZorvoTime");
  EXPECT_GE(std::stoll(back[2].second), before);

  // Emptied so that the size checked next counts the pairs of this read alone. An item saved
  // without attributes still gets its time.
  back.clear();
  ASSERT_EQ(storage_.GetFromUserStorage("User Profile", "plain", read, &back), 0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, "ZorvoTime");
}

TEST_F(DataStorageFilesTest, EachVariantUsesItsDomain) {
  // Wraps the three calls of each variant, so that one loop can check them all against the domain
  // they should use.
  struct Variant {
    const char* label;
    std::function<int(const std::string&)> save;
    std::function<int(std::string&)> get;
    std::function<int()> remove;
    CredentialDomain domain;
  };
  DataStorage& s = storage_;
  const Variant variants[] = {
      {"user", [&](const std::string& v) { return s.SaveToUserStorage("R", "k", v, nullptr); },
       [&](std::string& v) { return s.GetFromUserStorage("R", "k", v, nullptr); },
       [&] { return s.DeleteFromUserStorage("R", "k"); }, CredentialDomain::User},
      {"vdi", [&](const std::string& v) { return s.SaveToVDIStorage("R", "k", v, nullptr); },
       [&](std::string& v) { return s.GetFromVDIStorage("R", "k", v, nullptr); },
       [&] { return s.DeleteFromVDIStorage("R", "k"); }, CredentialDomain::User},
      {"device", [&](const std::string& v) { return s.SaveToDeviceStorage("R", "k", v, nullptr); },
       [&](std::string& v) { return s.GetFromDeviceStorage("R", "k", v, nullptr); },
       [&] { return s.DeleteFromDeviceStorage("R", "k"); }, CredentialDomain::Device},
  };
  for (const Variant& v : variants) {
    ASSERT_EQ(v.save(v.label), 0) << v.label;
    CredentialItem item;
    // Asks the store directly. Going through the same variant would not show a wrong domain,
    // because its save and its read would agree with each other.
    ASSERT_EQ(files_->Find(v.domain, "R", "k", &item), status::kOk) << v.label;
    EXPECT_EQ(item.data, v.label);
    std::string read;
    EXPECT_EQ(v.get(read), 0) << v.label;
    EXPECT_EQ(read, v.label);
    // User and vdi share one domain, and every row uses the same name, so the item is removed
    // before the next row begins.
    EXPECT_EQ(v.remove(), 0) << v.label;
    EXPECT_EQ(v.get(read), 8) << v.label;
  }
}

TEST(DataStorageMappingTest, StoreStatusesBecomeStorageResults) {
  // Several store statuses fold into one result: -25300 and -25303 both become 8, while -25299 and
  // -4 both become 1. A caller can't get the store's status back from the result.
  const std::pair<int, int> cases[] = {
      {0, 0},       {-25300, 8}, {-25303, 8}, {-50, 5},     {-34, 6},  {-25293, 9},
      {-67594, 2},  {-25316, 3}, {-25301, 7}, {-25299, 1},  {-4, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DataStorage::MapOSErrorToSecureStorageError(c.first), c.second) << c.first;
}

// A store whose answers the test scripts.
class ScriptedStore : public platform::CredentialStore {
 public:
  // The domain is ignored throughout this class: items of all domains share one map.
  int Open(CredentialDomain) override { return 0; }
  int Find(CredentialDomain, const std::string& service, const std::string& account,
           CredentialItem* item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finds;
    // Sleeps before answering, so a scripted denial also takes this long to arrive. The unlock
    // retry depends on that time.
    if (findDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(findDelayMs));
    // One scripted answer is used up per call. A 0 in the queue, or an empty queue, lets the call
    // go on to the items.
    if (!findResults.empty()) {
      int result = findResults.front();
      findResults.pop_front();
      if (result != 0) return result;
    }
    auto found = items.find({service, account});
    if (found == items.end()) return status::kNotFound;
    *item = CredentialItem{found->second, 1};
    return 0;
  }
  int Apply(CredentialDomain, const std::vector<CredentialChange>& changes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++applies;
    // A scripted failure returns before the changes are looked at, so the items stay as they were.
    if (!applyResults.empty()) {
      int result = applyResults.front();
      applyResults.pop_front();
      if (result != 0) return result;
    }
    for (const CredentialChange& change : changes) {
      if (change.kind == CredentialChange::Kind::Erase)
        items.erase({change.service, change.account});
      else
        items[{change.service, change.account}] = change.data;
    }
    return 0;
  }
  int Delete(CredentialDomain, const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return items.erase({service, account}) ? 0 : status::kNotFound;
  }
  // The comma operator counts the call and then returns 0.
  int Lock(CredentialDomain) override { return ++locks, 0; }
  int Unlock(CredentialDomain) override { return ++unlocks, 0; }

  std::map<std::pair<std::string, std::string>, std::string> items;
  std::deque<int> findResults, applyResults;
  int findDelayMs = 0;
  int finds = 0, applies = 0, locks = 0, unlocks = 0;

 private:
  std::mutex mutex_;
};

// Another writer creates the item between this save's read and its create: the save writes
// over it instead of being lost.
TEST(DataStorageScriptedTest, ItemCreatedMeanwhileIsWrittenOver) {
  class RacedStore : public ScriptedStore {
   public:
    int Apply(CredentialDomain domain, const std::vector<CredentialChange>& changes) override {
      // Plays the other writer: it puts "theirs" in place at the moment of this save's create and
      // answers that the item already exists. Once racesLeft is 0, calls go to the scripted store.
      if (racesLeft > 0) {
        --racesLeft;
        items[{changes.front().service, changes.front().account}] = "theirs";
        return status::kDuplicate;
      }
      return ScriptedStore::Apply(domain, changes);
    }
    int racesLeft = 1;
  };
  // With one race the first Apply finds a duplicate and the second writes "ours". With two, the
  // second Apply is raced as well, so the save must fail and "theirs" stays.
  for (int races : {1, 2}) {
    auto store = std::make_shared<RacedStore>();
    store->racesLeft = races;
    platform::SetCredentialStore(store);
    DataStorage storage(1, 0, nullptr);
    const int saved = storage.SaveToUserStorage("User DT", "k", "ours", nullptr);
    std::string read;
    ASSERT_EQ(storage.GetFromUserStorage("User DT", "k", read, nullptr), 0);
    if (races == 1) {
      EXPECT_EQ(saved, 0);
      EXPECT_EQ(read, "ours");
    } else {
      // Raced again while writing over: reported, never claimed as saved.
      EXPECT_NE(saved, 0);
      EXPECT_EQ(read, "theirs");
    }
  }
  platform::SetCredentialStore(nullptr);
}

// A denied read may lock and unlock the store and then try again, but only if the denial came
// quickly, and only once for each DataStorage object.
TEST(DataStorageScriptedTest, DeniedReadIsRetriedOnceAfterAnUnlock) {
  struct Case {
    const char* label;
    int delayMs;
    int denials;
    int expected, finds, unlocks;
  };
  // Quick denial, then found: the first find is denied after 20 ms, the store is locked and
  // unlocked, and the second find succeeds, so finds is 2 and unlocks is 1. A denial that takes
  // 600 ms is final, with one find and no unlock.
  const Case cases[] = {
      {"quick denial, then found", 20, 1, 0, 2, 1},
      {"quick denial twice", 20, 2, 9, 2, 1},
      {"slow denial", 600, 1, 9, 1, 0},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    store->items[{"User DT", "k"}] = "value";
    store->findDelayMs = c.delayMs;
    for (int i = 0; i < c.denials; ++i) store->findResults.push_back(status::kDenied);
    platform::SetCredentialStore(store);
    // A new object for each row, because the spent retry is remembered by the object.
    DataStorage storage(1, 0, nullptr);
    std::string read;
    EXPECT_EQ(storage.GetFromUserStorage("User DT", "k", read, nullptr), c.expected) << c.label;
    EXPECT_EQ(store->finds, c.finds) << c.label;
    EXPECT_EQ(store->locks, c.unlocks) << c.label;
    EXPECT_EQ(store->unlocks, c.unlocks) << c.label;
    // The retry is spent: a later denial of the same object is final at once.
    store->findDelayMs = 0;
    // After the slow denial the retry is still unused, so this quick one is retried and the read
    // gives 0. In the other two rows the retry is gone and the answer is 9.
    store->findResults = {status::kDenied};
    EXPECT_EQ(storage.GetFromUserStorage("User DT", "k", read, nullptr),
              c.unlocks ? 9 : 0) << c.label;
  }
  platform::SetCredentialStore(nullptr);
}

// An update that the store answers with a duplicate is applied a second time, and then no more.
TEST(DataStorageScriptedTest, DuplicateOnUpdateIsWrittenAgainOnce) {
  struct Case {
    const char* label;
    std::deque<int> applyResults;
    int expected;
    const char* value;
  };
  // Both rows make two Apply calls. In the first, the second call finds the queue empty and writes
  // "new". In the second, it meets another duplicate, so the save gives 1 and "old" remains.
  const Case cases[] = {
      {"one duplicate", {status::kDuplicate}, 0, "new"},
      {"duplicate twice", {status::kDuplicate, status::kDuplicate}, 1, "old"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    store->items[{"User DT", "k"}] = "old";
    store->applyResults = c.applyResults;
    platform::SetCredentialStore(store);
    DataStorage storage(1, 0, nullptr);
    EXPECT_EQ(storage.SaveToUserStorage("User DT", "k", "new", nullptr), c.expected) << c.label;
    EXPECT_EQ(store->applies, 2) << c.label;
    EXPECT_EQ(store->items[std::make_pair(std::string("User DT"), std::string("k"))], c.value)
        << c.label;
  }
  // The store is set for the whole process, so it is taken out before other tests run.
  platform::SetCredentialStore(nullptr);
}

}  // namespace
