// The facade over real components: the owner-only store, the helper-tool stand-in and the
// identity stand-in over HTTPS on 127.0.0.1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "KavixFixture.h"
#include "PrincipalFixture.h"
#include "foundation/CurlTransport.h"
#include "foundation/HTTPExchange.h"
#include "signin/base/TolvAppLib.h"
#include "signin/base/TolvCommonLib.h"
#include "tests/support/WaitUntil.h"

namespace library_operations_test {
namespace {

using zorvo::tolv::TolvAppLib;
using zorvo::tolv::TolvStatusCode;
using zorvo::tolv::WorkflowResult;
namespace tolv = zorvo::tolv::internal;

const char kIntercept[] = "https://127.0.0.1:4443";
const char kTokenPath[] = "/kavix/token/v1";

// Comparing whole error codes checks the category as well as the number, so a result carrying 0 or
// 218 from some other category would not pass.
std::error_code Code(int value) {
  return zorvo::tolv::make_error_code(static_cast<TolvStatusCode>(value));
}

// A scripted answer on an identity path.
std::string Route(const std::string& path, const std::string& reply) {
  // The reply is pasted in as raw JSON members without escaping, so the caller supplies valid
  // text. Route("/a", "\"status\": 400") gives {"path": "/a", "status": 400}.
  return R"({"path": ")" + path + "\", " + reply + "}";
}

// Only the address varies between calls. The other four fields stay fixed, so a difference in
// status between two results comes from the address or from the state of the library.
WorkflowResult Ended(const std::string& address) {
  return WorkflowResult("device_token_added", "instance-1", "1", "EMBEDDED_BROWSER_WORKFLOW",
                        address);
}

// The getters return references to one empty member, so what they return is valid only while the
// entity lives.
class FixedEntity : public tolv::IUserPrincipalEntity {
 public:
  const std::string& GetUserId() const override { return empty_; }
  const std::string& GetIdentifierForKavixInteraction() const override { return empty_; }
  const std::string& GetDeviceToken() const override { return empty_; }

 private:
  std::string empty_;
};

// A principal manager that holds a principal without a device token, or throws from every call.
class FakeManager : public tolv::IUserPrincipalMgr {
 public:
  explicit FakeManager(bool throws) : throws_(throws) {}
  std::unique_ptr<tolv::IUserPrincipalEntity> GetPrincipal(int32_t& status) override {
    // The throw comes before status is written, so a caller that catches it still has whatever
    // value it put there itself.
    if (throws_) throw std::runtime_error("principal store broke");
    status = 0;
    return std::unique_ptr<tolv::IUserPrincipalEntity>(new FixedEntity());
  }
  uint8_t SavePrincipal(const std::string&, const std::string&) override {
    if (throws_) throw std::runtime_error("principal store broke");
    return 0;
  }

 private:
  bool throws_;
};

// The choice of manager is made on each creation and not once at construction. A test can
// therefore set fake after SetUp has configured the library, and managers created from then on are
// the fake ones.
class OperationsBuilders : public principal_test::CountingBuilders {
 public:
  OperationsBuilders() : CountingBuilders(true) {}
  std::unique_ptr<tolv::IUserPrincipalMgr> CreateUserPrincipalManager() override {
    if (fake) return std::unique_ptr<tolv::IUserPrincipalMgr>(new FakeManager(*fake));
    return CountingBuilders::CreateUserPrincipalManager();
  }
  // Three states are needed, hence a pointer to bool: null builds the ordinary manager, false
  // builds one whose principal has no device token, true builds one that throws.
  std::unique_ptr<bool> fake;  // set: a fake manager, throwing when true
};

class LibraryOperationsTest : public principal_test::PrincipalFixture {
 protected:
  void SetUp() override {
    // The builders go in before the base SetUp runs, so that it already finds these and not a set
    // of its own.
    builders_ = operations_;
    PrincipalFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function. Without this
    // check the rest would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = velmora_test::TempRoot() + "/operations-" + velmora_test::CurrentTestName();
    mkdir(work_.c_str(), 0700);
    const auto& identity = velmora_test::TlsPki().Get("server");
    std::string error;
    // The service has to be running before the settings below are changed, because Host() is built
    // from its port. Its request records go to service.jsonl, which RequestCount() reads back.
    ASSERT_TRUE(service_.Start(VELMORA_SERVICES_PATH,
                               {"--record", work_ + "/service.jsonl", "--exit-on-stdin-eof",
                                "--signin-intercept", kIntercept, "--cert", identity.certPath,
                                "--key", identity.keyPath},
                               &error))
        << error;
    settings_.Change([&](platform::Settings& s) {
      s.caFile = velmora_test::TlsPki().Get("ca").certPath;
      s.allowLoopbackHttp = false;
      s.services["identity"] = Host();
      s.services["signinIntercept"] = kIntercept;
    });
    // The sleeper and the shutdown flag are set through static calls, so their state outlives a
    // single test. Both are put in a known state before the library makes a request.
    tolv::HttpRequest::SetBackoffSleeper(std::make_shared<kavix_test::NoWaitSleeper>());
    tolv::HttpRequest::ResetShutdownFlag();
    ASSERT_NO_FATAL_FAILURE(Configure());
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a SetUp that skipped or failed too, so this step depends on
    // how far the set-up got.
    if (user_) TolvAppLib::Init();
    tolv::HttpRequest::SetBackoffSleeper(nullptr);
    PrincipalFixture::TearDown();
  }

  // A library started afresh, the way the controller does it, with its own log file.
  void Configure() {
    // Old logs are removed after Init and before SetConfig, so LibraryLog() shows what was written
    // since this start and not lines of an earlier test.
    TolvAppLib::Init();
    library_log_test::RemoveStartingWith("TOLVClient_VelmoraInstaller1");
    zorvo::tolv::TolvAppLibConfig config;
    config.appId = "VelmoraInstaller1";
    config.appVersion = "2.1";
    config.clientId = "client-7";
    config.clientSecret = kClientSecret;
    config.scope = "openid,profile";
    config.environment = 5;
    // A failed ASSERT returns from Configure alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_EQ(TolvAppLib::GetInstance()->SetConfig(config).status, Code(0));
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(service_.port()); }
  // The count covers all requests recorded since the service started, set-up calls included, so a
  // test compares it before and after a step instead of expecting a fixed number.
  size_t RequestCount() { return velmora_test::ReadJsonLines(work_ + "/service.jsonl").size(); }

  void Script(const std::string& routes) {
    auto request = tolv::HttpRestConnectorForPost(Host() + "/__control/script", {}, {},
                                                  R"({"routes": [)" + routes + "]}");
    tolv::HttpRestResponseData response;
    tolv::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }

  // Where the sign-in page's authorize step sends the browser: its Location, not followed.
  std::string Authorize(const std::string& extraQuery = "") {
    quenta::HTTPExchangeRequest request;
    // The extra query is appended as it stands, so it must start with an ampersand, as "&deny=1"
    // does. The device_id is the identifier the factory hands out.
    request.url = Host() + "/kavix/authorize/v1?client_id=client-7&device_id=" +
                  tolv::TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(true) +
                  extraQuery;
    request.method = "GET";
    request.timeoutMs = 10000;
    quenta::HTTPTransport transport;
    // This exchange is run directly and not through the library's connector, so the test CA is
    // given to the transport here.
    transport.caFile = velmora_test::TlsPki().Get("ca").certPath;
    quenta::HTTPCancelToken cancel;
    quenta::HTTPExchangeResult result;
    quenta::RunHTTPExchange(request, transport, cancel, &result);
    // ASSERT macros need a function returning void, so a wrong status is only recorded here. The
    // caller then gets the Location if there is one and an empty string otherwise.
    EXPECT_EQ(result.status, 302) << result.errorText;
    // HTTP header names ignore case, and the two usual spellings are both accepted.
    for (const auto& header : result.headers)
      if (header.first == "Location" || header.first == "location") return header.second;
    return "";
  }

  std::string LibraryLog() {
    // The file name is the prefix, the application id and the version run together: "TOLVClient_"
    // + "VelmoraInstaller1" + "2.1" + ".log". Changing appId or appVersion in Configure() means
    // changing it here.
    return library_log_test::Read(library_log_test::LogFolder() +
                                  "/TOLVClient_VelmoraInstaller12.1.log");
  }

  // Runs the sign-in from the authorize step to the stored principal and returns the device token
  // from the address, for the caller to compare with what the library kept.
  std::string SignInWithTheStandIn() {
    const std::string address = Authorize();
    // Searching backwards from position 0 makes this a prefix test. It also establishes that the
    // first equals sign in the address is the one right after device_token.
    EXPECT_EQ(address.rfind(std::string(kIntercept) + "?device_token=", 0), 0u) << address;
    EXPECT_EQ(TolvAppLib::GetInstance()->ProcessAuthorizationResult(Ended(address)).status,
              Code(0));
    // The token is all that follows the first equals sign. Had the check above failed for want of
    // one, npos + 1 would wrap to 0 and the whole address would be returned.
    return address.substr(address.find('=') + 1);
  }

  // The value is distinctive because the end-to-end test searches files for it as plain text.
  static constexpr const char* kClientSecret = "e2e-client-secret-5Yq";
  // SetUp assigns the same object to builders_. This pointer keeps the derived type, so that a
  // test can reach fake.
  std::shared_ptr<OperationsBuilders> operations_ = std::make_shared<OperationsBuilders>();
  std::string work_;
  velmora_test::ServiceProcess service_;
};

// Only an address on the redirect URL's own origin with a device token by its exact name is
// stored; everything else is a parsing error that stores nothing.
TEST_F(LibraryOperationsTest, AuthorizationResultTable) {
  const std::string token = principal_test::DeviceToken("user-1");
  struct Row {
    std::string redirect;
    std::string address;
    int status;
  };
  const std::string intercept = kIntercept;
  const Row rows[] = {
      {intercept, intercept + "?device_token=" + token, 0},
      {intercept, intercept + "/?state=1&device_token=" + token, 0},
      {intercept, intercept + "?error=access_denied", 236},
      {intercept, "https://evil.example/?r=" + intercept + "&device_token=" + token, 236},
      {intercept, "https://evil.example/" + intercept + "?device_token=" + token, 236},
      {intercept, "https://127.0.0.1:4444?device_token=" + token, 236},
      {intercept, "https://localhost:4443/?device_token=" + token, 236},
      {intercept, "http://127.0.0.1:4443?device_token=" + token, 236},
      {intercept, intercept + "?x_device_token=" + token, 236},
      {intercept, "not an address", 236},
      {"", intercept + "?device_token=" + token, 236},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.redirect + " <- " + row.address);
    // The setting changes before Configure(), so the library for this row is started under the
    // row's own redirect URL.
    settings_.Change([&](platform::Settings& s) { s.services["signinIntercept"] = row.redirect; });
    ASSERT_NO_FATAL_FAILURE(Configure());
    auto lib = TolvAppLib::GetInstance();
    auto result = lib->ProcessAuthorizationResult(Ended(row.address));
    EXPECT_EQ(result.status, Code(row.status));
    ASSERT_NE(result.result, nullptr);
    EXPECT_EQ(result.result->text, "");
    auto principal = lib->GetPrincipal();
    if (row.status == 0) {
      ASSERT_EQ(principal.status, Code(0));
      EXPECT_EQ(principal.result->deviceToken, token);
      // The stored principal is removed again. Left in place, it would make the 218 expected by
      // the refused rows fail, or hide that a refused address stored something.
      lib->HandleTokenInvalidation();
    } else {
      EXPECT_EQ(principal.status, Code(218));
    }
  }
}

// A device token the service calls invalid ends the stored sign-in and its cached tokens.
TEST_F(LibraryOperationsTest, RejectedDeviceTokenEndsTheSignIn) {
  for (const char* error : {"ride_ZorvoID_acct_password_update", "access_denied"}) {
    SCOPED_TRACE(error);
    // The second round would otherwise sign in against the refusal scripted by the first and fail
    // before reaching the part under test.
    ASSERT_NO_FATAL_FAILURE(Script(""));
    const std::string deviceToken = SignInWithTheStandIn();
    auto lib = TolvAppLib::GetInstance();
    ASSERT_EQ(lib->KavixAccessToken(false, false).status, Code(0));
    // The cache is shown to be filled first; without that, finding it empty later would prove
    // nothing.
    ASSERT_EQ(lib->KavixCachedAccessToken().first, Code(0));
    // The body is a JSON string that itself holds JSON, hence the escaped quotes. For
    // access_denied the service answers 400 with {"error": "access_denied"}.
    ASSERT_NO_FATAL_FAILURE(Script(Route(
        kTokenPath, std::string(R"("status": 400, "body": "{\"error\": \")") + error + R"(\"}")")));
    // The forced refresh makes the library ask the service. An unforced call could be answered
    // from the token cached above and never meet the refusal.
    auto ended = lib->KavixAccessToken(true, false);
    EXPECT_EQ(ended.status, Code(220));
    ASSERT_NE(ended.result, nullptr);
    EXPECT_EQ(ended.result->response, "");
    EXPECT_EQ(lib->GetPrincipal().status, Code(218));
    std::string cached;
    auto connector = tolv::TolvLibFactory::GetInstance()->CreateKavixConnector("", "", "");
    ASSERT_NE(connector, nullptr);
    // The connector is asked by device token because the principal is gone, so the facade's answer
    // alone would not show whether the cached token went too. Non-zero means no token was found.
    EXPECT_NE(connector->HasCachedAccessToken(deviceToken, cached), 0);
    // The refusal itself gave 220. Later calls give 218, because there is no principal left to ask
    // for.
    EXPECT_EQ(lib->KavixAccessToken(false, false).status, Code(218));
  }
}

// A device token the service refuses while the sign-in stores it ends that sign-in: the call
// answers the refusal, and no principal is left behind to pass for a signed-in user.
TEST_F(LibraryOperationsTest, DeviceTokenRefusedWhileStoredFailsTheSignIn) {
  for (const char* error : {"access_denied", "ride_ZorvoID_acct_password_update"}) {
    SCOPED_TRACE(error);
    ASSERT_NO_FATAL_FAILURE(Script(Route(
        kTokenPath, std::string(R"("status": 400, "body": "{\"error\": \")") + error + R"(\"}")")));
    // Only the token path is scripted, so the authorize step still hands out a device token.
    // SignInWithTheStandIn() cannot serve here, since it expects the store step to succeed.
    const std::string address = Authorize();
    ASSERT_EQ(address.rfind(std::string(kIntercept) + "?device_token=", 0), 0u) << address;
    auto lib = TolvAppLib::GetInstance();
    auto signIn = lib->ProcessAuthorizationResult(Ended(address));
    EXPECT_EQ(signIn.status, Code(220));
    ASSERT_NE(signIn.result, nullptr);
    EXPECT_EQ(lib->GetPrincipal().status, Code(218));
    EXPECT_EQ(lib->KavixAccessToken(false, false).status, Code(218));
  }
}

// Token answers nested past any reader's limit are answers that cannot be read: the sign-in
// stores the principal and succeeds, and the token request fails with its status.
TEST_F(LibraryOperationsTest, UnreadableTokenAnswersLeaveACompleteSignIn) {
  // An opening bracket needs no escaping in a JSON string, so the body arrives as exactly 5000
  // unclosed arrays.
  const std::string deep(5000, '[');
  // Both a successful answer and an error answer have their body read, so the nesting is tried
  // under each kind of status.
  for (const char* status : {"200", "400", "401"}) {
    SCOPED_TRACE(status);
    ASSERT_NO_FATAL_FAILURE(Script(Route(
        kTokenPath, std::string(R"("status": )") + status + R"(, "body": ")" + deep + "\"")));
    const std::string deviceToken = SignInWithTheStandIn();
    auto lib = TolvAppLib::GetInstance();
    auto principal = lib->GetPrincipal();
    ASSERT_EQ(principal.status, Code(0));
    EXPECT_EQ(principal.result->deviceToken, deviceToken);
    // The test fixes only that the request does not succeed, not which failure status it gives.
    EXPECT_NE(lib->KavixAccessToken(true, false).status, Code(0));
    // Ends this round's sign-in, so that the principal read in the next round is the one that
    // round stored.
    lib->HandleTokenInvalidation();
  }
  // Refused as unreadable, never thrown past a reader.
  EXPECT_EQ(LibraryLog().find("Exception thrown"), std::string::npos);
}

// Having a principal but no device token is not an error here: the call ends with status 0, an
// empty response and no request, even when a refresh is forced.
TEST_F(LibraryOperationsTest, PrincipalWithoutDeviceTokenAsksNothing) {
  operations_->fake.reset(new bool(false));
  // Set-up may already have caused requests, so the count is taken just before the calls under
  // test.
  const size_t before = RequestCount();
  auto lib = TolvAppLib::GetInstance();
  auto token = lib->KavixAccessToken(true, false);
  EXPECT_EQ(token.status, Code(0));
  ASSERT_NE(token.result, nullptr);
  EXPECT_EQ(token.result->response, "");
  auto principal = lib->GetPrincipal();
  EXPECT_EQ(principal.status, Code(0));
  ASSERT_NE(principal.result, nullptr);
  // The three fields are joined because the result is empty only if each of them is.
  EXPECT_EQ(principal.result->deviceToken + principal.result->deviceId + principal.result->userId,
            "");
  EXPECT_EQ(RequestCount(), before);
}

// A component that throws ends the operation with a status, on the caller's thread.
TEST_F(LibraryOperationsTest, ThrowingComponentGivesRuntimeError) {
  operations_->fake.reset(new bool(true));
  auto lib = TolvAppLib::GetInstance();
  auto token = lib->KavixAccessToken(false, false);
  EXPECT_EQ(token.status, Code(502));
  ASSERT_NE(token.result, nullptr);
  EXPECT_EQ(token.result->response, "");
  // This call returns a pair and has no result object, so the failure shows as 502 with an empty
  // token.
  EXPECT_EQ(lib->KavixCachedAccessToken(), std::make_pair(Code(502), std::string()));
  auto principal = lib->GetPrincipal();
  EXPECT_EQ(principal.status, Code(502));
  ASSERT_NE(principal.result, nullptr);
  EXPECT_EQ(principal.result->deviceToken, "");
  // The token is well formed and the address is on the right origin, so the call gets past the
  // address check and reaches the throwing manager. The failure is then 501, not the 236 of a bad
  // address.
  const std::string token2 = principal_test::DeviceToken("user-1");
  EXPECT_EQ(lib->ProcessAuthorizationResult(Ended(std::string(kIntercept) + "?device_token=" +
                                                  token2))
                .status,
            Code(501));
  // Invalidation reports true even though the manager throws, so a caller does not learn of the
  // failure from its return value.
  EXPECT_TRUE(lib->HandleTokenInvalidation());
  EXPECT_NE(
      LibraryLog().find("Exception thrown in KavixAccessTokenInternal, principal store broke"),
      std::string::npos);
}

// Failures differ in shape: these calls leave the result null, while KavixAccessToken returns an
// empty result object beside its error status. Callers must check before they read the result.
TEST_F(LibraryOperationsTest, ContinueTokenAndProxyCredentialFailures) {
  auto lib = TolvAppLib::GetInstance();
  EXPECT_EQ(lib->KavixContinueToken("", "other", "", "", "", false).result, nullptr);
  EXPECT_EQ(lib->KavixContinueToken("at", "", "", "", "", false).status, Code(5));
  auto none = lib->GetProxyCredentials();
  EXPECT_EQ(none.status, Code(242));
  EXPECT_EQ(none.result, nullptr);
}

// Appends to what the list already holds, so several folders can be gathered into one. A folder
// that cannot be opened adds nothing, which matters because the helper tool may remove its folders
// during the walk.
void ReadTree(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info;
    // Links are examined and not followed, so a link to a parent folder cannot cause endless
    // recursion. An entry that vanished since it was listed is passed over.
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ReadTree(path, out);
    } else if (S_ISREG(info.st_mode)) {
      out.emplace_back(path, velmora_test::ReadFile(path));
    }
  }
  closedir(dir);
}

// The controller's whole road through the facade, then no secret left in any file.
TEST_F(LibraryOperationsTest, EndToEndThroughTheFacade) {
  auto lib = TolvAppLib::GetInstance();
  // The refused sign-in comes first, so the successful one after it also shows that a refusal does
  // not block the next attempt.
  EXPECT_EQ(lib->ProcessAuthorizationResult(Ended(Authorize("&deny=1"))).status, Code(236));
  const std::string deviceToken = SignInWithTheStandIn();
  auto principal = lib->GetPrincipal();
  ASSERT_EQ(principal.status, Code(0));
  EXPECT_EQ(principal.result->deviceToken, deviceToken);
  EXPECT_EQ(principal.result->userId, "VELMORA-USER-1@ZorvoID");

  auto token = lib->KavixAccessToken(false, false);
  ASSERT_EQ(token.status, Code(0));
  const Json::Value document = velmora_test::ParseJson(token.result->response);
  const std::string accessToken = document["access_token"].asString();
  const std::string refreshToken = document["refresh_token"].asString();
  ASSERT_FALSE(accessToken.empty());
  // An empty string is found at position 0 of any text, so an empty refresh token would make the
  // search at the end fail for each file.
  ASSERT_FALSE(refreshToken.empty());
  EXPECT_EQ(lib->KavixCachedAccessToken(), std::make_pair(Code(0), accessToken));

  auto jump = lib->KavixContinueToken(accessToken, "other-client", "", "", "", false);
  ASSERT_EQ(jump.status, Code(0));
  EXPECT_FALSE(velmora_test::ParseJson(jump.result->response)["jump"].asString().empty());

  const std::string proxyPassword = "proxy-pass-W7e";
  EXPECT_EQ(lib->SetProxyCredentials("proxy-user", proxyPassword, true), Code(0));
  auto proxy = lib->GetProxyCredentials();
  ASSERT_EQ(proxy.status, Code(0));
  EXPECT_EQ(proxy.result->user, "proxy-user");
  EXPECT_EQ(proxy.result->password, proxyPassword);

  // Every grant, the refresh grant of the forced refresh included, is refused.
  ASSERT_NO_FATAL_FAILURE(Script(Route(
      kTokenPath,
      R"("status": 400, "body": "{\"error\": \"ride_ZorvoID_acct_password_update\"}")")));
  auto ended = lib->KavixAccessToken(true, false);
  EXPECT_EQ(ended.status, Code(220));
  EXPECT_EQ(ended.result->response, "");
  EXPECT_EQ(lib->GetPrincipal().status, Code(218));
  // The cached-token call reports the ended sign-in as 503, where the others report it as 218.
  EXPECT_EQ(lib->KavixCachedAccessToken().first, Code(503));
  // The sign-out record comes from the helper tool at its own pace, so the test polls for it.
  // Waiting also lets the tool finish before the files are searched.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        for (const Json::Value& record : Records())
          if (record["mode"].asString() == "signout") return true;
        return false;
      },
      20000));
  EXPECT_EQ(lib->KavixAccessToken(false, false).status, Code(218));

  const std::string secrets[] = {deviceToken, refreshToken, kClientSecret, proxyPassword};
  // The helper tool's command files (in the real /tmp) go once the tool has taken them.
  auto commandFiles = [] {
    std::vector<std::pair<std::string, std::string>> files;
    DIR* dir = opendir("/tmp");
    // When /tmp cannot be opened the loop ends at once and the list stays empty.
    while (struct dirent* entry = dir ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name.rfind("tolvu-", 0) == 0) ReadTree("/tmp/" + name, files);
    }
    if (dir) closedir(dir);
    return files;
  };
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        // The files are gathered anew on each poll, since waiting for them to disappear is the
        // point.
        for (const auto& file : commandFiles())
          for (const std::string& secret : secrets)
            if (file.second.find(secret) != std::string::npos) return false;
        return true;
      },
      20000));
  // Taken once more after the wait, so that a secret still present is reported below with the name
  // of its file.
  std::vector<std::pair<std::string, std::string>> files = commandFiles();
  ReadTree(velmora_test::TempRoot(), files);
  // A library that logged nothing would make the search of its log pass for no reason.
  ASSERT_FALSE(LibraryLog().empty());
  for (const auto& file : files) {
    // The identity stand-in's request records are the server's side, not the library's.
    const std::string record = "/service.jsonl";
    // An ends-with test: for "/a/service.jsonl", 16 characters long, the last 14 are compared from
    // position 2. The length is checked first because the subtraction is unsigned and would wrap
    // for a shorter path.
    if (file.first.size() > record.size() &&
        file.first.compare(file.first.size() - record.size(), record.size(), record) == 0)
      continue;
    // The index is printed and not the value, so a failure does not copy the secret into the test
    // output.
    for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
      EXPECT_EQ(file.second.find(secrets[i]), std::string::npos)
          << file.first << " holds secret " << i;
  }
}

}  // namespace
}  // namespace library_operations_test
