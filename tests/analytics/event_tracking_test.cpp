// The event-tracking service against the stand-in: the uploaded XML, the acknowledgement check
// and its one resend, descriptors and environments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalyticsStandIn.h"
#include "AnalyticsUtils.h"
#include "Logger.h"
#include "QTRFacade.h"
#include "QTRManager.h"
#include "XMLParser.h"

using namespace AnalyticsFramework;

namespace {

const char kRestPath[] = "/hsmessaging/rest";

class EventTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(standIn_.Start("{}", &error)) << error;
    // A logger with no target: the log lines are formatted, and go nowhere.
    ASSERT_EQ(QTRInitialize(&logger_, 7, nullptr, nullptr), 0);
    // The uploaded eventSource is put together from these as prefix, name and version: "BTX",
    // "Installer" and "5.7" give "BTX.Installer.5.7".
    ASSERT_EQ(QTRCreateClientAppDescriptor(&descriptor_, "Installer", "5.7", "BTX"), 0);
  }

  // The text of every node the query matches.
  static std::vector<std::string> Values(XMLParser& parser, const std::string& query) {
    std::vector<std::string> values;
    parser.stringValueListForXQuery(query, values);
    return values;
  }

  quenta::Logger logger_{"event-tracking-test"};
  analytics_test::AnalyticsStandIn standIn_;
  const char* descriptor_ = nullptr;
};

TEST_F(EventTrackingTest, UploadsOneEventListWithFieldsAndParametersInOrder) {
  char* guid = nullptr;
  ASSERT_EQ(QTRCreateEvent(&guid, "100", "btx-start", nullptr, "act", nullptr, nullptr), 0);
  // The text is copied before sending because the handle belongs to the library and the event may
  // be gone once it is sent.
  const std::string eventGuid = guid;
  ASSERT_EQ(QTRAddEventProperty(guid, "first", "1"), 0);
  ASSERT_EQ(QTRAddEventProperty(guid, "second", "a<b & \"c\" 'd'"), 0);
  ASSERT_EQ(QTRSendEvent(descriptor_, guid, 1), 0);

  const auto records = standIn_.RecordsOf(kRestPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "POST");
  EXPECT_EQ(analytics_test::Header(records[0], "Content-Type"), "text/xml");
  const std::string body = records[0]["body"].asString();
  // The escaping is checked in the raw body, since the parser undoes it. The check stops before
  // the quotes; that they survive is seen from the parsed value further down.
  EXPECT_NE(body.find("a&lt;b &amp; "), std::string::npos) << body;

  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(body)) << body;
  int events = 0;
  parser.getNodeListForXQuery("/eventList/*", &events);
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(parser.nodeExistsXQuery("/eventList/HostedServicesEvent"));
  std::vector<std::string> names;
  int count = 0;
  XMLNodeList children = parser.getNodeListForXQuery("/eventList/HostedServicesEvent/*", &count);
  for (int i = 0; i < count; ++i) {
    // Each child's map gives its element name, so the names come out in document order. The
    // arguments passed as null leave no element in the list.
    for (const auto& entry : parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(children, i))) {
      names.push_back(entry.first);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"eventGuid", "eventDts", "eventCode", "eventSubCode",
                                             "eventSource", "eventReqActionCode",
                                             "eventParamData"}));
  EXPECT_EQ(Values(parser, "/eventList/HostedServicesEvent/eventGuid"),
            std::vector<std::string>{eventGuid});
  EXPECT_EQ(Values(parser, "/eventList/HostedServicesEvent/eventSource"),
            std::vector<std::string>{"BTX.Installer.5.7"});
  const std::string param = "/eventList/HostedServicesEvent/eventParamData/eventParam";
  // The caller's parameters come first, in the order they were added, and the four the library
  // adds follow them.
  EXPECT_EQ(Values(parser, param + "/@name"),
            (std::vector<std::string>{"first", "second", "TimeStamp", "btxWorkflowID", "event.guid",
                                      "event.dts_end"}));
  const auto values = Values(parser, param);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[1], "a<b & \"c\" 'd'");
  const auto dts = Values(parser, "/eventList/HostedServicesEvent/eventDts");
  ASSERT_EQ(dts.size(), 1u);
  // One time stamp serves three places: the eventDts field and the parameters TimeStamp and
  // event.dts_end. Reading the clock separately for each could make them differ.
  EXPECT_EQ(values[2], dts[0]);
  EXPECT_EQ(values[5], dts[0]);
  EXPECT_EQ(values[3], getWorkflowID(kWorkflowIdKindEvents));
  EXPECT_EQ(values[4], eventGuid);
}

TEST_F(EventTrackingTest, TheAcknowledgementDecidesOnOneResend) {
  const struct {
    const char* routes;  // empty: the built-in acknowledgement
    size_t uploads;
    int result;
  } cases[] = {
      {"", 1, 0},
      {R"([{"path": "/hsmessaging/rest", "status": 200}])", 2, 0},
      {R"([{"path": "/hsmessaging/rest", "status": 200, "contentType": "text/xml",
            "body": "<EventListAck><EventAck eventGuid=\"0-other\"/></EventListAck>"}])", 2, 0},
      {R"([{"path": "/hsmessaging/rest", "status": 500}])", 1, -1},
      // One upload: the two requests are the client's own answer to the challenge.
      {R"([{"path": "/hsmessaging/rest", "status": 407,
            "headers": {"Proxy-Authenticate": "Basic realm=\"velmora\""}}])", 2, -9},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(standIn_.Script(std::string(R"({"routes": )") + (*c.routes ? c.routes : "[]") + "}"));
    // Records pile up over the cases, so the count taken here marks where this case begins:
    // records[before] is its first request.
    const size_t before = standIn_.RecordsOf(kRestPath).size();
    char* guid = nullptr;
    ASSERT_EQ(QTRCreateEvent(&guid, "100", "sub", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QTRSendEvent(descriptor_, guid, 1), c.result) << c.routes;
    const auto records = standIn_.RecordsOf(kRestPath);
    ASSERT_EQ(records.size() - before, c.uploads) << c.routes;
    // A resend carries the same body, after the client's one-second pause.
    EXPECT_EQ(records.back()["body"], records[before]["body"]);
    // The result tells a resend from the 407 case, which also makes two requests but without the
    // pause. The limit of 900 ms leaves some room below the one-second pause for the way the times
    // are measured.
    if (c.uploads == 2 && c.result == 0) {
      EXPECT_GE(records.back()["receivedMs"].asInt64() - records[before]["receivedMs"].asInt64(),
                900)
          << c.routes;
    }
  }
}

TEST_F(EventTrackingTest, ArgumentsAndDescriptorsAreChecked) {
  char* guid = nullptr;
  // An empty sub-code is refused just like a missing one. None of the refused calls writes to guid
  // or leaves an event in the table.
  EXPECT_EQ(QTRCreateEvent(&guid, "100", "", nullptr, nullptr, nullptr, nullptr), kAnalyticsBadArgument);
  EXPECT_EQ(QTRCreateEvent(&guid, nullptr, "sub", nullptr, nullptr, nullptr, nullptr), kAnalyticsBadArgument);
  EXPECT_EQ(QTRCreateEvent(nullptr, "100", "sub", nullptr, nullptr, nullptr, nullptr), kAnalyticsBadArgument);
  EXPECT_EQ(guid, nullptr);
  EXPECT_EQ(QTRManager::getInstance()->eventCount(), 0u);
  const char* descriptor = nullptr;
  EXPECT_EQ(QTRCreateClientAppDescriptor(&descriptor, "name", nullptr, "prefix"), kAnalyticsBadArgument);
  EXPECT_EQ(QTRSetProxyCredentials("user", nullptr), kAnalyticsBadArgument);

  ASSERT_EQ(QTRCreateEvent(&guid, "100", "sub", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QTRSendEvent("no-such-descriptor", guid, 1), kAnalyticsNoSuchDescriptor);
  // An unknown descriptor is found out before anything is uploaded, so the single record expected
  // at the end belongs to the send that follows.
  EXPECT_TRUE(standIn_.RecordsOf(kRestPath).empty());

  // The descriptor table compares text: a copy of the handle finds it.
  const std::string copy(descriptor_);
  ASSERT_EQ(QTRCreateEvent(&guid, "100", "sub", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QTRSendEvent(copy.c_str(), guid, 1), 0);
  EXPECT_EQ(standIn_.RecordsOf(kRestPath).size(), 1u);
}

TEST_F(EventTrackingTest, AQueuedEventIsUploadedByTheWorker) {
  char* guid = nullptr;
  ASSERT_EQ(QTRCreateEvent(&guid, "100", "queued", nullptr, nullptr, nullptr, nullptr), 0);
  const std::string eventGuid = guid;
  ASSERT_EQ(QTRSendEvent(descriptor_, guid, kSendModeQueued), 0);
  // Stopping gives the worker time to send what is queued and waits for it, so the record can be
  // read without polling. The event leaves the table once it is uploaded.
  QTRManager::getInstance()->stopProcessor();
  const auto records = standIn_.RecordsOf(kRestPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0]["body"].asString().find(eventGuid), std::string::npos);
  EXPECT_EQ(QTRManager::getInstance()->eventCount(), 0u);
}

TEST(EventTrackingAddressTest, EnvironmentsPickHostAndPathAndTheSettingReplacesTheHost) {
  // Some environments share a host and differ only in the query part of the path: 2 and 3, or 4
  // and 5. Number 0 gets the same address as 7.
  const struct {
    int environment;
    const char* host;
    const char* path;
  } cases[] = {
      {1, "qtr-dev", "/hsmessaging/rest"},
      {2, "qtr-qa", "/hsmessaging/rest"},
      {3, "qtr-qa", "/hsmessaging/rest?env=qa2"},
      {4, "qtr-stage", "/hsmessaging/rest"},
      {5, "qtr-stage", "/hsmessaging/rest?env=PR-Prod"},
      {6, "qtr-stage", "/hsmessaging/rest"},
      {7, "qtr", "/hsmessaging/rest"},
      {0, "qtr", "/hsmessaging/rest"},
  };
  // An https address is taken, less its trailing slash. Plain http is taken only for a loopback
  // host and only when that is allowed, so the flag does not help another host. An address with a
  // path is refused. A refused setting counts as none, and the built-in host is used.
  const struct {
    const char* setting;  // null: none
    bool loopbackAllowed;
    const char* base;     // null: the built-in host
  } settings[] = {
      {nullptr, false, nullptr},
      {"https://tracking.example.test/", false, "https://tracking.example.test"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", false, nullptr},
      {"http://tracking.example.test", true, nullptr},
      {"https://tracking.example.test/path", false, nullptr},
  };
  for (const auto& s : settings) {
    velmora_test::ScopedSettings scoped([&](platform::Settings& platformSettings) {
      platformSettings.allowLoopbackHttp = s.loopbackAllowed;
      // Any address already set is removed first, so that a row without a setting really has none.
      platformSettings.services.erase("eventTracking");
      if (s.setting) platformSettings.services["eventTracking"] = s.setting;
    });
    for (const auto& c : cases) {
      std::string endpoint;
      std::string path;
      QTRManager::environmentAddress(c.environment, endpoint, path);
      const std::string expected =
          s.base ? std::string(s.base) : "https://" + std::string(c.host) + ".velmora-services.invalid";
      EXPECT_EQ(endpoint, expected) << c.environment << " " << (s.setting ? s.setting : "none");
      // The setting replaces the host alone; the path, with its query, still follows the
      // environment.
      EXPECT_EQ(path, c.path) << c.environment;
    }
  }
}

}  // namespace
