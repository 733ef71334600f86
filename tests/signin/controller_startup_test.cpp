/*
 * Exercises a controller from construction to its first report: the locale handed to the library,
 * the mode it logs, a refused configuration, requests queued early, and the one notice that tells
 * the owner the starting state. What startup reads, such as the stored token, the scripted service
 * answers or the cached user, has to be in place before the start call. Tests that expect a notice
 * wait for the first one, then destroy the controller before counting, so that a late second
 * notice or run would still be caught. Notices gather in a fixture list guarded by a mutex.
 */
#include <atomic>
#include <string>

#include "controller_session_fixture.h"
#include "signin/base/Digests.h"

namespace controller_test {
namespace {

constexpr int kNoticeBoundMs = 20000;  // waits that end at once unless something is wrong
const char kUserId[] = "VELMORA-USER-1@ZorvoID";

using ControllerStartupTest = SessionFixture;

// Text that fails to parse, or parses to something other than an object, gives a fixed marker, so
// a bad document shows up as a readable mismatch in the caller's comparison instead of an error
// from indexing a non-object.
std::string WorkflowId(const std::string& document) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(document, root) || !root.isObject()) return "(not a workflow)";
  return root["id"].asString();
}

TEST_F(ControllerStartupTest, TheLibraryGetsAValidLocaleOnly) {
  struct Case {
    const char* locale;
    const char* applied;
    bool errorLine;
  };
  // The hyphen alone makes "en-US" invalid, and an empty locale is handled the same way: both end
  // as "en_US" with an error line, while "de_DE" passes through unchanged.
  const Case cases[] = {{"de_DE", "de_DE", false}, {"en-US", "en_US", true}, {"", "en_US", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    std::unique_ptr<ctl::TolvController> controller = Make();
    tolv::TolvAppRuntimeConfig runtime;
    runtime.appLocale = c.locale;
    runtime.appNameForLocale = "Velmora Installer";
    runtime.appVersionForLocale = "2.1";
    controller->InitializeWorkflows(runtime, false);
    auto applied = tolvi::TolvLibFactory::GetInstance()->GetAppRuntimeConfig();
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->appLocale, c.applied);
    EXPECT_EQ(applied->appNameForLocale, "Velmora Installer");
    EXPECT_EQ(applied->appVersionForLocale, "2.1");
    controller.reset();
    // The log may still hold lines from earlier cases, so the search includes this case's own
    // locale. For the empty one the text reads "Locale invalid , switching".
    const std::string line = std::string("GetApplicableLocale: Locale invalid ") + c.locale +
                             ", switching back to fallback locale";
    EXPECT_EQ(LogText().find(line) != std::string::npos, c.errorLine);
  }
}

TEST_F(ControllerStartupTest, HeadedWithAWorkflowNotifierHeadlessWithout) {
  for (bool headed : {true, false}) {
    std::unique_ptr<ctl::TolvController> controller = Make();
    controller->InitializeProfileUpdates([](unsigned long) {},
                                         headed ? ctl::Notifier([](unsigned long) {}) : nullptr,
                                         5000);
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("InitializeProfileUpdates: invoked and running in headed mode"),
            std::string::npos);
  EXPECT_NE(log.find("InitializeProfileUpdates: invoked and running in headless mode"),
            std::string::npos);
}

TEST_F(ControllerStartupTest, AFailedConfigurationDeniesTheProfileAndStartsNoThread) {
  tolv::TolvAppLib::Init();
  // Configuring the library first is what makes the controller's own, differing configuration fail
  // below.
  ASSERT_TRUE(tolv::TolvAppLib::GetInstance()->SetConfig(Config()).IsSuccess());
  tolv::TolvAppLibConfig config = Config();
  config.runMode = 0;  // keeps the configured library, which refuses a second configuration
  controller_ = Make(config);
  const ProfileResult started = controller_->InitializeProfileUpdates(nullptr, nullptr, 5000);
  // The call itself returns 401, while the profile status kept inside the controller is 404; the
  // two are checked separately.
  EXPECT_EQ(started.status.value(), 401);
  EXPECT_EQ(RecurringPeer::ProfileStatus(*controller_).value(), 404);
  EXPECT_FALSE(RecurringPeer::LogPostingStarted(*controller_));
  // Linux keeps at most 15 characters of a thread name and this one has exactly 15. A longer name
  // here would match no thread, and the check for zero would pass without proving anything.
  EXPECT_EQ(ThreadsNamed("tolv-RecurringL"), 0u);
}

TEST_F(ControllerStartupTest, QueuedRequestsRunAtStartThenTheInitialReport) {
  controller_ = Make();
  std::atomic<int> runs[5] = {};
  // Queued before startup, the five requests take ids 1 to 5. Each has its own counter, so a
  // request that is skipped or run twice is told apart from its neighbours.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request(*controller_, [&runs, i](unsigned long) { ++runs[i]; }),
              static_cast<unsigned long>(i + 1));
  }
  StartUp(false);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return !Notices().empty(); }, kNoticeBoundMs));
  controller_.reset();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(runs[i].load(), 1) << "request " << i + 1;
  // The report is the controller's own request, queued after the owner's.
  const std::vector<Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  // Five owner requests came first, so the controller's own gets id 5 + 1 = 6.
  EXPECT_EQ(notices[0].id, 6u);
  EXPECT_EQ(notices[0].api, ctl::RequestDataAPI::SignIn);
}

TEST_F(ControllerStartupTest, WithoutNotifiersNothingIsReported) {
  std::unique_ptr<ctl::TolvController> controller = MakeStarted();
  // Ids begin at 1, so a startup report would have been the request found under that id.
  EXPECT_EQ(controller->GetMapHandler().GetRequest(1), nullptr);
}

TEST_F(ControllerStartupTest, TheStartFlagFalseStartsNoCheckAndNoWatcher) {
  Start(false);
  EXPECT_FALSE(RecurringPeer::CheckStarted(*controller_));
  EXPECT_FALSE(RecurringPeer::Watching(*controller_));
  EXPECT_EQ(ThreadsNamed("tolv-RecurringP"), 0u);
  EXPECT_EQ(ThreadsNamed("tolv-AuthStatus"), 0u);
}

// The owner learns the state it starts in from exactly one notification.
TEST_F(ControllerStartupTest, TheInitialStateIsReportedOnce) {
  struct Case {
    const char* label;
    bool stored;           // a device token is stored
    bool proxyRequired;    // the identity service answers through a proxy that wants credentials
    bool headed;
    char kind;             // the one notification
    int status;            // of its profile result, for a data notification
    const char* workflow;  // the id of its workflow, for a workflow notification
  };
  const Case cases[] = {
      {"signed in", true, false, true, 'd', 0, ""},
      {"no user", false, false, true, 'w', 0, "tavi_auth_workflow"},
      {"no user, headless", false, false, false, 'd', 218, ""},
      {"proxy refuses", true, true, true, 'w', 0, "PROXY_AUTH_REQUIRED_SYSTEM_PREF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // Without clearing, the wait below would end at once on the previous case's notice. The lock
      // is needed because notifiers may add to the list from another thread.
      std::lock_guard<std::mutex> lock(noticesMutex_);
      notices_.clear();
    }
    tolvi::HttpRequest::ResetShutdownFlag();  // the last controller's shutdown cancelled it
    // A fatal assertion inside a helper only leaves that helper; this wrapper ends the test too,
    // so no case runs on a half-made script.
    ASSERT_NO_FATAL_FAILURE(
        Script(c.proxyRequired ? R"({"path": "/kavix/token/v1", "status": 407})" : ""));
    if (c.stored) {
      store_->Set(0, "device-token-7");
    } else {
      store_->Set(6);
    }
    Start(false, c.headed);
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return !Notices().empty(); }, kNoticeBoundMs));
    controller_.reset();  // every run has ended: nothing more can come
    const std::vector<Notice> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, c.kind);
    EXPECT_EQ(notices[0].api, ctl::RequestDataAPI::SignIn);
    if (c.kind == 'd') {
      EXPECT_EQ(notices[0].status, c.status);
    } else {
      EXPECT_EQ(WorkflowId(notices[0].document), c.workflow);
    }
  }
}

TEST_F(ControllerStartupTest, OnlyADigestOfTheUserIdReachesTheLog) {
  controller_ = Make();
  // The user is set before startup because the line checked below is logged from this cached
  // profile.
  RecurringPeer::SetUser(*controller_, std::string(R"({"userId": ")") + kUserId + R"("})");
  store_->Set(0, "device-token-7");
  StartUp(false);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return !Notices().empty(); }, kNoticeBoundMs));
  controller_.reset();
  std::string digest;
  ASSERT_TRUE(tolvi::DigestToHex(tolvi::Sha1, kUserId, digest));
  const std::string log = LogText();
  EXPECT_NE(log.find("LogCurrentUser: CachedNotValidated UserID=" + digest), std::string::npos);
  // The whole log is searched, so the raw id may not appear in any line, not just the one carrying
  // the digest.
  EXPECT_EQ(log.find(kUserId), std::string::npos);
}

}  // namespace
}  // namespace controller_test
