// The installer's ingest wrapper: the merged table, the error and screen parameters, the
// install engine's status rows, the API key and what an error description may carry.
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "LogCallback.h"
#include "LogCapture.h"
#include "WrapperFixture.h"
#include "platform/Settings.h"

namespace analytics_test {
namespace {

using Params = IngestWrapperImpl::Params;

TEST(IngestMerge, OneTableCommonWinsButTheEventNamesItsWorkflow) {
  const Params common{{"event.workflow", "Bootstrap"}, {"ui.view_type", "cli"}, {"a", "1"}};
  const struct {
    Params event;
    Params expected;
  } cases[] = {
      {{{"ui.view_type", "ui"}}, common},
      {{{"event.workflow", "PII"}},
       {{"event.workflow", "PII"}, {"ui.view_type", "cli"}, {"a", "1"}}},
      {{{"b", "2"}, {"a", "9"}},
       {{"event.workflow", "Bootstrap"}, {"ui.view_type", "cli"}, {"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(IngestWrapperImpl::mergeParams(common, c.event), c.expected);
}

TEST_F(WrapperTest, EventCarriesCommonUserAndFixedKeys) {
  state_->change([](InstallerFacts& f) {
    f.profile.userId = "U-1@ZorvoID";
    f.profile.orgIds = "o1,o2";
    f.profile.countryCode = "DE";
    f.silent = true;
  });
  Ingest().sendEvent("ctx", "Boot Strap", "click", "launch", "",
                     {{"event.type", "dropped"}, {"ui.view_type", "ui"},
                      {"event.workflow", "Custom"}, {"extra", "kept"}});
  const Data data = LastIngestEvent();
  EXPECT_EQ(data.at("event.type"), "click");
  EXPECT_EQ(data.at("ui.view_type"), "cli");
  EXPECT_EQ(data.at("event.workflow"), "Custom");
  EXPECT_EQ(data.at("extra"), "kept");
  EXPECT_EQ(data.at("event.context_guid"), "ctx");
  EXPECT_EQ(data.count("event.value"), 0u);
  EXPECT_EQ(data.at("event.user_guid"), "U-1@ZorvoID");
  EXPECT_EQ(data.at("event.org_guid"), "o1,o2");
  EXPECT_EQ(data.at("vli.countryCode"), "DE");
  EXPECT_EQ(data.at("event.session_guid"), "session-1");
  EXPECT_EQ(data.at("content.id"), "ZVL");
  EXPECT_EQ(data.at("source.client_id"), "VelmoraInstaller_v1_0");
  EXPECT_EQ(data.at("context.init"), "true");
  EXPECT_EQ(data.at("env.com.name"), "VL Installer");
  EXPECT_EQ(data.at("event.user_agent").rfind("Velmora/2.8.0.27/Mac-", 0), 0u);
}

TEST_F(WrapperTest, UserValuesAreReadAtEachSendAndNeverCleared) {
  Ingest().setCountryCode("FR");
  Ingest().sendEvent("", "s", "t", "u", "", {});
  Ingest().setCountryCode("");
  state_->change([](InstallerFacts& f) {
    f.profile.serviceLevel = "pro";
    f.rznWorkflow = "true";
  });
  Ingest().sendEvent("", "s", "t", "u", "", {});
  const auto events = IngestEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("vli.countryCode"), "FR");
  EXPECT_EQ(events[0].count("user.service_level"), 0u);
  EXPECT_EQ(events[1].at("vli.countryCode"), "FR");
  EXPECT_EQ(events[1].at("user.service_level"), "pro");
  EXPECT_EQ(events[1].at("env.com.name"), "RZN");
}

TEST_F(WrapperTest, ErrorEventCodeRules) {
  const struct {
    int32_t code, sub;
    const char* errorCode;  // null: absent
    const char* subCode;
  } cases[] = {{0, 5, nullptr, nullptr}, {7, 0, "7", nullptr}, {7, 5, "7", "5"}};
  for (const auto& c : cases)
    Ingest().sendErrorEvent("", "Boot Strap", "binary", c.code, "", "", c.sub, {});
  const auto events = IngestEvents();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Data& data = events[i];
    EXPECT_EQ(data.at("event.type"), "error");
    EXPECT_EQ(data.at("event.error_type"), "");
    EXPECT_EQ(data.at("event.error_desc"), "");
    EXPECT_EQ(data.count("event.error_code") ? data.at("event.error_code") : "-",
              cases[i].errorCode ? cases[i].errorCode : "-");
    EXPECT_EQ(data.count("vli.sub_error_code") ? data.at("vli.sub_error_code") : "-",
              cases[i].subCode ? cases[i].subCode : "-");
  }
}

TEST_F(WrapperTest, ErrorCodeTextIsSortedByItsOriginLetter) {
  const struct {
    const char* text;
    const char* code;
    const char* type;
  } cases[] = {{"C714", "714", "vlim"}, {"P48", "48", "brenk"}, {"K12", "12", "yrt"},
               {"P0", "P0", "yrt"},     {"K", "K", "yrt"},     {"X5", "X5", "yrt"}};
  for (const auto& c : cases) {
    state_->change([&](InstallerFacts& f) {
      f.errorText = c.text;
      f.subErrorText = "E-9";
      f.errorDetail = "detail";
    });
    Params params{{"event.error_code", "old"}};
    Ingest().addErrorParams(params);
    EXPECT_EQ(params, (Params{{"event.error_code", c.code}, {"event.error_type", c.type},
                              {"vli.sub_error_code", "E-9"}, {"event.error_desc", "detail"}}))
        << c.text;
  }
}

TEST_F(WrapperTest, WorkflowNameAndQuitValueFollowTheScreen) {
  const struct {
    int32_t screen;
    bool sso, social;
    const char* name;
    const char* value;  // of the quit event; null: absent
  } cases[] = {
      {0, false, false, "Boot Strap", nullptr}, {2, false, false, "Elevation+SSO", nullptr},
      {4, false, false, "TAVI", "tavi"},        {4, false, true, "TAVI", "social-tavi"},
      {7, true, false, "SSO", nullptr},         {10, false, false, "PII", nullptr},
      {12, false, false, "VLI Install", nullptr}, {13, false, false, "", nullptr},
  };
  for (const auto& c : cases) {
    state_->change([&](InstallerFacts& f) {
      f.screen = c.screen;
      f.ssoMode = c.sso;
      f.socialSignIn = c.social;
    });
    EXPECT_EQ(Ingest().getWorkflowName(), c.name) << c.screen;
    Ingest().sendQuitClickedEvent();
    const Data data = LastIngestEvent();
    EXPECT_EQ(data.at("event.subcategory"), c.name);
    EXPECT_EQ(data.count("event.value") ? data.at("event.value") : "-", c.value ? c.value : "-");
  }
  Ingest().isUpdate = true;
  state_->change([](InstallerFacts& f) { f.screen = 11; });
  EXPECT_EQ(Ingest().getWorkflowName(), "VLI Update");
}

TEST_F(WrapperTest, QuitOnTheMainScreenCarriesTimeErrorAndScreen) {
  state_->change([](InstallerFacts& f) {
    f.screen = 11;
    f.screenName = "MAIN_SCREEN";
    f.stateName = "SHOW_MAIN_SCREEN";
    f.minutesLeftMin = 3;
    f.minutesLeftMax = 5;
    f.progressPercent = 40;
    f.errorText = "C714";
    f.screenSetTime = time(nullptr) - 100;
  });
  Ingest().sendQuitClickedEvent();
  const Data data = LastIngestEvent();
  EXPECT_EQ(data.at("event.context_guid"), "btx-quit-clicked");
  EXPECT_EQ(data.at("event.type"), "click");
  EXPECT_EQ(data.at("event.subtype"), "quit");
  EXPECT_EQ(data.at("event.value"), "180000");
  EXPECT_EQ(data.at("vli.minutes_left_max"), "5");
  EXPECT_EQ(data.at("event.count"), "40");
  EXPECT_EQ(data.at("event.error_code"), "714");
  EXPECT_EQ(data.at("event.pagename"), "MAIN_SCREEN");
  EXPECT_EQ(data.at("ui.sequence"), "SHOW_MAIN_SCREEN");
  EXPECT_GE(std::stoi(data.at("vli.screen_time_elapsed")), 100);
}

TEST_F(WrapperTest, InstallEngineStatusRows) {
  const struct {
    const char* xml;
    bool parsed;
    Params params;
    const char* summary;
  } cases[] = {
      {"<install_result><qtr_params><param name=\"status\">0</param></qtr_params>"
       "</install_result>",
       true, {{"vli.status", "0"}, {"kept", "x"}}, "vli.status : 0 {{|}} "},
      {"<install_result><qtr_params><param>v</param><param name=\"a\">1</param></qtr_params>"
       "</install_result>",
       true, {{"vli.", "v"}, {"vli.a", "1"}, {"kept", "x"}}, "vli. : v {{|}} vli.a : 1 {{|}} "},
      {"<other/>", true, {{"kept", "x"}}, ""},
      {"<broken", false, {{"kept", "x"}}, ""},
  };
  for (const auto& c : cases) {
    Params params{{"kept", "x"}};
    std::string summary = "stale";
    EXPECT_EQ(Ingest().addBRENKStatusData(c.xml, params, summary), c.parsed) << c.xml;
    EXPECT_EQ(params, c.params) << c.xml;
    EXPECT_EQ(summary, c.summary) << c.xml;
  }
}

TEST_F(WrapperTest, TheApiKeyComesFromTheSettingAndIsNeverLogged) {
  const std::string key = "fake-ingest-key-for-tests-7731";
  platform::Settings parsed;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(R"({"installerIngestApiKey": ")" + key + "\"}", &parsed,
                                      &error))
      << error;
  EXPECT_EQ(parsed.installerIngestApiKey, key);
  EXPECT_EQ(platform::Settings().installerIngestApiKey, "plumbrook-quivering");
  EXPECT_EQ(platform::SerializeSettings(parsed).find(key), std::string::npos);

  velmora_test::ScopedSettings settings(
      [&](platform::Settings& s) { s.installerIngestApiKey = key; });
  velmora_test::CapturingTarget capture("wrapper-test");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);
  quenta::SetProgramLogger(&logger_);
  Ingest().sendEvent("", "s", "t", "u", "", {});
  Ingest().sendErrorEvent("", "s", "u", 1, "t", "d", 0, {});
  ingest_.reset();
  quenta::SetProgramLogger(nullptr);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);
  const auto uploads = standIn_.RecordsOf("/ingest/");
  ASSERT_FALSE(uploads.empty());
  for (const auto& record : uploads) EXPECT_EQ(Header(record, "x-api-key"), key);
  ASSERT_FALSE(capture.Lines().empty());
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ((line.message + line.text1 + line.text2).find(key), std::string::npos)
        << line.message;
  }
}

TEST(ErrorDescription, CappedCleanedAndWithoutTokens) {
  const std::string big(100 * 1024, 'x');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {big, std::string(kMaxErrorDescription, 'x')},
      {"line one\nline\ttwo\x7f", "line one line two "},
      {big + " Authorization: Bearer abc.def", ""},
      {R"({"access_token": "at-1", "expires_in": 3600})", ""},
      {"reply: {\"device_token\":\"dt\"}", ""},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", ""},
      {"HTTP 500 from service", "HTTP 500 from service"},
      // Cut before a character that would not fit whole.
      {std::string(kMaxErrorDescription - 1, 'a') + "\xC3\xA9", std::string(511, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SafeErrorDescription(c.text), c.expected) << c.text.substr(0, 60);
}

TEST_F(WrapperTest, LargeErrorDescriptionArrivesCappedWithoutTheToken) {
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyIjoiYSJ9.c2lnbmF0dXJl";
  const std::string reply = std::string(100 * 1024, 'r') + "{\"access_token\":\"" + token + "\"}";
  Ingest().sendErrorEvent("", "SSO", "profile", 3, "yrt", std::string(100 * 1024, 'r'), 0, {});
  Ingest().sendErrorEvent("", "SSO", "profile", 3, "yrt", reply, 0, {});
  Ingest().sendEvent("", "SSO", "error", "x", "", {{"event.error_desc", reply}});
  const auto events = IngestEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("event.error_desc"), std::string(kMaxErrorDescription, 'r'));
  for (const Data& data : events) {
    EXPECT_LE(data.at("event.error_desc").size(), kMaxErrorDescription);
    for (const auto& entry : data) EXPECT_EQ(entry.second.find(token), std::string::npos);
  }
}

TEST_F(WrapperTest, SendsFromFourThreadsEachSeeOneConsistentTable) {
  // The CPU detail lands while the threads send.
  std::atomic<int> sent{0};
  state_->beforeCpu = [&] {
    while (sent < 20) std::this_thread::yield();
  };
  IngestWrapperImpl& ingest = Ingest();
  const Params reference = ingest.commonParams();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ingest.sendEvent("", "thread", std::to_string(t), std::to_string(i), "", {});
        ++sent;
      }
    });
  }
  std::thread user([&] {
    for (int i = 0; i < 50; ++i) {
      state_->change([&](InstallerFacts& f) {
        f.profile.userId = "user-" + std::to_string(i % 2);
        f.profile.orgIds = "org-" + std::to_string(i % 2);
      });
    }
  });
  for (auto& thread : threads) thread.join();
  user.join();
  ingest_.reset();  // joins the CPU thread, drains the queue

  std::vector<Data> events;
  for (const Json::Value& record : standIn_.RecordsOf("/ingest/")) {
    Json::Value body;
    Json::Reader().parse(record["body"].asString(), body);
    for (const Json::Value& event : body["events"]) {
      Data data;
      for (const std::string& key : event["data"].getMemberNames())
        data[key] = event["data"][key].asString();
      events.push_back(data);
    }
  }
  ASSERT_EQ(events.size(), 100u);
  for (const Data& data : events) {
    for (const auto& entry : reference) {
      if (entry.first == "event.device_guid") continue;  // the library's own form
      EXPECT_EQ(data.at(entry.first), entry.second) << entry.first;
    }
    if (data.count("source.device")) {
      EXPECT_EQ(data.at("source.device"), "Test CPU 3000");
    }
    if (data.count("event.user_guid")) {
      const char last = data.at("event.user_guid").back();
      EXPECT_EQ(data.at("event.org_guid"), std::string("org-") + last);
    }
  }
}

}  // namespace
}  // namespace analytics_test
