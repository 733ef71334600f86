// The sign-in library's HTTP client against the stand-in web service over TLS on 127.0.0.1:
// what goes on the wire, answer codes, retries, time-outs and cancellation. Back-off waits go
// through a fake sleeper, so no test waits for them.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include "platform/StdRegex.h"
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "LibraryLogFiles.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Settings.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/HttpRequestMac.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"

namespace tolv = zorvo::tolv::internal;
using tolv::HttpRequestStatus;

namespace {

// Records every back-off wait and returns at once; with blocking set, waits instead until the
// shutdown wakes it (or a generous bound passes, which the test then reports).
class FakeSleeper : public tolv::HttpBackoffSleeper {
 public:
  // In blocking mode the caller must hold the lock, because wait_for releases it while asleep and
  // takes it again before returning. Otherwise neither lock, wake nor stop is touched.
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::chrono::seconds duration, const std::function<bool()>& stop) override {
    // Recorded ahead of the blocking check, so both modes leave the same trace of the back-off.
    waits.push_back(static_cast<int>(duration.count()));
    if (!blocking) return;
    // Tells the test thread that the back-off has begun. The stop condition is evaluated before
    // the first sleep, so a shutdown that has already come by then ends the wait at once.
    waiting.store(true);
    // wait_for returns the last value of the condition: true after a shutdown, false when 60
    // seconds pass without one.
    wokenByShutdown = wake.wait_for(lock, std::chrono::seconds(60), stop);
  }
  // Whole seconds, in the order asked for. Tests that run several cases on one sleeper must clear
  // it in between.
  std::vector<int> waits;
  bool blocking = false;
  // Atomic because the test thread polls it while the sending thread is inside Wait. The plain
  // wokenByShutdown is read only after that thread has been joined.
  std::atomic<bool> waiting{false};
  bool wokenByShutdown = false;
};

// The settings, the sleeper and the shutdown flag belong to the whole process and not to one
// request, so the fixture sets them before a test and puts them back afterwards.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::GetSettings();
    // One folder per test name keeps the scripts and request records of different tests apart,
    // though many of them call their service "service".
    work_ = velmora_test::TempRoot() + "/http-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(work_.c_str(), 0700);
    platform::Settings settings = saved_;
    settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
    // The check that plain http is refused depends on this, since its address is a loopback one.
    settings.allowLoopbackHttp = false;
    platform::InstallSettings(settings);
    sleeper_ = std::make_shared<FakeSleeper>();
    tolv::HttpRequest::SetBackoffSleeper(sleeper_);
    tolv::HttpRequest::ResetShutdownFlag();
  }

  // The flag outlives a test that called CancelAllRequests, and left set it would have later
  // requests refused with Cancelled.
  void TearDown() override {
    tolv::HttpRequest::ResetShutdownFlag();
    tolv::HttpRequest::SetBackoffSleeper(nullptr);
    platform::InstallSettings(saved_);
  }

  // Starts a stand-in with the script and the named certificate; requests go to <name>.jsonl.
  void Start(velmora_test::ServiceProcess& service, const std::string& name,
             const std::string& script, const std::string& certificate = "server") {
    const std::string scriptPath = work_ + "/" + name + ".json";
    // The unnamed stream is destroyed at the end of this statement, so the script is written out
    // and closed before the service starts reading it.
    std::ofstream(scriptPath) << script;
    std::vector<std::string> arguments = {"--script", scriptPath, "--record", Record(name),
                                          "--exit-on-stdin-eof"};
    // An empty certificate name starts the service without a TLS identity, which is how the proxy
    // test runs its proxy.
    if (!certificate.empty()) {
      const auto& identity = velmora_test::TlsPki().Get(certificate);
      arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
    }
    std::string error;
    // ASSERT_TRUE needs a function returning void, so a failed start is reported here and not
    // through a return value.
    ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;
  }

  std::string Record(const std::string& name) const { return work_ + "/" + name + ".jsonl"; }
  // Reads the file again on each call, which lets a test poll it while a request is still under
  // way. The default name is the one that tests give to service_.
  std::vector<Json::Value> Records(const std::string& name = "service") const {
    return velmora_test::ReadRecords(Record(name));
  }
  // The port is that of service_, so it must be running first; tests with a service of their own
  // build the address themselves.
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(service_.port()) + path;
  }

  // Retries come on top of the first attempt and are off by default: 2 allows up to three
  // attempts.
  HttpRequestStatus Send(tolv::HttpRequest& request, tolv::HttpRestResponseData& response,
                         int32_t timeout = 10, uint32_t retries = 0) {
    return tolv::HttpRequest::SendHttpRequestSync(request, response, timeout, retries);
  }

  platform::Settings saved_;
  std::string work_;
  std::shared_ptr<FakeSleeper> sleeper_;
  velmora_test::ServiceProcess service_;
};

// The ten-minute delay is far longer than the time-outs used with it, so an answer can never come
// first.
const char kNeverAnswers[] = R"({"routes": [{"path": "/stall", "delayMs": 600000}]})";

// Compares what the service recorded with what the caller passed: body bytes, query encoding, and
// the default headers with their values.
TEST_F(HttpRequestTest, RequestOnTheWire) {
  tolv::TolvLibFactory::GetInstance();
  tolv::TolvLibFactory::ResetLibrary();
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  tolv::TolvLibFactory::GetInstance()->SetConfig(std::unique_ptr<tolv::TolvLibConfig>(
      new tolv::TolvLibConfig("", "", "", "VelmoraInstaller1", "2.1", "", "1.29.0.5", "MAC",
                              "10.15.7", tolv::MapConfiguredEnvironment(5), none)));
  Start(service_, "service", R"({"routes": [{"path": "/api", "body": "{}"}]})");

  struct Case {
    // The first row's body has an explicit length of 3, because a plain literal would end at its
    // zero byte. It shows that a body with a zero byte and a non-UTF-8 byte is sent in full.
    std::string body;
    tolv::HttpHeaderList query;
    const char* sentQuery;
  } cases[] = {
      {std::string("a\0\xff", 3), {{"a", "1"}, {"b", "x y"}}, "a=1&b=x+y"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    tolv::HttpHeaderList headers;
    tolv::BuildDefaultHeaders(headers, "client-7", "", "");
    // Copied before the false Content-Length goes in, so that just the six defaults are compared.
    const tolv::HttpHeaderList defaults = headers;
    // The caller's 999 must not reach the wire. The length is worked out from the body instead:
    // "3" in the first row, and "0" for the empty body.
    headers.emplace_back("Content-Length", "999");
    auto request = tolv::HttpRestConnectorForPost(Url("/api"), headers, c.query, c.body);
    tolv::HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), HttpRequestStatus::Success);
    EXPECT_EQ(response.httpCode, 200);

    // Both rows write to one record file, so the latest request is the last entry.
    const Json::Value sent = Records().back();
    EXPECT_EQ(sent["method"].asString(), "POST");
    EXPECT_EQ(sent["query"].asString(), c.sentQuery);
    EXPECT_EQ(sent["bodySize"].asUInt64(), c.body.size());
    EXPECT_EQ(sent["headers"]["Content-Length"].asString(), std::to_string(c.body.size()));
    const char* order[] = {"X-Api-Key", "X-Request-Id", "Content-Type",
                           "Accept",    "X-Session-Id", "User-Agent"};
    // Guards the indexing of order in the loop below.
    ASSERT_EQ(defaults.size(), 6u);
    for (size_t i = 0; i < defaults.size(); ++i) {
      EXPECT_EQ(defaults[i].first, order[i]);
      EXPECT_EQ(sent["headers"][defaults[i].first].asString(), defaults[i].second) << order[i];
    }
    EXPECT_TRUE(std::regex_match(sent["headers"]["X-Request-Id"].asString(),
                                 std::regex("Req-Id-[0-9a-f-]{36}")));
  }
}

// An answer body past the HTTP layer's 64 MiB cap is no answer: the request fails and keeps
// none of it; one just inside the cap arrives whole.
TEST_F(HttpRequestTest, BodiesPastTheCapAreRefused) {
  // 64u << 20 is 67108864 bytes. The refused file has just one byte more and the accepted one
  // exactly that many, so the cap itself still counts as allowed.
  const std::string big = work_ + "/big.bin", fits = work_ + "/fits.bin";
  // Each stream is closed at the end of its round, before the service is asked to serve the file.
  for (const auto& file : {std::make_pair(big, (64u << 20) + 1), std::make_pair(fits, 64u << 20)}) {
    std::ofstream out(file.first, std::ios::binary);
    out << std::string(file.second, 'b');
    ASSERT_TRUE(out.good());
  }
  Start(service_, "service",
        R"({"routes": [{"path": "/big", "bodyFile": ")" + big +
            R"("}, {"path": "/fits", "bodyFile": ")" + fits + R"("}]})");
  auto over = tolv::HttpRestConnectorForGet(Url("/big"), {}, {}, "", 0);
  tolv::HttpRestResponseData refused;
  // The limit is raised from the default 10 to 60 so that the size and not the transfer time
  // decides the result.
  EXPECT_EQ(Send(*over, refused, 60), HttpRequestStatus::OtherError);
  EXPECT_TRUE(refused.body.empty());
  auto within = tolv::HttpRestConnectorForGet(Url("/fits"), {}, {}, "", 0);
  tolv::HttpRestResponseData whole;
  EXPECT_EQ(Send(*within, whole, 60), HttpRequestStatus::Success);
  EXPECT_EQ(whole.body.size(), 64u << 20);
}

// Redirects depend on their target. One to another host is not followed and ends as a plain 302
// with OtherError; one on the same host is followed and reports the target's 200. A loop ends as
// NetworkError and still shows code 302.
TEST_F(HttpRequestTest, AnswerCodesAndTlsFailures) {
  struct Row {
    const char* path;
    const char* route;  // the reply fields of the route
    int16_t code;
    HttpRequestStatus status;
  } rows[] = {
      {"/200", R"("body": "ok")", 200, HttpRequestStatus::Success},
      {"/204", R"("status": 204)", 204, HttpRequestStatus::Success},
      {"/302", R"("redirect": "https://127.0.0.2:9/elsewhere")", 302,
       HttpRequestStatus::OtherError},
      {"/302same", R"("redirect": "/200")", 200, HttpRequestStatus::Success},
      {"/loop", R"("redirect": "/loop")", 302, HttpRequestStatus::NetworkError},
      {"/400", R"("status": 400)", 400, HttpRequestStatus::ClientError},
      {"/401", R"("status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"x\""})", 401,
       HttpRequestStatus::Unauthorized},
      {"/404", R"("status": 404)", 404, HttpRequestStatus::NotFound},
      {"/407", R"("status": 407)", 407, HttpRequestStatus::ProxyError},
      {"/408", R"("status": 408)", 408, HttpRequestStatus::TimedOut},
      {"/410", R"("status": 410)", 410, HttpRequestStatus::NetworkError},
      {"/422", R"("status": 422)", 422, HttpRequestStatus::ClientError},
      {"/429", R"("status": 429)", 429, HttpRequestStatus::TooManyRequests},
      {"/451", R"("status": 451)", 451, HttpRequestStatus::ClientError},
      {"/500", R"("status": 500)", 500, HttpRequestStatus::ServerError},
      {"/503", R"("status": 503)", 503, HttpRequestStatus::ServerError},
      {"/506", R"("status": 506)", 506, HttpRequestStatus::ServerError},
  };
  std::string script = R"({"routes": [)";
  for (const Row& row : rows) {
    // Puts a comma between routes. In the first round the script still ends in '[', so none is
    // written; after that it ends in the '}' of the previous route.
    if (script.back() == '}') script += ",";
    script += std::string(R"({"path": ")") + row.path + "\", " + row.route + "}";
  }
  script += "]}";
  Start(service_, "service", script);

  for (const Row& row : rows) {
    auto request = tolv::HttpRestConnectorForGet(Url(row.path), {}, {}, "", 1);
    tolv::HttpRestResponseData response;
    // The returned status and the one stored in the response must agree; the shutdown and cancel
    // tests show the cases where they part.
    EXPECT_EQ(Send(*request, response), row.status) << row.path;
    EXPECT_EQ(response.status, row.status) << row.path;
    EXPECT_EQ(response.httpCode, row.code) << row.path;
  }
  // The followed redirect ends with the body of its target, copied into the second body.
  auto request = tolv::HttpRestConnectorForGet(Url("/302same"), {}, {}, "", 1);
  tolv::HttpRestResponseData response;
  Send(*request, response);
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(response.secondBody, "ok");

  // Certificates nobody here trusts, or made out for another host, never give an answer.
  for (const char* certificate : {"foreign", "wrongHost", "expired"}) {
    // A service presents one certificate, so each bad one gets its own. The certificate name also
    // names the record file, which keeps the counts apart.
    velmora_test::ServiceProcess other;
    Start(other, certificate, R"({"routes": [{"path": "/200", "body": "ok"}]})", certificate);
    auto tls = tolv::HttpRestConnectorForGet(
        "https://127.0.0.1:" + std::to_string(other.port()) + "/200", {}, {}, "", 0);
    tolv::HttpRestResponseData failed;
    EXPECT_EQ(Send(*tls, failed), HttpRequestStatus::OtherError) << certificate;
    // Code -1 says that no HTTP answer came in, and the empty record that the request itself was
    // never sent: the handshake failed first.
    EXPECT_EQ(failed.httpCode, -1) << certificate;
    EXPECT_TRUE(Records(certificate).empty()) << certificate;
  }

  // Plain http is refused before anything is sent.
  auto plain = tolv::HttpRestConnectorForGet(
      "http://127.0.0.1:" + std::to_string(service_.port()) + "/200", {}, {}, "", 0);
  tolv::HttpRestResponseData refused;
  // CreateFailed differs from the OtherError of a failed handshake: the request is turned down for
  // its scheme, before any connection is tried.
  EXPECT_EQ(Send(*plain, refused), HttpRequestStatus::CreateFailed);
}

// A dropped connection and a 413 end as NetworkError and are tried again; a 503 is a ServerError
// and is final at once. The waits are 2, then 4, then 5 seconds for each further one, so five
// retries wait 2, 4, 5, 5, 5.
TEST_F(HttpRequestTest, RetriesAndBackoff) {
  struct Case {
    const char* route;
    uint32_t retries;
    HttpRequestStatus status;
    // Counted at the service, first attempt included: with failures throughout, this is the
    // retries plus one.
    size_t attempts;
    std::vector<int> waits;
    const char* body;
  } cases[] = {
      {R"("drop": "beforeReply")", 2, HttpRequestStatus::NetworkError, 3, {2, 4}, ""},
      {R"("replies": [{"drop": "beforeReply"}, {"drop": "beforeReply"}, {"body": "third"}])",
       2,
       HttpRequestStatus::Success,
       3,
       {2, 4},
       "third"},
      {R"("status": 503)", 2, HttpRequestStatus::ServerError, 1, {}, ""},
      {R"("status": 413)", 1, HttpRequestStatus::NetworkError, 2, {2}, ""},
      {R"("drop": "beforeReply")", 5, HttpRequestStatus::NetworkError, 6, {2, 4, 5, 5, 5}, ""},
      {R"("drop": "beforeReply")", 0, HttpRequestStatus::NetworkError, 1, {}, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A new service and record name per case make the scripted list of replies and the count of
    // attempts start from the beginning.
    const std::string name = "retry" + std::to_string(index++);
    velmora_test::ServiceProcess service;
    Start(service, name, std::string(R"({"routes": [{"path": "/r", )") + c.route + "}]}");
    // The sleeper is shared by all cases, so the waits of the previous one have to go.
    sleeper_->waits.clear();
    auto request = tolv::HttpRestConnectorForGet(
        "https://127.0.0.1:" + std::to_string(service.port()) + "/r", {}, {}, "", 0);
    tolv::HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response, 10, c.retries), c.status) << c.route;
    // A request is recorded even when the connection is dropped before the reply, so failed
    // attempts count too.
    EXPECT_EQ(Records(name).size(), c.attempts) << c.route;
    EXPECT_EQ(sleeper_->waits, c.waits) << c.route;
    EXPECT_EQ(response.body, c.body) << c.route;
  }
}

// Covers two ways to run out of time: a service that stalls, and a transport that does not return
// until it is told to stop.
TEST_F(HttpRequestTest, TimeOuts) {
  Start(service_, "service", kNeverAnswers);
  auto request = tolv::HttpRestConnectorForGet(Url("/stall"), {}, {}, "", 0);
  tolv::HttpRestResponseData response;
  EXPECT_EQ(Send(*request, response, 1), HttpRequestStatus::TimedOut);
  EXPECT_EQ(response.httpCode, -1);

  // A transport that never reports back: the caller's own wait ends it as a time-out.
  tolv::HttpRequestMac silent("Silent");
  silent.GetRequestData().SetMethod(tolv::HttpMethod::Get).SetUrl(Url("/stall"));
  std::atomic<bool> sawCancel{false};
  // Stands in for the transport and returns only once the cancel token is set, or after 60
  // seconds. This shows that the caller's time-out also tells the running exchange to stop.
  silent.SetExchangeRunner([&](const quenta::HTTPExchangeRequest&, const quenta::HTTPTransport&,
                               const quenta::HTTPCancelToken& token,
                               quenta::HTTPExchangeResult* result) {
    *result = quenta::HTTPExchangeResult();
    sawCancel = velmora_test::WaitUntil([&] { return token.IsSet(); }, 60000);
    // The runner reports Cancelled, yet the caller must still see TimedOut: the reason why the
    // caller gave up takes precedence.
    result->outcome = quenta::HTTPExchangeOutcome::Cancelled;
  });
  tolv::HttpRestResponseData silentResponse;
  EXPECT_EQ(Send(silent, silentResponse, 1), HttpRequestStatus::TimedOut);
  // Relies on the runner having finished when Send returns, which its references to local
  // variables need as well.
  EXPECT_TRUE(sawCancel);
}

TEST_F(HttpRequestTest, CancelBeforeTheStartSendsNothing) {
  Start(service_, "service", R"({"routes": [{"path": "/ok", "body": "ok"}]})");
  auto request = tolv::HttpRestConnectorForGet(Url("/ok"), {}, {}, "", 0);
  // A cancel is remembered by the request, so a later send ends at once and the two allowed
  // retries are not used.
  request->Cancel();
  tolv::HttpRestResponseData response;
  EXPECT_EQ(Send(*request, response, 10, 2), HttpRequestStatus::Cancelled);
  // Just the return value says Cancelled; the response still reads OtherError and -1, as for a
  // request that never ran.
  EXPECT_EQ(response.status, HttpRequestStatus::OtherError);
  EXPECT_EQ(response.httpCode, -1);
  EXPECT_TRUE(Records().empty());
}

TEST_F(HttpRequestTest, ShutdownEndsExchangesAndBackoffsAndRefusesNewCalls) {
  Start(service_, "service",
        R"({"routes": [{"path": "/stall", "delayMs": 600000},
                       {"path": "/drop", "drop": "beforeReply"},
                       {"path": "/ok", "body": "ok"}]})");

  // During a stalled exchange.
  {
    auto request = tolv::HttpRestConnectorForGet(Url("/stall"), {}, {}, "", 0);
    tolv::HttpRestResponseData response;
    // Starts as Success, which no check in this block expects, so a status that was never assigned
    // would show up.
    HttpRequestStatus status = HttpRequestStatus::Success;
    // Send blocks, so it runs on a second thread. Its limit of 60 lies well above the ten seconds
    // allowed below for the request to arrive, so the time-out cannot get in before the cancel.
    std::thread caller([&] { status = Send(*request, response, 60, 2); });
    // The cancel has to meet an exchange in progress; once the service has recorded the request,
    // it does.
    EXPECT_TRUE(velmora_test::WaitUntil([&] { return Records().size() == 1; }, 10000));
    tolv::HttpRequest::CancelAllRequests();
    caller.join();
    EXPECT_EQ(status, HttpRequestStatus::Cancelled);
    // A cancelled exchange is not retried, although two retries were allowed.
    EXPECT_TRUE(sleeper_->waits.empty());
  }
  // The shutdown lasts until it is reset; without this the next request would be refused before
  // reaching its back-off.
  tolv::HttpRequest::ResetShutdownFlag();

  // During a back-off: the last attempt's status, and no further attempt.
  {
    // The record already holds the stalled request, so the count is taken as a difference.
    const size_t before = Records().size();
    sleeper_->blocking = true;
    auto request = tolv::HttpRestConnectorForGet(Url("/drop"), {}, {}, "", 0);
    tolv::HttpRestResponseData response;
    HttpRequestStatus status = HttpRequestStatus::Success;
    std::thread caller([&] { status = Send(*request, response, 10, 2); });
    // Waits until the sender is inside the back-off, so that the shutdown meets the wait and not
    // the attempt before it.
    EXPECT_TRUE(velmora_test::WaitUntil([&] { return sleeper_->waiting.load(); }, 10000));
    tolv::HttpRequest::CancelAllRequests();
    caller.join();
    EXPECT_EQ(status, HttpRequestStatus::NetworkError);
    EXPECT_TRUE(sleeper_->wokenByShutdown);
    // One wait of 2 seconds and one recorded attempt show that the second attempt never started.
    EXPECT_EQ(sleeper_->waits, std::vector<int>{2});
    EXPECT_EQ(Records().size(), before + 1);
  }

  // After shutdown: refused without traffic, the caller's record left alone.
  const size_t before = Records().size();
  auto refused = tolv::HttpRestConnectorForGet(Url("/ok"), {}, {}, "", 0);
  tolv::HttpRestResponseData kept;
  // A marker: a refused call must not even clear the caller's response.
  kept.body = "kept";
  EXPECT_EQ(Send(*refused, kept), HttpRequestStatus::Cancelled);
  EXPECT_EQ(kept.body, "kept");
  EXPECT_EQ(Records().size(), before);

  tolv::HttpRequest::ResetShutdownFlag();
  // The same request goes through once the flag is reset, so the refusal came from the shutdown
  // alone.
  auto again = tolv::HttpRestConnectorForGet(Url("/ok"), {}, {}, "", 0);
  tolv::HttpRestResponseData response;
  EXPECT_EQ(Send(*again, response), HttpRequestStatus::Success);
  EXPECT_EQ(response.body, "ok");
}

// The proxy's address comes from the settings and its credentials from the request. With a user
// name the proxy sees two requests, whether the password is right or wrong; without one it sees a
// single request and the call ends there.
TEST_F(HttpRequestTest, ProxyOfTheSettingsWithTheRequestsCredentials) {
  Start(service_, "service", R"({"routes": [{"path": "/secret", "body": "tunnelled"}]})");
  velmora_test::ServiceProcess proxy;
  Start(proxy, "proxy",
        R"({"proxy": {"user": "proxy-user", "password": "proxy-pass"}, "routes": []})", "");
  struct Case {
    bool useProxy;
    const char* user;
    const char* password;
    HttpRequestStatus status;
    size_t proxied;  // requests the proxy saw
  } cases[] = {
      {true, "proxy-user", "proxy-pass", HttpRequestStatus::Success, 2},
      {true, "", "", HttpRequestStatus::ProxyError, 1},
      {true, "proxy-user", "wrong", HttpRequestStatus::ProxyError, 2},
      {false, "proxy-user", "proxy-pass", HttpRequestStatus::Success, 0},
  };
  for (const Case& c : cases) {
    const size_t before = Records("proxy").size();
    // Starts from the current settings so that the trusted authority from SetUp is kept, and
    // replaces the proxy alone.
    platform::Settings settings = platform::GetSettings();
    // Cleared in each round, or the last case would still go through the proxy of the one before.
    settings.proxy = platform::ProxySettings();
    if (c.useProxy) settings.proxy = {"127.0.0.1", proxy.port(), "http"};
    platform::InstallSettings(settings);
    auto request = tolv::HttpRestConnectorForGet(Url("/secret"), {}, {}, "", 0);
    // An empty user name would be refused with 1, so that case leaves the credentials unset.
    if (*c.user != '\0') {
      EXPECT_EQ(request->SetProxyCredentials(c.user, c.password), 0);
    }
    tolv::HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), c.status) << c.user << " " << c.password;
    EXPECT_EQ(Records("proxy").size() - before, c.proxied) << c.user << " " << c.password;
    if (c.status == HttpRequestStatus::Success) {
      EXPECT_EQ(response.body, "tunnelled");
      // The credentials are meant for the proxy and must not travel on through the tunnel to the
      // service.
      EXPECT_FALSE(Records().back()["headers"].isMember("Proxy-Authorization"));
    }
  }
}

// URLs, statuses and sizes are logged; bodies, header values and token-carrying queries never.
TEST_F(HttpRequestTest, SecretsStayOutOfTheLog) {
  tolv::TolvLibFactory::GetInstance();
  tolv::TolvLibFactory::ResetLibrary();
  {
    // The lock covers the creation of the logger and is released at the closing brace, before the
    // request below starts to log.
    std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
    // The second name becomes part of the file name read further down, TOLVClient_HttpSecrets.log.
    ASSERT_NE(tolv::TolvLibFactory::GetLogger("Test", "HttpSecrets", ""), nullptr);
  }
  // Each secret has its own text, so a failure names the way it got out: header, URL, added query,
  // request body or answer.
  Start(service_, "service",
        R"({"routes": [{"path": "/token", "body": "{\"access_token\": \"answer-secret\"}"}]})");
  auto request = tolv::HttpRestConnectorForPost(
      Url("/token?state=url-secret"),
      {{"Authorization", "Bearer bearer-secret"}, {"X-Api-Key", "key-secret"}},
      {{"device_token", "query-secret"}}, "password=body-secret");
  tolv::HttpRestResponseData response;
  EXPECT_EQ(Send(*request, response), HttpRequestStatus::Success);
  // The added parameter is joined to the URL's own query with '&'. It also proves that both query
  // secrets were really sent, without which their absence from the log would mean little.
  EXPECT_EQ(Records().back()["query"].asString(), "state=url-secret&device_token=query-secret");

  const std::string log =
      library_log_test::Read(library_log_test::LogFolder() + "/TOLVClient_HttpSecrets.log");
  // The two lines must be there, or an empty log would pass the search for secrets.
  EXPECT_NE(log.find("Calling endpoint " + Url("/token")), std::string::npos) << log;
  EXPECT_NE(log.find("Received Response with status 200"), std::string::npos) << log;
  for (const char* secret : {"bearer-secret", "key-secret", "url-secret", "query-secret",
                             "body-secret", "answer-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  library_log_test::RemoveStartingWith("TOLVClient_HttpSecrets");
}

}  // namespace
