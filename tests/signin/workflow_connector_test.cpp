/*
 * Drives the web connector's four POST calls against a scripted local service and checks both
 * ends: the headers that arrive and the result the caller gets. Replies are scripted per path, and
 * the service's records show whether a request went out. Tables of endpoints and cases are
 * crossed, so one rule is tried on each endpoint. A failed call must leave the answer string as it
 * was, and a refused one must also leave no record.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "WorkflowFixture.h"

namespace workflow_test {
namespace {

using tolv::QarnEndpoint;

// failureCode is the endpoint's own result, returned for refusals before sending and for statuses
// without a shared code. Statuses such as 401 map to the same code on each endpoint.
struct EndpointCase {
  QarnEndpoint endpoint;
  const char* path;
  int32_t failureCode;
};
const EndpointCase kEndpoints[] = {
    {QarnEndpoint::ErrorNotification, "/v1/workflow/error_notification", 9},
    {QarnEndpoint::ManageAccount, "/v1/workflow/manage_account", 10},
    {QarnEndpoint::AlternateUser, "/v1/workflow/auth/alternate_user", 11},
    {QarnEndpoint::Adhoc, "/workflow/adhoc/v1", 8},
};

// Lets the tables pick a call by value. The second argument is a token for three of the endpoints,
// but for AlternateUser it is the client id that goes out as X-Api-Key.
int32_t PostTo(tolv::IQarnWebAPIConnector& connector, QarnEndpoint endpoint,
               const std::string& first, const std::string& body, std::string& answer) {
  switch (endpoint) {
    case QarnEndpoint::ErrorNotification:
      return connector.PostErrorNotification(first, body, answer);
    case QarnEndpoint::ManageAccount:
      return connector.PostManageAccount(first, body, answer);
    case QarnEndpoint::AlternateUser:
      return connector.PostAlternateUser(first, body, answer);
    case QarnEndpoint::Adhoc:
      // Ad hoc leaves the switch and is posted by the last line, so the function returns a value
      // on every path.
      break;
  }
  return connector.PostAdhocWorkflow(first, body, answer);
}

std::vector<std::string> Names(const tolv::HttpHeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

std::string BodyOf(const char* reply) {
  // The replies in the table are bare member lists, so braces are added to make an object. A reply
  // without a body gives an empty string.
  return kavix_test::ParseJson(std::string("{") + reply + "}")["body"].asString();
}

using WorkflowConnectorTest = WorkflowFixture;

const std::vector<std::string> kDefaults = {"X-Api-Key", "X-Request-Id", "Content-Type",
                                            "Accept",    "X-Session-Id", "User-Agent"};
// Joins the three lists in order. The front list is a copy, so kDefaults can be passed in any
// position and stays unchanged.
std::vector<std::string> With(std::vector<std::string> front, std::vector<std::string> middle,
                              std::vector<std::string> back) {
  front.insert(front.end(), middle.begin(), middle.end());
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

TEST_F(WorkflowConnectorTest, HeadersPerEndpoint) {
  struct Case {
    const char* name;
    QarnEndpoint endpoint;
    const char* first;
    std::vector<std::string> order;
    const char* authorization;  // nullptr: no header; trailing blanks do not survive HTTP
    const char* apiKey;
    const char* userToken;  // nullptr: no header
  };
  // The headers go on the wire in the built order, empty ones included.
  const Case cases[] = {
      {"error, no token", QarnEndpoint::ErrorNotification, "", kDefaults, nullptr, kClientId,
       nullptr},
      {"error, token", QarnEndpoint::ErrorNotification, "tok-error-0001",
       With({"Authorization"}, kDefaults, {}), "Bearer tok-error-0001", kClientId, nullptr},
      {"manage account, no token", QarnEndpoint::ManageAccount, "",
       With({"Authorization"}, kDefaults, {}), "Bearer", kClientId, nullptr},
      {"alternate user", QarnEndpoint::AlternateUser, "other-client", kDefaults, nullptr,
       "other-client", nullptr},
      {"ad hoc, no token", QarnEndpoint::Adhoc, "", With({}, kDefaults, {"x-user-token"}), nullptr,
       kClientId, ""},
      {"ad hoc, token", QarnEndpoint::Adhoc, "tok-adhoc-0001",
       With({"Authorization"}, kDefaults, {"x-user-token"}), "Bearer tok-adhoc-0001", kClientId,
       "tok-adhoc-0001"},
  };
  auto connector = Connector();
  ASSERT_NE(connector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the built list directly, before anything is sent. The wire order is compared further
    // down, so a difference can be pinned to building or to sending.
    EXPECT_EQ(Names(tolv::QarnWebAPIConnector::BuildHeaders(c.endpoint, c.first)), c.order);
    const size_t before = Records().size();
    std::string answer;
    ASSERT_EQ(PostTo(*connector, c.endpoint, c.first, "{}", answer), 0);
    const std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), before + 1);
    const Json::Value& headers = records.back()["headers"];
    std::vector<std::string> builtNames = c.order;
    // Both optional names are looked for even when the case does not expect them. Without this, an
    // Authorization header sent by mistake would be filtered out and go unnoticed.
    builtNames.insert(builtNames.end(), {"Authorization", "x-user-token"});
    EXPECT_EQ(velmora_test::HeaderNamesAmong(records.back(), builtNames), c.order);
    std::map<std::string, std::string> sent;
    for (const auto& line : velmora_test::HeaderLines(records.back())) sent.insert(line);
    // Presence is tested with count before the value is read, since the map's index operator would
    // add a missing name. It also keeps an absent header apart from an empty one: ad hoc without a
    // token still sends x-user-token with no value.
    EXPECT_EQ(sent.count("Authorization") == 1, c.authorization != nullptr);
    if (c.authorization) {
      EXPECT_EQ(sent["Authorization"], c.authorization);
    }
    EXPECT_EQ(headers["X-Api-Key"].asString(), c.apiKey);
    EXPECT_EQ(sent.count("x-user-token") == 1, c.userToken != nullptr);
    if (c.userToken) {
      EXPECT_EQ(sent["x-user-token"], c.userToken);
    }
    EXPECT_EQ(headers["X-Request-Id"].asString().rfind("Req-Id-", 0), 0u);
    EXPECT_EQ(headers["Content-Type"].asString(), "application/json");
  }
}

TEST_F(WorkflowConnectorTest, ResultTable) {
  struct Case {
    const char* name;
    const char* reply;
    // The marker -1 stands for a value that differs per endpoint, so a 500 is expected as 10 from
    // manage account and as 8 from ad hoc.
    int32_t result;  // -1: the endpoint's failure code
  };
  const Case cases[] = {
      {"200",
       R"("status": 200, "body": "{\"id\": \"scripted\"}", "headers": {"x-request-id": "r-1"})", 0},
      {"200 not JSON, no request id", R"("status": 200, "body": "plain text")", 0},
      {"200 empty", R"("status": 200, "body": "")", 0},
      {"204", R"("status": 204)", -1},
      {"401", R"("status": 401)", 2},
      {"407", R"("status": 407)", 5},
      {"404", R"("status": 404)", 6},
      {"400", R"("status": 400)", 4},
      {"500", R"("status": 500)", -1},
  };
  auto connector = Connector();
  for (const EndpointCase& e : kEndpoints) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(e.path) + " " + c.name);
      // The script is renewed for each pair, so a reply belongs to one path and one case. The
      // wrapper stops the test if scripting itself fails, because the results after that would
      // mean nothing.
      ASSERT_NO_FATAL_FAILURE(Script(Route(e.path, c.reply)));
      std::string answer = "untouched";
      const int32_t result = PostTo(*connector, e.endpoint, "tok-result-0001", "{}", answer);
      EXPECT_EQ(result, c.result == -1 ? e.failureCode : c.result);
      if (result == 0) {
        // The body is handed over as it came, even when it is empty or not JSON.
        EXPECT_EQ(answer, BodyOf(c.reply));
      } else {
        EXPECT_EQ(answer, "untouched");
      }
    }
  }
  // This is a separate question from the result code: 204 does not count as a failure here,
  // although the calls above return the endpoint's failure code for it. 201 does count, and so
  // does -1.
  EXPECT_FALSE(tolv::QarnWebAPIConnector::CountsAsFailure(200));
  EXPECT_FALSE(tolv::QarnWebAPIConnector::CountsAsFailure(204));
  EXPECT_TRUE(tolv::QarnWebAPIConnector::CountsAsFailure(201));
  EXPECT_TRUE(tolv::QarnWebAPIConnector::CountsAsFailure(-1));
}

TEST_F(WorkflowConnectorTest, TimeOutAndRefusedPortAreNetworkFailures) {
  // The reply is held back for four seconds against a limit of one. The limit is set on the class,
  // not on one connector.
  tolv::QarnWebAPIConnector::SetTimeoutSeconds(1);
  ASSERT_NO_FATAL_FAILURE(Script(
      Route("/v1/workflow/manage_account", R"("status": 200, "body": "{}", "delayMs": 4000)")));
  std::string answer = "untouched";
  EXPECT_EQ(Connector()->PostManageAccount("tok-slow-0001", "{}", answer), 6);
  EXPECT_EQ(answer, "untouched");

  tolv::QarnWebAPIConnector closed(
      std::unique_ptr<std::string>(new std::string("https://127.0.0.1:1")));
  // The result is 6 and not this endpoint's own 9, which sets a connection that was tried and
  // failed apart from a request that was refused beforehand.
  EXPECT_EQ(closed.PostErrorNotification("", "{}", answer), 6);
  EXPECT_EQ(answer, "untouched");
}

// Without a configuration, or with an address that is not https, nothing goes out.
TEST_F(WorkflowConnectorTest, RefusedWithoutRequest) {
  // Every endpoint must answer with its own failure code and leave the output alone, whatever the
  // reason for the refusal.
  auto postAll = [](tolv::IQarnWebAPIConnector& connector) {
    for (const EndpointCase& e : kEndpoints) {
      std::string answer = "untouched";
      EXPECT_EQ(PostTo(connector, e.endpoint, "tok-none-0001", "{}", answer), e.failureCode);
      EXPECT_EQ(answer, "untouched");
    }
  };
  tolv::QarnWebAPIConnector none(nullptr);
  tolv::QarnWebAPIConnector empty(std::unique_ptr<std::string>(new std::string("")));
  postAll(none);
  postAll(empty);
  EXPECT_NE(LogText().find("PostAdhocWorkflow: /workflow/adhoc/v1 refused: Not Configured"),
            std::string::npos);
  // The port is that of the running service, so a request sent by mistake would arrive and be
  // recorded instead of just failing to connect.
  tolv::QarnWebAPIConnector plain(std::unique_ptr<std::string>(
      new std::string("http://127.0.0.1:" + std::to_string(service_.port()))));
  postAll(plain);
  // The fixture had configured the library. After the reset the factory still hands out a
  // connector, but one with an empty host.
  tolv::TolvLibFactory::ResetLibrary();  // no configuration
  auto unconfigured = Connector();
  ASSERT_NE(unconfigured, nullptr);
  EXPECT_EQ(unconfigured->GetHost(), "");
  postAll(*unconfigured);
  // One check at the end covers all sixteen calls, four connectors times four endpoints.
  EXPECT_TRUE(Records().empty());
}

// Plain http is refused by the connector itself, loopback allowed or not, unless loopback.
TEST_F(WorkflowConnectorTest, PlainHttpRefusedUnlessLoopbackAllowed) {
  platform::Settings settings = platform::GetSettings();
  // The loopback exception is switched on to show that it does not reach a remote host.
  settings.allowLoopbackHttp = true;
  platform::InstallSettings(settings);
  tolv::QarnWebAPIConnector remote(
      std::unique_ptr<std::string>(new std::string("http://workflow.velmora-services.invalid")));
  std::string answer = "untouched";
  // 10 is the endpoint's refusal code; an attempt that failed on the network would have given 6.
  // The .invalid domain is reserved and does not resolve, so no real host is involved.
  EXPECT_EQ(remote.PostManageAccount("tok-plain-0001", "{}", answer), 10);
  EXPECT_NE(LogText().find("refused: the service address is not https"), std::string::npos);
  EXPECT_EQ(answer, "untouched");
}

}  // namespace
}  // namespace workflow_test
