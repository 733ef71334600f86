// The identity-service connector's other calls against the services stand-in over TLS:
// profile and its cache, continue token, revocation, the service's addresses, and the
// client-side throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KavixFixture.h"
#include "signin/base/HttpRequestData.h"
#include "signin/identity/AccessTokenCache.h"
#include "signin/identity/ProfileCache.h"
#include "signin/identity/RefreshTokenStore.h"
#include "signin/identity/ThrottleStateMap.h"

namespace {

using namespace kavix_test;

const char kProfilePath[] = "/kavix/profile/v1";
const char kAccessToken[] = "eyJhY2Nlc3M.eyJ0b2tlbg.c2ln";
// The quotes are escaped because this text is pasted into a JSON string, the "body" of a scripted
// route; the service then answers with plain JSON.
const char kProfile[] = R"({\"userId\": \"U1\"})";

using KavixCallsTest = KavixFixture;

TEST_F(KavixCallsTest, ProfileLifetimeFromCacheControl) {
  // The lifetime is max-age in milliseconds, so 60 gives 60000. Of two max-age values the later
  // wins, and no-cache beside one changes nothing. Without a readable number, even with no-store,
  // the profile is kept for the default 300000 ms.
  struct Row {
    const char* headers;
    int64_t lifetimeMillis;
  } rows[] = {
      {R"({"Cache-Control": "max-age=60"})", 60000},
      {R"({})", 300000},
      {R"({"Cache-Control": "no-cache, max-age=60"})", 60000},
      {R"({"Cache-Control": "max-age=10, max-age=20"})", 20000},
      {R"({"Cache-Control": "no-store"})", 300000},
      {R"({"Cache-Control": "max-age=abc"})", 300000},
      {R"({"Cache-Control": "max-age=0"})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers);
    // Each row needs an empty cache, or its first call would be answered by the profile the
    // previous row left.
    connector_->ClearCaches();
    ASSERT_NO_FATAL_FAILURE(Script(Route(
        kProfilePath, std::string(R"("headers": )") + row.headers + R"(, "body": ")" + kProfile +
                          "\"")));
    // Reading the records also uses them up, so the single record checked below belongs to the
    // next call.
    NewRecords();
    std::string profile;
    ASSERT_EQ(connector_->FetchProfile(kAccessToken, profile, false), Status::Success);
    EXPECT_EQ(ParseJson(profile)["userId"].asString(), "U1");
    const std::vector<Json::Value> sent = NewRecords();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(FormOf(sent[0]), (Fields{{"bearer_token", kAccessToken}}));
    EXPECT_FALSE(sent[0]["headers"].isMember("X-KAVIX-ClientId"));
    // With a lifetime of 0 there is no moment at which the cache may answer, and the step below
    // would move the clock by -1.
    if (row.lifetimeMillis > 0) {
      // Goes to the last millisecond in which the entry is valid, 59999 for a max-age of 60. One
      // more brings its age to exactly the lifetime, and that already counts as expired.
      tolv::KavixClock::AdvanceFakeTime(row.lifetimeMillis - 1);
      EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, false), Status::Success);
      EXPECT_TRUE(NewRecords().empty());
      tolv::KavixClock::AdvanceFakeTime(1);
    }
    EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, false), Status::Success);
    EXPECT_EQ(NewRecords().size(), 1u);
    // The call before has just stored a new profile, so only the force flag can explain this
    // request for rows with a lifetime.
    EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::Success);
    EXPECT_EQ(NewRecords().size(), 1u);  // forced
  }
}

TEST_F(KavixCallsTest, ProfileFailuresAndTheCachedProfile) {
  const std::string okRoute = Route(kProfilePath, std::string(R"("body": ")") + kProfile + "\"");
  // The steps form one sequence and can't be reordered: each relies on the cache entry that the
  // earlier ones left. The first fills it, 401 removes it, and the last two show the same replies
  // as before without it.
  struct Step {
    std::string reply;  // "" for the first-answer route
    bool forceRefresh;
    int32_t status;
    bool cachedProfile;  // the cached profile comes back
  } steps[] = {
      {"", false, Status::Success, true},
      // A time-out after its max-age: the stale profile.
      {R"("status": 408)", true, Status::Success, true},
      {R"("status": 500)", true, Status::Success, true},
      {R"("drop": "beforeReply")", true, Status::Success, true},
      {R"("status": 204)", true, Status::Success, true},
      {R"("status": 400, "body": "{\"error\": \"invalid_grant\"}")", true, Status::InvalidGrant,
       false},
      {R"("status": 429, "headers": {"Retry-After": "5"})", true, Status::ServerThrottled, false},
      // Unauthorised drops the entry; the next failure has nothing to fall back to.
      {R"("status": 401)", true, Status::Unauthorised, false},
      {R"("status": 408)", true, Status::RequestTimedOut, false},
      {R"("status": 204)", true, Status::Success, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reply);
    ASSERT_NO_FATAL_FAILURE(Script(step.reply.empty() ? okRoute
                                                      : Route(kProfilePath, step.reply)));
    // A recognisable start value shows that the connector clears or replaces the output in every
    // outcome, since no branch below accepts "untouched".
    std::string profile = "untouched";
    EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, step.forceRefresh), step.status);
    if (step.cachedProfile) {
      EXPECT_EQ(ParseJson(profile)["userId"].asString(), "U1");
    } else if (step.status == Status::ServerThrottled) {
      // For a throttled answer the output carries the wait from the Retry-After header as a JSON
      // number, not the cached profile, although an entry still exists at this point.
      EXPECT_EQ(ParseJson(profile)["Retry-After"].asUInt(), 5u);
    } else if (step.status == Status::InvalidGrant) {
      EXPECT_EQ(ParseJson(profile)["error"].asString(), "invalid_grant");
    } else {
      // Reached by 401 and by the two steps after it. The last one is a 204, which still reports
      // success, so a caller can get Success together with an empty profile.
      EXPECT_EQ(profile, "");
    }
    // One second more than the default lifetime of 300000 ms, so the entry is stale at each later
    // step and a fallback to it shows that its age doesn't matter there.
    tolv::KavixClock::AdvanceFakeTime(301000);
  }
  EXPECT_NE(LogText().find("FetchProfile : Got error, using cache entry"), std::string::npos);
}

TEST_F(KavixCallsTest, ContinueToken) {
  // Empty scope, redirect address and response type are left out of the form altogether instead of
  // being sent as empty fields.
  struct Row {
    std::string scope, redirectUri, responseType;
    Fields form;
  } rows[] = {
      {"", "", "", {{"bearer_token", kAccessToken}, {"target_client_id", "other-app"},
                    {"client_id", "client-7"}, {"locale", "en_US"}}},
      {"openid,x", "https://other.example/cb?a=1", "code",
       {{"bearer_token", kAccessToken}, {"target_client_id", "other-app"},
        {"client_id", "client-7"}, {"target_redirect_uri", "https://other.example/cb?a=1"},
        {"target_scope", "openid,x"}, {"target_response_type", "code"}, {"locale", "en_US"}}},
  };
  for (const Row& row : rows) {
    std::string text, jump;
    ASSERT_EQ(connector_->FetchContinueToken(kAccessToken, "other-app", row.scope,
                                             row.redirectUri, row.responseType, text),
              Status::Success);
    const std::vector<Json::Value> sent = NewRecords();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(FormOf(sent[0]), row.form);
    // The header names the application the token is meant for, while client_id in the form stays
    // the caller's own, client-7.
    EXPECT_EQ(sent[0]["headers"]["X-KAVIX-ClientId"].asString(), "other-app");
    ASSERT_EQ(connector_->ParseKAVIXFetchContinueTokenResponse(text, jump), Status::Success);
    EXPECT_EQ(jump.compare(0, 3, "eyJ"), 0) << jump;
  }
  // The locale of the application's runtime configuration goes along.
  std::unique_ptr<zorvo::tolv::TolvAppRuntimeConfig> runtime(new zorvo::tolv::TolvAppRuntimeConfig);
  runtime->appLocale = "de_DE";
  tolv::TolvLibFactory::GetInstance()->SetAppRuntimeConfig(std::move(runtime));
  std::string text;
  EXPECT_EQ(connector_->FetchContinueToken(kAccessToken, "other-app", "", "", "", text),
            Status::Success);
  // at(0) throws if nothing was sent, which fails the test cleanly, where [0] on an empty vector
  // would be undefined.
  EXPECT_EQ(FormField(NewRecords().at(0), "locale"), "de_DE");

  ASSERT_NO_FATAL_FAILURE(Script(Route("/kavix/jumptoken/v1", R"("status": 201, "body": "{}")")));
  // Only the exact success status counts: a 201 is a failure here even though it brings a
  // well-formed body.
  EXPECT_EQ(connector_->FetchContinueToken(kAccessToken, "other-app", "", "", "", text),
            Status::HttpFailure);
  std::string jump;
  // A token that is not a string is a parse failure, whereas an empty text is refused as a bad
  // argument.
  EXPECT_EQ(connector_->ParseKAVIXFetchContinueTokenResponse("{\"jump\": 5}", jump),
            Status::ParseFailure);
  EXPECT_EQ(connector_->ParseKAVIXFetchContinueTokenResponse("", jump), Status::InvalidParameter);
}

TEST_F(KavixCallsTest, RevocationEmptiesEveryStoreOnlyOnSuccess) {
  const char deviceToken[] = "eyJkZXZpY2U.eyJ0b2tlbg.c2ln";
  struct Row {
    const char* reply;  // "" for the built-in answer
    int32_t status;
    bool storesEmpty;
  } rows[] = {
      {R"("status": 500)", Status::HttpFailure, false},
      {R"("status": 204)", Status::HttpFailure, false},
      {R"("status": 400)", Status::HttpFailure, false},
      {"", Status::Success, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    // Throttle state is kept only while throttling is on, so without this the size check at the
    // end of the loop would find an empty map in the failing rows too. Four rounds stay well below
    // the default threshold of 10.
    connector_->SetThrottlingEnabled(true);
    std::string text, profile;
    // The built-in answers come first so that the token and profile calls can fill the stores; the
    // failing route for the revocation is scripted only afterwards.
    ASSERT_NO_FATAL_FAILURE(Script(""));
    ASSERT_EQ(connector_->FetchAccessTokenFromDeviceToken(deviceToken, "device-1", text, false),
              Status::Success);
    ASSERT_EQ(connector_->FetchProfile(kAccessToken, profile, false), Status::Success);
    ASSERT_NO_FATAL_FAILURE(
        Script(*row.reply ? Route("/kavix/invalidate_token/v1", row.reply) : ""));
    NewRecords();
    // A 204 counts as HttpFailure for a revocation, although the profile call reports Success for
    // the same status.
    EXPECT_EQ(connector_->RevokeDeviceToken(deviceToken), row.status);
    const std::vector<Json::Value> sent = NewRecords();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(FormOf(sent[0]), (Fields{{"token_type", "device_token"},
                                       {"token", deviceToken},
                                       {"client_id", "client-7"},
                                       {"cascading", "all"}}));
    // After a failed revocation the device token may still be valid at the service, so all four
    // stores must keep their contents; after a success none may keep any.
    EXPECT_EQ(tolv::RefreshTokenStore::Empty(), row.storesEmpty);
    EXPECT_EQ(tolv::AccessTokenCache::Empty(), row.storesEmpty);
    EXPECT_EQ(tolv::ProfileCache::Empty(), row.storesEmpty);
    EXPECT_EQ(tolv::ThrottleStateMap::Size() == 0, row.storesEmpty);
  }
}

TEST_F(KavixCallsTest, AuthorizeAndLogoutAddresses) {
  EXPECT_EQ(connector_->GetAuthorizeUrl("abc"),
            Host() + "/kavix/authorize/v1?client_id=client-7&response_type=device&device_id=abc"
                     "&prompt=none");
  // The device id is escaped, & to %26 and = to %3d, so a value containing "&prompt=login" stays
  // inside device_id and can't add or override a parameter.
  EXPECT_EQ(connector_->GetAuthorizeUrl("a&prompt=login"),
            Host() + "/kavix/authorize/v1?client_id=client-7&response_type=device"
                     "&device_id=a%26prompt%3dlogin&prompt=none");
  std::string redirect;
  // The expected value is built with the library's own encoder, so this checks where the redirect
  // address goes and not how it is encoded.
  tolv::UrlEncode(tolv::TolvLibFactory::GetInstance()->GetConfig()->GetRedirectUrl().c_str(),
                  redirect);
  EXPECT_EQ(connector_->GetLogoutUrl(),
            Host() + "/kavix/logout/v1?client_id=client-7&redirect_uri=" + redirect +
                "&prompt=none");
  // Both addresses are put together locally, without asking the service.
  EXPECT_TRUE(NewRecords().empty());
}

TEST_F(KavixCallsTest, ThrottleBurstOnOneKey) {
  // Answers without a refresh token, so every call goes to the device grant.
  ASSERT_NO_FATAL_FAILURE(Script(Route(
      "/kavix/token/v1", R"("body": "{\"access_token\": \"a\", \"expires_in\": 60000}")")));
  const int kThreads = 32;
  // Holds the threads until all 32 have arrived, so that their requests really compete for the
  // same throttle entry.
  StartLine start(kThreads);
  std::atomic<int> refused{0}, succeeded{0};
  std::mutex otherLock;
  std::string others;  // any other answer, for the failure message
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Every thread has its own connector, so the exact split below holds only if the throttle
      // state is shared between connectors and updated atomically.
      std::unique_ptr<tolv::KAVIXConnector> connector = Connector();
      connector->SetThrottlingEnabled(true);
      start.ArriveAndWait();
      std::string text;
      const int32_t status =
          connector->FetchAccessTokenFromDeviceToken("device-token-1", "device-1", text, false);
      // The threads count with atomics and leave the assertions to the main thread; only the
      // shared string needs the lock.
      if (status == Status::TooManyClientRequests) ++refused;
      if (status == Status::Success) ++succeeded;
      if (status != Status::TooManyClientRequests && status != Status::Success) {
        std::lock_guard<std::mutex> hold(otherLock);
        others += std::to_string(status) + " ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The default threshold lets 10 requests through in a window, which leaves 32 - 10 = 22 refused.
  EXPECT_EQ(succeeded.load(), 10) << others;
  EXPECT_EQ(refused.load(), 22);
  // Refused calls end in the client and never reach the service.
  EXPECT_EQ(NewRecords().size(), 10u);

  // The fixture's connector took no part in the burst, yet it is refused below for device-token-1,
  // because the block belongs to the key and not to the connector.
  connector_->SetThrottlingEnabled(true);
  std::string text;
  // Other keys are never refused.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("device-token-2", "device-1", text, false),
            Status::Success);
  // The block ends 40 s after the window began; a refused request does not extend it.
  tolv::KavixClock::AdvanceFakeTime(39999);
  // The window of 30 s and the block of 10 s add up to 40000 ms, so one millisecond earlier the
  // key is still blocked.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("device-token-1", "device-1", text, false),
            Status::TooManyClientRequests);
  tolv::KavixClock::AdvanceFakeTime(1);
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("device-token-1", "device-1", text, false),
            Status::Success);
  // One for device-token-2 and one for the call after the block; the refused call in between sent
  // nothing.
  EXPECT_EQ(NewRecords().size(), 2u);
  EXPECT_NE(LogText().find("Too many similar request for same request key"), std::string::npos);
}

TEST_F(KavixCallsTest, ThrottleSettings) {
  const tolv::ThrottlingConfig& config = tolv::ThrottlingConfig::GetInstance();
  // Returns window, block and threshold in that order, so the defaults below read as a 30 s
  // window, a 10 s block and 10 requests.
  auto settingsOf = [&](int kind) {
    const tolv::ThrottleSettings s = config.GetSettings(kind);
    return std::vector<int>{s.windowDuration, s.blockDuration, s.thresholdCount};
  };
  const std::vector<int> defaults = {30, 10, 10};
  // Each row starts again from the defaults, so nothing carries over from the one before. A window
  // below 0 becomes 0 and a threshold below 1 becomes 1; null reads as 0 and so also gives 1. A
  // single value of the wrong type, the string "3", discards the whole set, including the valid
  // access token threshold of 2.
  struct Row {
    const char* json;
    std::vector<int> profile, accessToken, continueToken;
  } rows[] = {
      {R"({"kavixProfileThresholdCount": 3})", {30, 10, 3}, defaults, defaults},
      {R"({"kavixAccessTokenWindowDuration": 5, "kavixAccessTokenBlockDuration": 1})", defaults,
       {5, 1, 10}, defaults},
      {R"({"kavixProfileThresholdCount": 0, "kavixProfileWindowDuration": -4})", {0, 10, 1},
       defaults, defaults},
      {R"({"kavixContinueTokenThresholdCount": null})", defaults, defaults, {30, 10, 1}},
      {R"({"kavixAccessTokenThresholdCount": 2, "kavixProfileThresholdCount": "3"})", defaults,
       defaults, defaults},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    tolv::ThrottlingConfig::GetInstance().DeserialiseAndReset(ParseJson(row.json));
    EXPECT_EQ(settingsOf(tolv::ThrottleRequestType::Profile), row.profile);
    EXPECT_EQ(settingsOf(tolv::ThrottleRequestType::AccessToken), row.accessToken);
    EXPECT_EQ(settingsOf(tolv::ThrottleRequestType::ContinueToken), row.continueToken);
    // A request kind without settings of its own gets the defaults.
    EXPECT_EQ(settingsOf(7), defaults);
  }
  EXPECT_NE(LogText().find("Failed in parsing Kavix Throttling data DeserialiseAndReset"),
            std::string::npos);

  // A threshold of 0 is read as 1: one profile request per window, not none.
  tolv::ThrottlingConfig::GetInstance().DeserialiseAndReset(
      ParseJson(R"({"kavixProfileThresholdCount": 0})"));
  std::string profile;
  EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::Success);
  // With a threshold of 1 this second call would be refused if throttling were on.
  EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::Success);
  EXPECT_EQ(tolv::ThrottleStateMap::Size(), 0u);  // throttling off: no state at all
  connector_->SetThrottlingEnabled(true);
  // The two earlier calls left no state, so this is the first request of the window and uses up
  // the threshold of 1.
  EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::Success);
  EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::TooManyClientRequests);
  EXPECT_EQ(profile, "");
  // Clearing the caches ends the block.
  connector_->ClearCaches();
  EXPECT_EQ(connector_->FetchProfile(kAccessToken, profile, true), Status::Success);
  // Two before throttling was switched on, one that used up the window and one after the caches
  // were cleared; the refused call is not among them.
  EXPECT_EQ(NewRecords().size(), 4u);
}

// Proxy credentials as the storage manager hands them out, with the status it answers.
class FixedProxyCredentials : public tolv::IStorageManager {
 public:
  explicit FixedProxyCredentials(int status) : status_(status) {}
  int SaveProxyCredentials(const std::string&, const std::string&, bool) override { return 0; }
  // The credentials are filled in even when the status reports a failure. A caller that ignored
  // the status would get through the proxy with them, and the row with status 8 would then fail.
  int GetProxyCredentials(std::string& user, std::string& password) override {
    user = "proxy-user";
    password = "proxy-pass";
    return status_;
  }

 private:
  int status_;
};

// Hands the connector a new storage manager for each request, owned by the caller, or none at all
// when the status is negative.
class ProxyCredentialBuilders : public tolv::IdentityComponentBuilders {
 public:
  explicit ProxyCredentialBuilders(int status) : status_(status) {}
  std::unique_ptr<tolv::IStorageManager> CreateStorageManager(bool, int kind) override {
    EXPECT_EQ(kind, 1);
    if (status_ < 0) return nullptr;
    return std::unique_ptr<tolv::IStorageManager>(new FixedProxyCredentials(status_));
  }

 private:
  int status_;  // -1: no storage manager
};

TEST_F(KavixCallsTest, ProxyCredentialsOnlyFromASuccessfulRead) {
  velmora_test::ServiceProcess proxy;
  ASSERT_NO_FATAL_FAILURE(StartService(
      proxy, "proxy", "", R"({"proxy": {"user": "proxy-user", "password": "proxy-pass"}})"));
  struct Row {
    int storageStatus;
    int32_t status;
  } rows[] = {{0, Status::Success}, {8, Status::ProxyAuthenticationRequired},
              {-1, Status::ProxyAuthenticationRequired}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.storageStatus);
    connector_->ClearCaches();
    tolv::TolvLibFactory::SetComponentBuilders(
        std::make_shared<ProxyCredentialBuilders>(row.storageStatus));
    platform::Settings settings = platform::GetSettings();
    // Kept so that the direct connection can be put back after each row; otherwise later requests
    // would still go to a proxy that belongs to this test.
    const platform::Settings direct = settings;
    settings.proxy = {"127.0.0.1", proxy.port(), "http"};
    platform::InstallSettings(settings);
    std::string text;
    // The connector is created after the builders and the proxy settings are in place. The check
    // is an EXPECT on purpose: an ASSERT would leave the test before the direct settings are
    // restored.
    EXPECT_EQ(Connector()->FetchAccessTokenFromDeviceToken("device-token-1", "device-1", text,
                                                           false),
              row.status);
    platform::InstallSettings(direct);
    // Without accepted credentials the proxy answers itself, so the identity service sees a
    // request only in the first row.
    EXPECT_EQ(NewRecords().size(), row.status == Status::Success ? 1u : 0u);
  }
}

}  // namespace
