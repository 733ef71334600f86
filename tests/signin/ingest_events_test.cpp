/*
 * Checks the events that the sign-in library builds for its ingest service: the texts for numeric
 * codes, the members of the JSON, and the user and device an event names. The tests get a network
 * or storage event from the fixture, have it write its JSON and read the members back. User id,
 * device source and library configuration are shared state, so they must be set before an event is
 * built. Log lines are counted before and after a step, because the log may already hold the same
 * line.
 */
#include "IngestFixture.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/LogControl.h"
#include "signin/base/TolvCommonLib.h"

namespace ingest_test {
namespace {

using IngestEventsTest = IngestFixture;

// There are two fallbacks: "NotDefine" comes with one error line naming the number, "unknown"
// comes without any. Different steps may share a text, as 1 and 12 do.
TEST_F(IngestEventsTest, VocabularyTexts) {
  using Config = tolv::TolvIngestConfig;
  struct Row {
    // Held as a function and called inside the loop, because the conversion itself writes the log
    // line and must run after the first counts.
    std::function<std::string()> convert;
    std::string text;
    std::string errorLine;  // empty: no line
  };
  const Row rows[] = {
      {[] { return Config::ConvertStepToStr(0); }, "NotDefine", "SubType: 0 Mapping Not Found"},
      {[] { return Config::ConvertStepToStr(68); }, "NotDefine", "SubType: 68 Mapping Not Found"},
      {[] { return Config::ConvertStepToStr(1); }, "GetProfile", ""},
      {[] { return Config::ConvertStepToStr(12); }, "GetProfile", ""},
      {[] { return Config::ConvertStepToStr(55); }, "DeleteProxyPassword", ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventType>(1)); }, "unknown",
       ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventSubtype>(2)); },
       "unknown", ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventSubtype>(0)); },
       "notifcation", ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventValue>(0)); },
       "NotDefine", "Value: 0 Mapping Not Found"},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventValue>(6)); }, "Inital",
       ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestEventValue>(7)); },
       "Subsequent", ""},
      {[] { return Config::ConvertEnumToStr(static_cast<tolv::IngestWorkflowKind>(5)); },
       "NotDefine", "Workflow: 5 Mapping Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " " + row.errorLine);
    const size_t errorsBefore = LogCount("Mapping Not Found");
    const size_t linesBefore = row.errorLine.empty() ? 0 : LogCount(row.errorLine);
    EXPECT_EQ(row.convert(), row.text);
    // The error lines all contain "Mapping Not Found", so this count also catches an unexpected
    // line in rows that should log nothing.
    EXPECT_EQ(LogCount("Mapping Not Found") - errorsBefore, row.errorLine.empty() ? 0u : 1u);
    if (!row.errorLine.empty()) {
      EXPECT_EQ(LogCount(row.errorLine) - linesBefore, 1u);
    }
  }
  // Pairs of step and storage kind. Numbers at or beyond the ends, such as -1, 24 and 67, give
  // kind 0.
  const std::pair<int, int> kinds[] = {{24, 0}, {67, 0}, {25, 1}, {35, 3},
                                       {55, 2}, {59, 4}, {66, 1}, {-1, 0}};
  for (const auto& kind : kinds) EXPECT_EQ(tolv::GetStorageValueKind(kind.first), kind.second);
}

TEST_F(IngestEventsTest, CommonMembers) {
  Json::Value root;
  ASSERT_TRUE(Network(8, "debug-1")->BuildEventJson(root));
  const Json::Value& data = root["data"];
  std::string session = tolv::GetSessionId();
  // The event carries just the part of the session id before the dot: "abc.def" would give "abc".
  // Without a dot, substr would return the whole id and the comparison would prove nothing about
  // the cut.
  ASSERT_NE(session.find('.'), std::string::npos);
  EXPECT_EQ(data["event.session_guid"].asString(), session.substr(0, session.find('.')));
  // Start, end and the outer time are one and the same moment.
  EXPECT_EQ(root["time"], data["event.dts_start"]);
  EXPECT_EQ(root["time"], data["event.dts_end"]);
  EXPECT_EQ(root["project"].asString(), "deri-ziv-odoririd");
  EXPECT_EQ(root["environment"].asString(), "prod");
  EXPECT_EQ(root["ingesttype"].asString(), "ostrel");
  EXPECT_EQ(data["source.platform"].asString(), "Mac-x86:64");
  EXPECT_EQ(data["event.workflow"].asString(), "Network Access");
  EXPECT_EQ(data["event.subtype"].asString(), "response");
  EXPECT_EQ(data["event.type"].asString(), "error");
  EXPECT_EQ(data["event.language"].asString(), "en_US");
  EXPECT_EQ(data["event.count"].asString(), "1");
  EXPECT_EQ(data["event.error_code"].asString(), "5");
  EXPECT_EQ(data["user.service_code"].asString(), "openid|profile");
  EXPECT_EQ(data["source.client_id"].asString(), kClientId);

  Json::Value storage;
  ASSERT_TRUE(Storage(24)->BuildEventJson(storage));
  // Storage events join the scopes with '_', while the network event above uses '|'.
  EXPECT_EQ(storage["data"]["user.service_code"].asString(), "openid_profile");
  EXPECT_EQ(storage["data"]["event.value"].asString(), "NotDefine");
  EXPECT_EQ(storage["data"]["content.category"].asString(), "NotDefine");
  EXPECT_EQ(storage["data"]["tolv.os_error_code"].asString(), "-25308");

  // Without a configuration the environment is unspecified, with its error line.
  tolv::TolvLibFactory::GetInstance()->SetConfig(nullptr);
  const size_t before = LogCount("Environment: 6 Mapping Not Found");
  Json::Value bare;
  ASSERT_TRUE(Storage(35)->BuildEventJson(bare));
  EXPECT_EQ(bare["environment"].asString(), "unspecified");
  EXPECT_EQ(bare["data"]["source.client_id"].asString(), "");
  EXPECT_EQ(LogCount("Environment: 6 Mapping Not Found") - before, 1u);
}

// One of the two ids is enough. With neither, building fails and logs one line; an id that is
// missing is left out of the event and not sent as empty text.
TEST_F(IngestEventsTest, IdentityOfAnEvent) {
  struct Row {
    std::string device;
    std::string user;
    bool sent;
  };
  const Row rows[] = {{"", "", false}, {"dev-9", "", true}, {"", "user-9", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device + "/" + row.user);
    tolv::TolvIngestEvent::SetDeviceIdSource([&] { return row.device; });
    // The document "{}" has no authId, which clears a user left over from earlier.
    tolv::TolvIngestConfig::GetInstance().UpdateUserFromProfileDocument(
        row.user.empty() ? "{}" : R"({"authId": ")" + row.user + "\"}");
    const size_t before = LogCount("EVENT Identity (User_id/Device_id) is EMPTY");
    Json::Value root;
    EXPECT_EQ(Network(9, "")->BuildEventJson(root), row.sent);
    EXPECT_EQ(root["data"].isMember("event.device_guid"), !row.device.empty());
    EXPECT_EQ(root["data"].isMember("event.user_guid"), !row.user.empty());
    EXPECT_EQ(LogCount("EVENT Identity (User_id/Device_id) is EMPTY") - before, row.sent ? 0u : 1u);
  }
}

// A valid document sets the user, or clears it when it has no authId. One that is not JSON, or a
// null result, leaves the user as it was.
TEST_F(IngestEventsTest, UserFromProfileAndSignOut) {
  auto profile = [](const std::string& document) {
    zorvo::tolv::TolvProfileData data;
    data.SetUserProfileDocument(document);
    return zorvo::tolv::GetTolvProfileResult("", data, std::error_code());
  };
  auto& config = tolv::TolvIngestConfig::GetInstance();
  const auto signedIn = profile(R"({"authId": "A1B2@Zorvo", "email": "x@example.invalid"})");
  tolv::TolvLibFactory::UpdateIngestUserFromProfile(&signedIn);
  EXPECT_EQ(config.GetUserId(), "A1B2@Zorvo");
  const auto notJson = profile("not json");
  tolv::TolvLibFactory::UpdateIngestUserFromProfile(&notJson);
  tolv::TolvLibFactory::UpdateIngestUserFromProfile(nullptr);
  EXPECT_EQ(config.GetUserId(), "A1B2@Zorvo");
  const auto withoutAuthId = profile(R"({"email": "x@example.invalid"})");
  tolv::TolvLibFactory::UpdateIngestUserFromProfile(&withoutAuthId);
  EXPECT_EQ(config.GetUserId(), "");

  // Sign-out through the invalidated token: later events name no user.
  tolv::TolvLibFactory::UpdateIngestUserFromProfile(&signedIn);
  EXPECT_TRUE(tolv::TolvCommonLib::HandleTokenInvalidation());
  Json::Value root;
  // Building still succeeds without a user, which takes a device id, as the identity test shows.
  EXPECT_TRUE(Network(8, "")->BuildEventJson(root));
  EXPECT_FALSE(root["data"].isMember("event.user_guid"));
  // The profile document itself never travels in an event.
  EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), root).find("x@example.invalid"),
            std::string::npos);
}

}  // namespace
}  // namespace ingest_test
