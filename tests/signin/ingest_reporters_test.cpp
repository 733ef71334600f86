/*
 * Drives the ingest reporters and checks the events that come out at the far end, in the recorded
 * uploads. A reporter either raises a success counter for its step or queues an event, which the
 * ingest manager later uploads in queue order, so the expectations can go by index. Counters and
 * manager are process-wide, so a test that checks counts empties them first. Reports made before
 * StartManager leave no trace, which is why the tests start it before the calls they want to see.
 */
#include <map>

#include "IngestFixture.h"
#include "signin/base/APIStatusResult.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/LibraryComponents.h"
#include "platform/CredentialStore.h"
#include "signin/identity/DataStorage.h"

namespace ingest_test {
namespace {

using IngestReportersTest = IngestFixture;

// The events of every upload so far, in order.
std::vector<Json::Value> AllEvents(const std::vector<Json::Value>& uploads) {
  // An upload holds a list of events, each wrapped in a "data" member. Flattening them hides where
  // one batch ends and the next begins, so callers don't depend on how the events were batched.
  std::vector<Json::Value> out;
  for (const Json::Value& events : uploads) {
    for (const Json::Value& event : events) out.push_back(event["data"]);
  }
  return out;
}

TEST_F(IngestReportersTest, WhatEachReporterSends) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  auto& counters = tolv::TolvIngestSuccessCounters::GetInstance();
  // Taking a count also clears it. The counters outlive a single test, so this makes the 2
  // expected for step 8 come from the requests below alone.
  for (int step : counters.GetSteps()) counters.TakeCount(step);

  // Identity-service answers: 200 and 204 count a success, 201 and 304 post an error event.
  const std::pair<std::string, bool> answers[] = {
      {"", false}, {R"("status": 204)", false}, {R"("status": 201, "body": "{}")", true},
      {R"("status": 304)", true}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.first);
    // Without this the token from the 200 answer could satisfy the later rounds, and their
    // scripted statuses would never be met.
    connector_->ClearCaches();
    ASSERT_NO_FATAL_FAILURE(
        Script(answer.first.empty() ? "" : Route("/kavix/token/v1", answer.first)));
    std::string text;
    connector_->FetchAccessTokenFromDeviceToken(kPrincipalDeviceToken, "dev", text, false);
  }
  // One each for the 200 and the 204 answer.
  EXPECT_EQ(counters.TakeCount(8), 2u);

  // Keychain results: ignored statuses send and count nothing.
  tolv::ReportStorageItemResult("Password", 4, "-25308", true);
  // A key with no name of its own in the reporters still gives an event: it arrives as events[3],
  // StorageGenericError with code 503.
  tolv::ReportStorageItemResult("Mystery", 3, "-1", true);
  tolv::ReportStorageItemResult("User DT", 2, "-25300", true);
  tolv::ReportStorageItemResult("User DT", 1, "-25299", true);
  tolv::ReportKeychainAccessResult(1, "-25299", true);
  // Passes both when step 26 has no counter and when its counter stands at zero; only a recorded
  // success fails it.
  EXPECT_FALSE(counters.Contains(26) && counters.TakeCount(26) != 0);

  // Summaries: a single principal read is not worth one.
  tolv::PostStorageSuccessSummary(35, 1);
  // Two reads are enough for a summary. This one becomes events[4], with event.count "2".
  tolv::PostStorageSuccessSummary(35, 2);

  // Workflows handed out, with their window sizes.
  tolv::ReportWorkflowEvent(12, R"({"id": "w1", "type": "signin", "minDimensions":
      {"width": 800, "height": 600}})", nullptr);
  tolv::ReportWorkflowEvent(12, R"({"id": "w2", "initialDimensions": {"width": 1024,
      "height": 768}, "minDimensions": {"width": 800, "height": 600}, "maxDimensions":
      {"width": 1920, "height": 1080}})", nullptr);
  // Neither an empty text nor broken JSON queues an event; either one would push the total past
  // the eight expected below.
  tolv::ReportWorkflowEvent(12, "", nullptr);
  tolv::ReportWorkflowEvent(12, "{not json", nullptr);

  // Nothing else may follow: a known event last, and once it is up every event the calls above
  // queued is up before it (the queue is uploaded in order).
  tolv::ReportWorkflowEvent(12, R"({"id": "last", "minDimensions": {"width": 1, "height": 2}})",
                            nullptr);
  // Two token errors, two keychain errors, one summary and two workflows make 7; the closing event
  // is the eighth.
  const size_t expected = 7;
  std::vector<Json::Value> events;
  // The list is rebuilt on each poll, and the check for empty must come first because back() on an
  // empty vector is undefined. The size 1x2 occurs in no other event here, so it marks the closing
  // one.
  ASSERT_TRUE(WaitFor([&] {
    events = AllEvents(Uploads());
    return !events.empty() && events.back()["content.size"].asString() == " Min:[1x2]";
  }));
  ASSERT_EQ(events.size(), expected + 1);

  // These come from the 201 and the 304 answer.
  for (int i : {0, 1}) {
    EXPECT_EQ(events[i]["event.subcategory"].asString(), "GetKavixAccessToken");
    EXPECT_EQ(events[i]["event.type"].asString(), "error");
    EXPECT_EQ(events[i]["event.subtype"].asString(), "response");
    EXPECT_EQ(events[i]["event.workflow"].asString(), "Network Access");
    EXPECT_EQ(events[i]["event.count"].asString(), "1");
  }
  EXPECT_EQ(events[2]["event.subcategory"].asString(), "DeleteProxyPassword");
  EXPECT_EQ(events[2]["event.error_code"].asString(), "241");
  EXPECT_EQ(events[2]["content.category"].asString(), "Proxy");
  EXPECT_EQ(events[3]["event.subcategory"].asString(), "StorageGenericError");
  EXPECT_EQ(events[3]["event.error_code"].asString(), "503");
  EXPECT_EQ(events[4]["event.subcategory"].asString(), "GetPrincipal");
  EXPECT_EQ(events[4]["event.type"].asString(), "info");
  EXPECT_EQ(events[4]["event.count"].asString(), "2");
  EXPECT_EQ(events[4]["event.error_code"].asString(), "0");
  EXPECT_EQ(events[4]["tolv.os_error_code"].asString(), "0");
  // Without initial dimensions the text starts with the space that otherwise separates Init from
  // Min.
  EXPECT_EQ(events[5]["content.size"].asString(), " Min:[800x600]");
  EXPECT_EQ(events[5]["event.error_code"].asString(), "0");
  EXPECT_EQ(events[5]["event.type"].asString(), "error");
  EXPECT_EQ(events[5]["event.value"].asString(), "Subsequent");
  EXPECT_EQ(events[6]["content.size"].asString(),
            "Init:[1024x768] Min:[800x600] Max:[1920x1080]");
}

// The controller's profile statuses: one event each, an error unless the status is success.
TEST_F(IngestReportersTest, ProfileEventsCarryTheirKindAndStatus) {
  using Profile = zorvo::tolv::APIStatusResult<zorvo::tolv::GetTolvProfileResult>;
  const auto code = [](int value) {
    return zorvo::tolv::make_error_code(static_cast<zorvo::tolv::TolvStatusCode>(value));
  };
  tolv::ReportProfileEvent(2, Profile(code(404), nullptr), 2);  // inactive: nothing queued
  ASSERT_NO_FATAL_FAILURE(StartManager());
  tolv::ReportProfileEvent(2, Profile(code(404), nullptr), 2);
  // Code 0 passed explicitly counts as success and gives "info". The default-built status below
  // also reports code "0" but as an "error", so the type can't be derived from the number alone.
  tolv::ReportProfileEvent(
      1, Profile(code(0), std::make_shared<zorvo::tolv::GetTolvProfileResult>(code(0))), 2);
  tolv::ReportProfileEvent(3, Profile(), 2);  // a status the library never set
  ASSERT_TRUE(WaitFor([&] { return AllEvents(Uploads()).size() >= 3; }));
  const std::vector<Json::Value> events = AllEvents(Uploads());
  // The wait accepts three or more, so this exact count is what catches an event queued by the
  // call made while inactive.
  ASSERT_EQ(events.size(), 3u);
  // The three arrays run in the order of the calls: kinds 2, 1 and 3.
  const char* subcategories[] = {"IPU", "GetProfile", "ChangedDetected"};
  const char* types[] = {"error", "info", "error"};
  const char* codes[] = {"404", "0", "0"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["event.subcategory"].asString(), subcategories[i]);
    EXPECT_EQ(events[i]["event.type"].asString(), types[i]);
    EXPECT_EQ(events[i]["event.error_code"].asString(), codes[i]);
    EXPECT_EQ(events[i]["event.workflow"].asString(), "Workflow Notification");
  }
}

TEST_F(IngestReportersTest, NothingRecordedWhileInactive) {
  auto& counters = tolv::TolvIngestSuccessCounters::GetInstance();
  counters.TakeCount(41);
  // A success would raise counter 41 and the failure after it would queue an event. Both come
  // before StartManager, and the checks below show that starting doesn't bring them back.
  tolv::ReportStorageItemResult("User OS Info", 2, "0", false);
  tolv::ReportStorageItemResult("User OS Info", 2, "-25308", true);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  EXPECT_EQ(counters.TakeCount(41), 0u);
  EXPECT_EQ(tolv::TolvIngestManager::QueuedCount(), 0u);
}

// A store whose reads fail as scripted.
class FailingStore : public platform::CredentialStore {
 public:
  int Open(platform::CredentialDomain) override { return 0; }
  int Find(platform::CredentialDomain, const std::string&, const std::string&,
           platform::CredentialItem*) override {
    // The item is left unfilled, so callers have only the status to go by.
    return findResult;
  }
  int Apply(platform::CredentialDomain, const std::vector<platform::CredentialChange>&) override {
    return 0;
  }
  int Delete(platform::CredentialDomain, const std::string&, const std::string&) override {
    return platform::store_status::kNotFound;
  }
  int Lock(platform::CredentialDomain) override { return 0; }
  int Unlock(platform::CredentialDomain) override { return 0; }
  // The test sees this status again as OS error "-25301" in the uploaded event.
  int findResult = platform::store_status::kNoSpace;
};

TEST_F(IngestReportersTest, FromTheFactoryToTheStandIn) {
  // Started as the sign-in controller starts it; identity failures and keychain failures arrive.
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_NO_FATAL_FAILURE(Script(Route("/kavix/token/v1", R"("status": 500)")));
  std::string text;
  connector_->FetchAccessTokenFromDeviceToken(kPrincipalDeviceToken, "dev", text, false);
  auto store = std::make_shared<FailingStore>();
  // The store is set for the whole process, so it is taken out again below before the wait, once
  // both storage calls are done.
  platform::SetCredentialStore(store);
  tolv::DataStorage storage(1, 0, nullptr);
  std::string read;
  storage.GetFromUserStorage("User Profile", "User Profile", read, nullptr);
  storage.DeleteFromUserStorage("Password", "Password");  // missing: not reported
  platform::SetCredentialStore(nullptr);
  ASSERT_TRUE(WaitFor([&] { return AllEvents(Uploads()).size() >= 2; }));
  // The token failure was reported before the storage read, so it comes first.
  const std::vector<Json::Value> events = AllEvents(Uploads());
  EXPECT_EQ(events[0]["event.subcategory"].asString(), "GetKavixAccessToken");
  EXPECT_EQ(events[0]["env.api.name"].asString(), "/kavix/token/v1");
  EXPECT_EQ(events[1]["event.subcategory"].asString(), "GetUserProfile");
  EXPECT_EQ(events[1]["tolv.os_error_code"].asString(), "-25301");
  EXPECT_EQ(events[1]["event.error_code"].asString(), "239");
  tolv::TolvLibFactory::StopIngest();
  EXPECT_FALSE(tolv::TolvIngestManager::IsIngestActive());
}

}  // namespace
}  // namespace ingest_test
