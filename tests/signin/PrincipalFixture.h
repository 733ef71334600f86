/*
 * Puts fault injection and call recording between the library and its storage and helper-tool
 * code, so tests can force failures and see which commands were given. Library access to
 * credentials goes through store_ to files_, while Put and Item use files_ directly and never meet
 * a fault. The builders give the library one shared CountingCommands, which notes a command and
 * passes it on to the real one. SetUp installs the tool settings, the store, the builders and the
 * configuration in turn, and TearDown withdraws the process-wide hooks. Without the test user both
 * return early.
 */
#pragma once
// Shared set-up of the principal, store-item and session-store tests: the real owner-only store
// of the test console user (behind a wrapper that can be told to fail), the helper-tool
// stand-in recording its commands, and a library log of the test's own.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryLogFiles.h"
#include "platform/FileCredentialStore.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "signin/base/Digests.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DataStorage.h"
#include "signin/identity/IdentityComponentBuilders.h"
#include "signin/identity/InMemoryStorage.h"
#include "signin/identity/StorageManager.h"
#include "signin/identity/TolvuCommands.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"
#include "TestJson.h"

namespace principal_test {

namespace tolv = zorvo::tolv::internal;
namespace status = platform::store_status;

// The file store with faults by service name: reads, writes or deletes of that service's items
// answer the given keychain status.
class FaultyStore : public platform::CredentialStore {
 public:
  explicit FaultyStore(std::shared_ptr<platform::CredentialStore> real) : real_(std::move(real)) {}

  // Faults match on the service name alone, whatever the domain or account, and stay until Clear.
  // Setting a second fault of the same kind for a service has no effect before then, because the
  // lookup takes the first match.
  void FailFind(const std::string& service, int result) { Set(findFaults_, service, result); }
  void FailWrite(const std::string& service, int result) { Set(writeFaults_, service, result); }
  void FailDelete(const std::string& service, int result) { Set(deleteFaults_, service, result); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    findFaults_.clear();
    writeFaults_.clear();
    deleteFaults_.clear();
  }

  int Open(platform::CredentialDomain domain) override { return real_->Open(domain); }
  int Find(platform::CredentialDomain domain, const std::string& service,
           const std::string& account, platform::CredentialItem* item) override {
    // On a fault the real store isn't asked and the item is left untouched.
    int fault = Fault(findFaults_, service);
    return fault ? fault : real_->Find(domain, service, account, item);
  }
  int Apply(platform::CredentialDomain domain,
            const std::vector<platform::CredentialChange>& changes) override {
    // The whole list is checked before any of it is passed on, so a fault on one change keeps back
    // all of them. For a write to A and an erase of B with a delete fault on B, the caller gets
    // B's status and A is not written.
    for (const auto& change : changes) {
      auto& faults =
          change.kind == platform::CredentialChange::Kind::Erase ? deleteFaults_ : writeFaults_;
      if (int fault = Fault(faults, change.service)) return fault;
    }
    return real_->Apply(domain, changes);
  }
  int Delete(platform::CredentialDomain domain, const std::string& service,
             const std::string& account) override {
    // Shares its faults with the Erase changes in Apply, so FailDelete covers both ways of
    // removing an item.
    int fault = Fault(deleteFaults_, service);
    return fault ? fault : real_->Delete(domain, service, account);
  }

 private:
  using Faults = std::vector<std::pair<std::string, int>>;
  void Set(Faults& faults, const std::string& service, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults.emplace_back(service, result);
  }
  // The lock covers just the lookup, so the real store is called without it. Zero means no fault,
  // which also makes a fault set with result 0 pass through.
  int Fault(const Faults& faults, const std::string& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& fault : faults)
      if (fault.first == service) return fault.second;
    return 0;
  }

  std::shared_ptr<platform::CredentialStore> real_;
  std::mutex mutex_;
  Faults findFaults_, writeFaults_, deleteFaults_;
};

// Counts the helper-tool commands the library gives, then hands them to the real commands
// (when there are any).
class CountingCommands : public tolv::ITolvuCommands {
 public:
  struct Call {
    std::string name, first, second;
  };
  // The real commands may be null; each method then answers with a fixed result.
  explicit CountingCommands(std::shared_ptr<tolv::ITolvuCommands> real) : real_(std::move(real)) {}

  // Returns a copy made under the lock, so a test can walk it while other threads still add calls.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int SetProxyCredentials(const std::string& user, const std::string& password) override {
    // Not recorded: of the commands here, UpdateIdentity and Signout alone appear in Calls().
    return real_ ? real_->SetProxyCredentials(user, password) : 0;
  }
  int UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                     const std::string& userProfile) override {
    // Recorded before it is passed on, so a command that fails is still listed. The user profile
    // is left out of the entry.
    Record({"UpdateIdentity", deviceToken, deviceId});
    return real_ ? real_->UpdateIdentity(deviceToken, deviceId, userProfile) : 0;
  }
  int Signout(const std::string& userGuid) override {
    Record({"Signout", userGuid, ""});
    return real_ ? real_->Signout(userGuid) : 0;
  }
  int TOLVUGetItemFromStorage(const std::string& r, const std::string& k, std::string& d,
                              tolv::KeyValuePairs* p) override {
    // Without real commands the three storage calls answer 1, where the commands above answer 0,
    // and the output arguments stay as they were.
    return real_ ? real_->TOLVUGetItemFromStorage(r, k, d, p) : 1;
  }
  int TOLVUSaveToStorage(const std::string& r, const std::string& k,
                         const std::string& d) override {
    return real_ ? real_->TOLVUSaveToStorage(r, k, d) : 1;
  }
  int TOLVUDeleteItemFromStorage(const std::string& r, const std::string& k) override {
    return real_ ? real_->TOLVUDeleteItemFromStorage(r, k) : 1;
  }

 private:
  void Record(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<tolv::ITolvuCommands> real_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Makes the commands object on the first request and returns that same object from then on, so the
// calls collect in one list. The name given first is the one used for the real instance; later
// names are ignored.
class CountingBuilders : public tolv::IdentityComponentBuilders {
 public:
  explicit CountingBuilders(bool withTool) : withTool_(withTool) {}
  std::shared_ptr<tolv::ITolvuCommands> GetTolvuCommands(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!commands)
      commands = std::make_shared<CountingCommands>(
          withTool_ ? tolv::TolvuCommands::GetInstance(name) : nullptr);
    return commands;
  }
  // Null until the library first asks for the commands, so a test must check it before reading
  // Calls().
  std::shared_ptr<CountingCommands> commands;

 private:
  bool withTool_;
  std::mutex mutex_;
};

// A three-part device token whose claims name the user.
inline std::string DeviceToken(const std::string& userId, const std::string& id = "token-id-1") {
  // The values are inserted without JSON escaping, so they must not contain quotes or backslashes.
  const std::string claims = "{\"device_id\":\"dev-1\",\"user_id\":\"" + userId + "\",\"id\":\"" +
                             id + "\",\"client_id\":\"client-1\"}";
  return "eyJhbGciOiJub25lIn0." + velmora_test::Base64Of(claims) + ".c2lnbmF0dXJl";
}

// Client id, secret and scope are left empty. The environment is passed on as given, while the
// other fixtures send theirs through MapConfiguredEnvironment.
inline std::unique_ptr<tolv::TolvLibConfig> ConfigFor(int32_t environment) {
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  return std::unique_ptr<tolv::TolvLibConfig>(new tolv::TolvLibConfig(
      "", "", "", "VelmoraInstaller1", "2.1", "", "1.29.0.5", "MAC", "10.15.7", environment,
      none));
}

class PrincipalFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPrincipalItem = "Zorvo User Info";
  static constexpr const char* kProfileItem = "Zorvo Profile Info";

  void SetUp() override {
    user_ = velmora_test::TestUser(velmora_test::ConsoleUserName());
    // The skip returns from SetUp before anything has been changed.
    if (!user_) GTEST_SKIP() << "needs root and the test console user";
    base_ = velmora_test::TempRoot() + "/principal-standin";
    // The folder name is the same for each test, so what an earlier one left has to go first.
    velmora_test::RemoveTree(base_);
    const std::string contents = base_ + "/zorvo_tolvu_helper.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    const std::string tool = contents + "/MacOS/zorvo_tolvu_helper";
    // Mode 0755 makes the copy executable.
    ASSERT_TRUE(velmora_test::CopyFile(TOLVU_HELPER, tool, 0755));
    record_ = base_ + "/commands.jsonl";
    settings_.Change([&](platform::Settings& s) {
      s.tools["tolvu"] = tool;
      s.tools["tolvuRecord"] = record_;
      s.tools["tolvuScript"] = base_ + "/script";
    });
    // Written after the change above, so the file next to the tool carries the tool, record and
    // script paths as well.
    ASSERT_TRUE(velmora_test::WriteFile(contents + "/Resources/platform.json",
                                        platform::SerializeSettings(platform::GetSettings())));
    // Empties the folders of both domains, so each test starts without stored items.
    for (auto domain : {platform::CredentialDomain::User, platform::CredentialDomain::Device})
      velmora_test::RemoveTree(files_->FolderOf(domain));
    // The wrapper is installed rather than files_, so the library's own access can be made to
    // fail.
    platform::SetCredentialStore(store_);

    tolv::TolvLibFactory::GetInstance();
    tolv::TolvLibFactory::ResetLibrary();
    tolv::TolvLibFactory::SetComponentBuilders(builders_);
    tolv::TolvLibFactory::GetInstance()->SetConfig(ConfigFor(5));
    // These caches outlive a test and could otherwise answer with values from the one before.
    tolv::StorageManager::ClearProxyCredentialsCache();
    tolv::InMemoryStorage::GetInstance()->Reset();
    // The helper tool gets its access token from the identity connector; here it always does.
    tolv::TolvuIdentityHooks hooks;
    // Ignores both input strings, fills in a fixed profile and reports success with 0.
    hooks.fetch = [](const std::string&, const std::string&, std::string& profile) {
      profile = "{\"access_token\":\"at\"}";
      return 0;
    };
    tolv::TolvuCommands::SetIdentityHooks(hooks);
    library_log_test::RemoveStartingWith("TOLVClient_PrincipalTest");
    std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
    // The second and third arguments together spell the PrincipalTest in the file name that
    // LogText reads. The old log is removed first, so the text belongs to this test.
    ASSERT_NE(tolv::TolvLibFactory::GetLogger("Test", "Principal", "Test"), nullptr);
  }

  void TearDown() override {
    // TearDown also runs after a skip, when there is nothing to undo.
    if (!user_) return;
    tolv::TolvuCommands::ResetInstance();
    tolv::TolvuCommands::SetIdentityHooks({});
    tolv::TolvLibFactory::SetComponentBuilders(nullptr);
    tolv::StorageManager::ClearProxyCredentialsCache();
    tolv::InMemoryStorage::GetInstance()->Reset();
    platform::SetCredentialStore(nullptr);
  }

  std::string LogText() {
    return library_log_test::Read(library_log_test::LogFolder() +
                                  "/TOLVClient_PrincipalTest.log");
  }

  // Raw store access, beside the code under test.
  int Put(const std::string& service, const std::string& account, const std::string& data) {
    platform::CredentialChange change;
    change.service = service;
    change.account = account;
    change.data = data;
    // The kind of the change is left at its default. Only the User domain is written, and faults
    // set on store_ don't apply.
    return files_->Apply(platform::CredentialDomain::User, {change});
  }
  // The item's data, or "<none>".
  std::string Item(const std::string& service, const std::string& account) {
    platform::CredentialItem item;
    if (files_->Find(platform::CredentialDomain::User, service, account, &item) != status::kOk)
      return "<none>";
    return item.data;
  }

  // Reads what the helper-tool process wrote to its file, while Calls() on the builders' commands
  // shows what the library asked for inside this process.
  std::vector<Json::Value> Records() { return velmora_test::ReadJsonLines(record_); }

  std::optional<platform::UserInfo> user_;
  velmora_test::ScopedSettings settings_;
  std::string base_, record_;
  // Must stay declared before store_, because members are initialised in declaration order and
  // store_ is built from this one.
  std::shared_ptr<platform::FileCredentialStore> files_ =
      std::make_shared<platform::FileCredentialStore>();
  std::shared_ptr<FaultyStore> store_ = std::make_shared<FaultyStore>(files_);
  std::shared_ptr<CountingBuilders> builders_ = std::make_shared<CountingBuilders>(true);
};

}  // namespace principal_test
