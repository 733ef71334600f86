// The ingest service against the stand-in: batches per API key, the compact document, where
// the key goes, the one retry and environments.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "AnalyticsStandIn.h"
#include "AnalyticsUtils.h"
#include "IngestEvent.h"
#include "IngestFacade.h"
#include "IngestManager.h"
#include "Logger.h"
#include "TestJson.h"

using namespace AnalyticsFramework;

namespace {

const char kIngestPath[] = "/ingest/";
const char kSecretApiKey[] = "secret-api-key-0123";

using velmora_test::ParseJson;

class IngestTest : public ::testing::Test {
 protected:
  void Start(int environment = 2, const AnalyticsTimings& timings = {}) {
    standIn_.reset(new analytics_test::AnalyticsStandIn(timings));
    std::string error;
    ASSERT_TRUE(standIn_->Start("{}", &error)) << error;
    ASSERT_EQ(IngestInitialize(&logger_, environment, "proxy-user", "proxy-pass"), 0);
  }

  static char* Create(const std::string& name) {
    char* guid = nullptr;
    EXPECT_EQ(IngestCreateEvent(&guid, "installer", "btx"), 0);
    EXPECT_EQ(IngestAddEventProperty(guid, "event.name", name.c_str()), 0);
    return guid;
  }

  quenta::Logger logger_{"ingest-test"};
  std::unique_ptr<analytics_test::AnalyticsStandIn> standIn_;
};

TEST_F(IngestTest, EventsOfOneKeyQueuedMeanwhileGoOutInOneCompactUpload) {
  Start();
  // The first upload is slow, so the next three are all queued when the worker comes back.
  ASSERT_TRUE(standIn_->Script(R"({"routes": [{"path": "/ingest/", "replies": [
      {"status": 200, "delayMs": 1500}, {"status": 200}]}]})"));
  static const char otherKey[] = "other-key";
  ASSERT_EQ(IngestSendEvent(otherKey, Create("first"), kSendModeQueued), 0);
  std::vector<std::string> guids;
  for (const char* name : {"one", "two", "three"}) {
    char* guid = Create(name);
    guids.push_back(guid);
    ASSERT_EQ(IngestSendEvent(kSecretApiKey, guid, kSendModeQueued), 0);
  }
  IngestManager::getInstance()->stopProcessor();

  const auto records = standIn_->RecordsOf(kIngestPath);
  ASSERT_EQ(records.size(), 2u);
  const std::string body = records[1]["body"].asString();
  EXPECT_EQ(body.find_first_of(" \n"), body.size() - 1) << body;  // compact, one line feed
  EXPECT_EQ(body.compare(0, 20, R"({"events":[{"data":{)"), 0) << body;
  const Json::Value document = ParseJson(body);
  ASSERT_EQ(document["events"].size(), 3u) << body;
  const std::string workflowId = getWorkflowID(kWorkflowIdKindEvents);
  const std::string bare = workflowId.substr(1, workflowId.size() - 2);
  const char* names[] = {"one", "two", "three"};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const Json::Value& event = document["events"][i];
    EXPECT_EQ(event.getMemberNames(),
              (std::vector<std::string>{"data", "environment", "ingesttype", "project", "time"}));
    EXPECT_EQ(event["environment"].asString(), "PROD");
    EXPECT_EQ(event["project"].asString(), "installer");
    EXPECT_EQ(event["ingesttype"].asString(), "btx");
    const Json::Value& data = event["data"];
    EXPECT_EQ(data["event.name"].asString(), names[i]);
    EXPECT_EQ(data["event.guid"].asString(), guids[i]);
    EXPECT_EQ(data["event.device_guid"].asString(), bare);
    EXPECT_EQ(data["event.session_guid"].asString(), bare);
    EXPECT_EQ(data["event.dts_start"].asString(), event["time"].asString());
    EXPECT_EQ(data["event.dts_end"].asString(), event["time"].asString());
  }
  // Members in byte order at every level.
  EXPECT_LT(body.find("\"event.device_guid\""), body.find("\"event.dts_end\""));
  EXPECT_LT(body.find("\"event.dts_start\""), body.find("\"event.guid\""));

  // The key travels in its header only, never in the address.
  for (const auto& record : records) {
    EXPECT_EQ(record["target"].asString().find("api_key"), std::string::npos);
    EXPECT_EQ(record["target"].asString().find("secret"), std::string::npos);
    EXPECT_EQ(record["query"].asString(), "");
    EXPECT_EQ(analytics_test::Header(record, "Content-Type"), "application/json");
  }
  EXPECT_EQ(analytics_test::Header(records[0], "x-api-key"), otherKey);
  EXPECT_EQ(analytics_test::Header(records[1], "x-api-key"), kSecretApiKey);
}

TEST_F(IngestTest, GivenSessionGuidIsKeptAndOnlyTheDeviceGuidIsFilled) {
  Start();
  char* guid = Create("kept");
  ASSERT_EQ(IngestAddEventProperty(guid, "event.session_guid", "session-1"), 0);
  ASSERT_EQ(IngestAddEventProperty(guid, "event.guid", "replaced-guid"), 0);
  ASSERT_EQ(IngestSendEvent(kSecretApiKey, guid, 1), 0);
  const auto records = standIn_->RecordsOf(kIngestPath);
  ASSERT_EQ(records.size(), 1u);
  const Json::Value data = ParseJson(records[0]["body"].asString())["events"][0]["data"];
  EXPECT_EQ(data["event.session_guid"].asString(), "session-1");
  EXPECT_EQ(data["event.guid"].asString(), "replaced-guid");
  const std::string workflowId = getWorkflowID(kWorkflowIdKindEvents);
  EXPECT_EQ(data["event.device_guid"].asString(), workflowId.substr(1, 36));
}

TEST_F(IngestTest, OneRetryAfterAFailureNoneWhenTheProxyWantsCredentials) {
  AnalyticsTimings timings;
  timings.resendPauseMs = 50;
  Start(2, timings);
  const struct {
    const char* reply;
    size_t requests;  // the client itself answers a 407 twice with the proxy credentials
    int result;
  } cases[] = {
      {R"({"status": 500})", 2, -1},
      {R"({"status": 407, "headers": {"Proxy-Authenticate": "Basic realm=\"velmora\""}})", 3, -9},
      {R"({"status": 200})", 1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(standIn_->Script(std::string(R"({"routes": [{"path": "/ingest/", "replies": [)") +
                                 c.reply + "]}]}"));
    const size_t before = standIn_->RecordsOf(kIngestPath).size();
    EXPECT_EQ(IngestSendEvent(kSecretApiKey, Create("retry"), 1), c.result) << c.reply;
    EXPECT_EQ(standIn_->RecordsOf(kIngestPath).size() - before, c.requests) << c.reply;
  }
}

TEST_F(IngestTest, ABatchWithoutAUsableItemSendsNothing) {
  Start();
  EXPECT_EQ(IngestSendEvent("", Create("no key"), 1), kAnalyticsBadArgument);
  EXPECT_EQ(IngestSendEvent(nullptr, Create("null key"), 1), kAnalyticsBadArgument);
  char* guid = nullptr;
  EXPECT_EQ(IngestCreateEvent(&guid, nullptr, "btx"), kAnalyticsBadArgument);
  EXPECT_EQ(IngestCreateEvent(nullptr, "installer", "btx"), kAnalyticsBadArgument);
  EXPECT_TRUE(standIn_->RecordsOf(kIngestPath).empty());
}

TEST(IngestAddressTest, EnvironmentsPickStageOrProduction) {
  const struct {
    int environment;
    const char* host;
    const char* name;
  } cases[] = {{1, "https://ingest-stage.velmora-services.invalid", "STAGE"},
               {2, "https://ingest.velmora-services.invalid", "PROD"},
               {0, "https://ingest.velmora-services.invalid", "PROD"}};
  for (const auto& c : cases) {
    {
      velmora_test::ScopedSettings none(
          [](platform::Settings& settings) { settings.services.erase("analyticsIngest"); });
      EXPECT_EQ(IngestManager::environmentEndpoint(c.environment), c.host);
    }
    velmora_test::ScopedSettings replaced([](platform::Settings& settings) {
      settings.services["analyticsIngest"] = "https://ingest.example.test";
    });
    EXPECT_EQ(IngestManager::environmentEndpoint(c.environment), "https://ingest.example.test");
    IngestEvent event;
    event.environment = c.environment;
    std::string text;
    ASSERT_TRUE(event.toJSON(text));
    EXPECT_EQ(ParseJson(text)["events"][0]["environment"].asString(), c.name);
  }
}

}  // namespace
