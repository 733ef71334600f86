/*
 * Runs a real controller against a principal store held in memory. The test changes a shared
 * StoredPrincipal, and the library reads it through managers made by the installed component
 * builders, so a change shows at the next read. Notifications go the other way: the controller
 * calls Record on its request threads, which turns the request's result into a Notice that the
 * test reads later. The builders must be installed before a controller is made, and the controller
 * must be gone before they are taken out.
 */
#pragma once

// A started controller whose stored principal is a fake the test steers (present, absent, or
// failing to read) and whose notifications are recorded, over the services stand-in (identity
// and workflow service).
#include <json/json.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "controller_triggers_peer.h"
#include "signin/base/TolvAppLib.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/controller/TolvSSOHandler.h"
#include "signin/identity/IdentityComponentBuilders.h"

namespace zorvo {
namespace tolvcontroller {

// Reads and sets what the check thread and the start-up work on.
class TolvControllerRecurringPeer : public TolvControllerTriggersPeer {
 public:
  // Written without a lock, so it has to be set before the checks start, as StartUp does.
  static void SetCheckPeriod(TolvController& c, std::chrono::milliseconds period) {
    c.recurringCheckPeriod = period;
  }
  static uint32_t AuthState(TolvController& c) { return c.authState.load(); }
  // Stores the bare value: no request runs and the owner is not notified, so a test can begin in a
  // state that no sign-in led to.
  static void SetAuthState(TolvController& c, uint32_t state) { c.authState.store(state); }
  static uint64_t IntervalMs(TolvController& c) {
    std::lock_guard<std::mutex> lock(deadlineMutex);
    return c.authCheckIntervalMs;
  }
  // A user section read from the given profile document.
  static void SetUser(TolvController& c, const std::string& document) {
    // Builds a new record and swaps the pointer under the lock, so a reader that holds the former
    // record keeps it unchanged. Other parts of the former profile are not carried over.
    std::lock_guard<std::mutex> lock(c.profileMutex);
    auto user = std::make_shared<ZMTUserProfile>();
    tolv::TolvProfileData data;
    data.SetUserProfileDocument(document);
    FillUserSection(data, *user);
    auto record = std::make_shared<ZMTProfileData>();
    record->userProfile = user;
    c.currentProfile.data = record;
  }
  static std::string UserId(TolvController& c) {
    std::lock_guard<std::mutex> lock(c.profileMutex);
    const auto& record = c.currentProfile.data;
    // A missing record, a missing user section and an empty user id all read as an empty string.
    return record && record->userProfile ? record->userProfile->GetUserId() : std::string();
  }
  static std::error_code ProfileStatus(TolvController& c) {
    std::lock_guard<std::mutex> lock(c.profileMutex);
    return c.currentProfileStatus.status;
  }
  static bool LogPostingStarted(TolvController& c) { return c.logPostingThread.valid(); }
  // Tells that the check was started, not that its thread still runs.
  static bool CheckStarted(TolvController& c) { return c.recurringCheckThread.valid(); }
  // Before the handler exists this is false, so it can be polled during the start-up.
  static bool Watching(TolvController& c) { return c.ssoHandler && c.ssoHandler->IsWatching(); }
  static void StartChecks(TolvController& c) { c.StartRecurringAuthAndProfileChecks(); }
};

}  // namespace tolvcontroller
}  // namespace zorvo

namespace controller_test {

namespace tolvi = zorvo::tolv::internal;
using RecurringPeer = ctl::TolvControllerRecurringPeer;

// What the fake store answers: status 0 with the token, 6 nothing stored, or a read failure
// (2 read failed, 4 read denied).
struct StoredPrincipal {
  // Guards the fields below, which the test's thread and the controller's threads use at the same
  // time.
  std::mutex mutex;
  int32_t status = 6;
  std::string deviceToken;
  // Counts calls of RemovePrincipal over the store's life; Set does not reset it.
  int removed = 0;

  // Status and token change under one lock, so a reader cannot pair a new status with an old
  // token. Without a token argument the former token is dropped: Set(4) leaves it empty.
  void Set(int32_t statusIn, const std::string& token = std::string()) {
    std::lock_guard<std::mutex> lock(mutex);
    status = statusIn;
    deviceToken = token;
  }
  std::string Token() {
    std::lock_guard<std::mutex> lock(mutex);
    return status == 0 ? deviceToken : std::string();
  }
  int Removed() {
    std::lock_guard<std::mutex> lock(mutex);
    return removed;
  }
};

// Holds its own copy of the token, so a later Set does not change an entity already handed out.
// The getters return references into the entity and are valid as long as it lives. The user id is
// fixed, so two users differ by token alone.
class FakeEntity : public tolvi::IUserPrincipalEntity {
 public:
  explicit FakeEntity(const std::string& token) : token_(token) {}
  const std::string& GetUserId() const override { return userId_; }
  const std::string& GetIdentifierForKavixInteraction() const override { return identifier_; }
  const std::string& GetDeviceToken() const override { return token_; }

 private:
  std::string userId_ = "VELMORA-USER-1@ZorvoID";
  std::string identifier_ = "identity-device-id-1";
  std::string token_;
};

class FakePrincipals : public tolvi::IUserPrincipalMgr {
 public:
  explicit FakePrincipals(std::shared_ptr<StoredPrincipal> store) : store_(std::move(store)) {}
  std::unique_ptr<tolvi::IUserPrincipalEntity> GetPrincipal(int32_t& status) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    status = store_->status;
    // With any status but 0 the caller gets no entity, and the status tells an empty store (6)
    // from a failed read (2 or 4).
    if (status != 0) return nullptr;
    return std::unique_ptr<tolvi::IUserPrincipalEntity>(new FakeEntity(store_->deviceToken));
  }
  // Leaves the store as if nothing had been stored, whatever its status was, and counts the call
  // even when there was nothing to remove.
  uint8_t RemovePrincipal() override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->status = 6;
    store_->deviceToken.clear();
    ++store_->removed;
    return 0;
  }

 private:
  std::shared_ptr<StoredPrincipal> store_;
};

// Replaces the principal manager and leaves the other components to the base class. Managers made
// at different times share the one store, so they give the same answers.
class FakePrincipalBuilders : public tolvi::IdentityComponentBuilders {
 public:
  explicit FakePrincipalBuilders(std::shared_ptr<StoredPrincipal> store)
      : store_(std::move(store)) {}
  std::unique_ptr<tolvi::IUserPrincipalMgr> CreateUserPrincipalManager() override {
    return std::unique_ptr<tolvi::IUserPrincipalMgr>(new FakePrincipals(store_));
  }

 private:
  std::shared_ptr<StoredPrincipal> store_;
};

class SessionFixture : public ControllerFixture {
 protected:
  struct Notice {
    char kind;  // 'd' data, 'w' workflow
    unsigned long id;
    ctl::RequestDataAPI api;
    int status;            // of the newest profile result, -1 for other requests
    std::string document;  // its user profile document, or the workflow document
  };

  void SetUp() override {
    ControllerFixture::SetUp();
    // Works on a copy of the settings already installed, so what the base fixture set up stays in
    // force next to the workflow host.
    platform::Settings settings = platform::GetSettings();
    settings.services["workflowHost"] = Host();
    platform::InstallSettings(settings);
    store_ = std::make_shared<StoredPrincipal>();
    tolvi::TolvLibFactory::SetComponentBuilders(std::make_shared<FakePrincipalBuilders>(store_));
  }

  void TearDown() override {
    // Goes first: the controller's threads may still call Record and use the fake managers until
    // its destructor has waited for them.
    controller_.reset();
    tolvi::TolvLibFactory::SetComponentBuilders(nullptr);
    ControllerFixture::TearDown();
  }

  // Construction and both start-up calls, with the owner's notifiers recorded.
  void Start(bool checks, bool headed = true,
             std::chrono::milliseconds period = std::chrono::minutes(30)) {
    // The new controller is made before the assignment destroys the former one. A test that starts
    // several in a loop therefore resets controller_ at the end of each round, so that two do not
    // overlap.
    controller_ = Make();
    StartUp(checks, headed, period);
  }

  // Both start-up calls on the controller made already.
  void StartUp(bool checks, bool headed = true,
               std::chrono::milliseconds period = std::chrono::minutes(30)) {
    // The notifiers keep this pointer instead of reading controller_, because unique_ptr's reset
    // clears controller_ before it runs the destructor, and a request thread may still notify
    // during that time.
    ctl::TolvController* raw = controller_.get();
    RecurringPeer::SetCheckPeriod(*raw, period);
    ctl::Notifier workflow;
    // Without a head the workflow notifier stays empty, and the controller has only the data
    // notifier to call.
    if (headed) workflow = [this, raw](unsigned long id) { Record(*raw, 'w', id); };
    raw->InitializeProfileUpdates([this, raw](unsigned long id) { Record(*raw, 'd', id); },
                                  workflow, 5000);
    tolv::TolvAppRuntimeConfig runtime;
    runtime.appLocale = "en_US";
    runtime.appNameForLocale = "Velmora Installer";
    raw->InitializeWorkflows(runtime, checks);
  }

  // Runs on the notifying request thread; the controller waits for that thread at shutdown.
  void Record(ctl::TolvController& controller, char kind, unsigned long id) {
    // These values stay if the request is no longer in the map: the notice is still recorded, but
    // as a SignIn with status -1, so NoticesOf does not find it under another kind of request.
    Notice notice{kind, id, ctl::RequestDataAPI::SignIn, -1, std::string()};
    std::shared_ptr<ctl::Request> request = controller.GetMapHandler().GetRequest(id);
    if (request) notice.api = request->api;
    if (kind == 'w') {
      notice.document = controller.GetMapHandler().GetWorkflow(id);
    } else if (request && request->resultType == ctl::ResultType::ProfileResult) {
      auto result =
          controller.GetMapHandler().GetResult<ProfileResult, tolv::GetTolvProfileResult>(id);
      notice.status = result->status.value();
      if (result->result) {
        notice.document = result->result->GetProfileData().GetUserProfileDocument();
      }
    }
    // Locked after the calls into the controller, so noticesMutex_ is not held while the
    // controller takes locks of its own.
    std::lock_guard<std::mutex> lock(noticesMutex_);
    notices_.push_back(notice);
  }

  std::vector<Notice> Notices() {
    // Returns a copy, so the caller can walk through it while request threads add more.
    std::lock_guard<std::mutex> lock(noticesMutex_);
    return notices_;
  }

  std::vector<Notice> NoticesOf(ctl::RequestDataAPI api) {
    std::vector<Notice> out;
    for (const Notice& notice : Notices()) {
      if (notice.api == api) out.push_back(notice);
    }
    return out;
  }

  static std::string SessionPrincipal() {
    // The storage is reached without a controller, so the principal can still be read after
    // controller_ is reset.
    return tolv::TolvAppLib::GetInMemoryStorage().GetPrincipal();
  }
  static void SetSessionPrincipal(const std::string& token) {
    tolv::TolvAppLib::GetInMemoryStorage().SetPrincipal(token);
  }

  // Threads of this process whose short system name begins with the text.
  static size_t ThreadsNamed(const std::string& prefix) {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread can end between the listing and this open. Its name then reads as empty and it
        // is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.compare(0, prefix.size(), prefix) == 0) ++count;
      }
      closedir(dir);
    }
    return count;
  }

  std::shared_ptr<StoredPrincipal> store_;
  // Declared before the mutex and the list, so it would be destroyed after them, while its threads
  // may still record into both. The reset in TearDown prevents that.
  std::unique_ptr<ctl::TolvController> controller_;
  std::mutex noticesMutex_;
  std::vector<Notice> notices_;
};

}  // namespace controller_test
