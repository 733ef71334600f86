/*
 * Signs the user in through two kinds of source, the wrapped sign-in library and web services
 * asked directly, and folds their answers into one shared profile record. A method works on a copy
 * from snapshot() and writes back through update(), so slow calls run between the two and not
 * inside them. setEnvironment has to come first, because initTolvWrapper and the direct requests
 * read the hosts, ids and secrets it stores. fetchDeviceTokenFromAuthCode then leaves a device
 * token in the record, and storeDeviceTokenAndGetUserProfile hands it to the library, reads the
 * profile document and passes it to parseUserProfile, which fills in the user and the
 * organizations.
 */
#include "UserProfileImpl.h"

#include <json/json.h>

#include <cctype>
#include <chrono>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "foundation/HTTPConnector.h"
#include "foundation/ServiceUrl.h"
#include "foundation/StringUtils.h"
#include "platform/Settings.h"
#include "JsonText.h"
#include "WorkflowAddress.h"

using zorvo::tolvcontroller::JsonMemberText;
using zorvo::tolvcontroller::ParseJsonObject;

namespace {

constexpr char kTag[] = "UserProfile";

// The real hosts belong to the deployment; these never resolve.
constexpr char kStageIdentityHost[] = "https://identity-stage.velmora-services.invalid";
constexpr char kProductionIdentityHost[] = "https://identity.velmora-services.invalid";
constexpr char kStageDelegationHost[] = "https://delegation-stage.velmora-services.invalid";
constexpr char kProductionDelegationHost[] = "https://delegation.velmora-services.invalid";

class ContextUserProfileRun : public UserProfileRun {
 public:
  UserProfileRunFacts facts() override {
    UserProfileRunFacts facts;
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    // Without a context the facts stay default-built: empty texts and false flags. ApplyProxy
    // reads that as no proxy credentials and the address builders as no ctx_id.
    if (context == nullptr) return facts;
    facts.locale = context->locale;
    facts.contextId = context->configXml.getContextID();
    facts.interceptOrigin = context->configXml.getSignInInterceptOrigin();
    facts.proxyUser = context->proxyUser;
    facts.proxyPassword = context->proxyPassword;
    facts.rememberProxyCredentials = context->proxyRemember.load();
    facts.stageEnvironment = context->configXml.isStageEnvironment();
    return facts;
  }
  // Writes to the same two context members facts() reads, so credentials stored here reach the
  // next request that calls ApplyProxy. The remember flag is left as it was.
  void storeProxyCredentials(const std::string& user, const std::string& password) override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    if (context == nullptr) return;
    context->proxyUser = user;
    context->proxyPassword = password;
  }
};

bool AcceptableAddress(const std::string& url) {
  return quenta::IsAcceptableServiceUrl(url, platform::GetSettings().allowLoopbackHttp);
}

// The `services` setting of that name when the address rule accepts it, else the built-in host.
std::string ServiceHost(const char* key, const char* builtin) {
  bool refused = false;
  std::string host = quenta::ConfiguredServiceHost(key, builtin, &refused);
  if (refused) CoreLog(kTag, 40, "", "The %s service address is refused; the built-in one stays", key);
  return host;
}

// Callers escape the value before the call; the literal "true" needs none.
void AppendQuery(std::string& url, const std::string& key, const std::string& value) {
  url = zorvo::tolvcontroller::WithQueryParameter(url, key, value);
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 127. A code such as "aB3.x-9" passes; "a+b" or "a b" does not.
bool IsCodeCharacter(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-';
}

// The cast cuts fractions, so times are whole seconds: 12.9 s counts as 12.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty user name means no credentials, whatever the password holds.
void ApplyProxy(quenta::HTTPConnector& connector, const UserProfileRunFacts& facts) {
  if (!facts.proxyUser.empty()) connector.SetProxyCredentials(facts.proxyUser, facts.proxyPassword);
}

}  // namespace

std::unique_ptr<UserProfileRun> MakeContextUserProfileRun() {
  return std::make_unique<ContextUserProfileRun>();
}

// UserProfileRequests only keeps the reference it is given, so passing *this before construction
// has finished reads nothing from it yet.
UserProfileImpl::UserProfileImpl(std::unique_ptr<UserProfileRun> run)
    : run_(std::move(run)), tolvWrapper(std::make_unique<TOLVWrapper>()), requests_(*this) {
  // Lets requests_ ask the library for its network state without knowing the wrapper. The lambda
  // looks tolvWrapper up at each call and so must not run once the destructor has reset it.
  requests_.wrapperNetworkState = [this] { return tolvWrapper->getNetworkState(); };
}

// Left alone, members would go in reverse order of declaration, and requests_ and storedBeforeCut_
// would be gone while the wrapper still lived. The explicit reset turns that order round.
UserProfileImpl::~UserProfileImpl() {
  // The library's threads end before anything they could reach goes.
  tolvWrapper.reset();
}

void UserProfileImpl::setEnvironment(const std::string& environment) {
  const platform::InstallerClientSecrets& secrets =
      platform::GetSettings().installerClientSecrets;
  const bool test = environment == "TEST";
  // The test environment counts as stage too, which gives it the stage hosts, while the secret
  // below is picked by `test` first. "TEST" sets both flags, "STG" only this one, and "stg"
  // neither, so it ends as production.
  const bool stage = environment == "STG" || environment == "STAGE" || test;
  const platform::InstallerClientSecret& secret =
      test ? secrets.test : stage ? secrets.stage : secrets.production;
  const std::string kavix =
      ServiceHost("identity", stage ? kStageIdentityHost : kProductionIdentityHost);
  const std::string delegation =
      ServiceHost("delegation", stage ? kStageDelegationHost : kProductionDelegationHost);
  // Hosts and secrets change in one update, so a snapshot does not pair one environment's host
  // with another's secret. Settings are read and hosts resolved beforehand, which leaves only
  // assignments inside.
  update([&](UserProfileData& d) {
    d.kavixHost = kavix;
    d.delegationHost = delegation;
    d.clientSecret = secret.clientSecret;
    d.webClientSecret = secret.webClientSecret;
    // Only the test environment names its own client ids; the others go on with the ids the record
    // already holds.
    if (test) {
      d.clientId = "VelmoraInstaller_test";
      d.webClientId = "VelmoraInstallerWeb_test";
    }
  });
  CoreLog(kTag, 30, "", "Environment %s: identity %s, delegation %s",
          test ? "test" : stage ? "stage" : "production", kavix.c_str(), delegation.c_str());
}

void UserProfileImpl::initTolvWrapper() {
  const UserProfileRunFacts facts = run_->facts();
  const UserProfileData data = snapshot();
  // The stage flag comes from the run's configuration, not from the text given to setEnvironment.
  // Flag and locale are set before the initialize call so that they are in place when it starts.
  tolvWrapper->stageEnvironment = facts.stageEnvironment;
  tolvWrapper->locale = facts.locale;
  tolvWrapper->initializeTolvWrapper(data.clientId, data.clientSecret, data.scope);
}

void UserProfileImpl::cancelServiceWaits() { tolvWrapper->cancelWaits(); }

void UserProfileImpl::resumeServiceWaits() { tolvWrapper->resumeWaits(); }

// Returns nothing: the outcome is kept for tolvReady(), and a failure is logged but does not stop
// the caller.
void UserProfileImpl::waitForTolvReady() {
  tolvReady_ = tolvWrapper->waitForTOLVReadyCB();
  if (tolvReady_) {
    CoreLog(kTag, 30, "", "%s", "TOLV Initialized");
  } else {
    CoreLog(kTag, 50, "", "%s", "TOLV is not Initialized");
  }
}

bool UserProfileImpl::getProxyCredentials() {
  std::string user;
  std::string password;
  // False leaves the run's stored credentials untouched.
  if (!tolvWrapper->getProxyCredentials(user, password)) return false;
  run_->storeProxyCredentials(user, password);
  return true;
}

// The opposite direction of getProxyCredentials: the run's credentials go to the library. A
// failure is only logged, so the caller does not learn of it.
void UserProfileImpl::setProxyCredentials() {
  const UserProfileRunFacts facts = run_->facts();
  if (!tolvWrapper->setProxyCredentials(facts.proxyUser, facts.proxyPassword,
                                        facts.rememberProxyCredentials))
    CoreLog(kTag, 50, "", "%s", "Failed to set ProxyCredentials");
}

int32_t UserProfileImpl::getNetworkState(bool force) { return requests_.getNetworkState(force); }

// Either a stored device token or a user guid counts as a sign of a signed-in user, and the guid
// is asked for only when there is no token. Both are only a first hurdle, since an unreadable
// profile still gives false.
bool UserProfileImpl::checkIfUserLoggedIn() {
  bool signedIn = tolvWrapper->isDeviceTokenPresent();
  if (!signedIn) {
    std::string guid;
    signedIn = tolvWrapper->getUserGuid(guid);
    if (signedIn) update([&](UserProfileData& d) { d.userGuid = guid; });
  }
  if (!signedIn) return false;
  CoreLog(kTag, 30, "", "%s", "Inside checkIfUserLoggedIn, user is logged-in");
  std::string document;
  std::string reason;
  if (!tolvWrapper->getKAVIXProfile(document, reason)) {
    // Without a readable profile there is no user to go on with: the sign-in page follows.
    CoreLog(kTag, 50, "", "%s", "Inside checkIfUserLoggedIn, Failed to getKAVIXUserProfile");
    return false;
  }
  // parseUserProfile also stores the document but returns early for an empty one; this update
  // makes even an empty document replace the earlier one.
  update([&](UserProfileData& d) { d.profileDocument = document; });
  // The result is ignored on purpose: false would only mean that the organizations request was
  // cut, and the user is signed in all the same.
  parseUserProfile(document);
  return true;
}

// Hands the token to the library, reads the profile and parses it; a default-built result means
// success. If the token T is stored and a close then cuts the profile read, storedBeforeCut_
// becomes T, and the next call with T goes straight to the profile. A different token U does not
// match and is stored as usual.
UserProfileResult UserProfileImpl::storeDeviceTokenAndGetUserProfile() {
  CoreLog(kTag, 30, "", "%s", "Inside storeDeviceTokenAndGetUserProfile");
  const std::string token = snapshot().deviceToken;
  if (token.empty()) return {-1, "deviceToken-empty"};
  // A close cut a step after the store: the token is stored, only the steps after it run again.
  const bool stored = storedBeforeCut_ == token;
  // Cleared before the attempt, so the mark survives only if this attempt is cut again. After any
  // other failure the next call stores the token anew.
  storedBeforeCut_.clear();
  std::string reason;
  UserProfileResult result;
  if (!stored && !tolvWrapper->storeDeviceToken(token, reason)) {
    CoreLog(kTag, 50, "", "%s", "Failed to StoreDevice Token");
    result = {-1, "storeDeviceToken-failed"};
  } else {
    std::string document;
    if (!tolvWrapper->getKAVIXProfile(document, reason)) {
      CoreLog(kTag, 50, "", "%s", "Failed to getKAVIXUserProfile");
      // Only a cancelled read sets the mark; the comparison relies on the wrapper giving exactly
      // this text as its reason.
      if (reason == "cancelled") storedBeforeCut_ = token;
      result = {-1, "getKAVIXUserProfile-failed"};
    } else {
      update([&](UserProfileData& d) { d.profileDocument = document; });
      // False here means that the organizations request was cancelled. The profile's members are
      // already in the record by then, but the call still reports failure so that the step is run
      // again.
      if (parseUserProfile(document)) return {};
      storedBeforeCut_ = token;
      result = {-1, "getKAVIXUserProfile-failed"};
      reason = "organizations cancelled";
    }
  }
  // The reason follows the fixed code, as in "getKAVIXUserProfile-failed : organizations
  // cancelled".
  if (!reason.empty()) result.detail += " : " + reason;
  return result;
}

bool UserProfileImpl::isType1Account() {
  const UserProfileData data = snapshot();
  std::string type = data.accountType;
  if (type.empty()) {
    Json::Value root;
    // The order of the conditions matters: the member is looked up only once the text has parsed
    // as an object, and element 0 is read only from an array that has one. With no type found the
    // text stays empty and the answer is false.
    if (ParseJsonObject(data.profileDocument, root) &&
        root["serviceAccounts"].isArray() && !root["serviceAccounts"].empty())
      type = JsonMemberText(root["serviceAccounts"][0], "account_type");
  }
  return quenta::ToLowerCopy(type) == "type1";
}

std::string UserProfileImpl::getTAVIUrl(std::string& error) {
  CoreLog(kTag, 30, "", "%s", "Inside getTAVIUrl");
  // A failed call must not hand out the address of an earlier one.
  update([](UserProfileData& d) { d.taviUrl.clear(); });
  std::string url;
  std::string reason;
  bool found = tolvWrapper->getTAVIURL(url, reason);
  // A refused address is turned into an ordinary failure, so it takes the same path as a library
  // error and never reaches the record or the caller.
  if (found && !AcceptableAddress(url)) {
    found = false;
    reason = "sign-in page address refused: it must be https (http only to a loopback host when "
             "allowed)";
  }
  if (!found) {
    CoreLog(kTag, 50, "", "Failed to getTAVIUrl: %s", reason.c_str());
    // Callers can count on a non-empty reason whenever the returned address is empty.
    error = reason.empty() ? "sign-in page address not available" : reason;
    return "";
  }
  // Parameters are added before the address is stored, so the record and the caller hold the same
  // text.
  _appendAdditionalTAVIURLParams(url, run_->facts().contextId);
  update([&](UserProfileData& d) { d.taviUrl = url; });
  return url;
}

void UserProfileImpl::_appendAdditionalTAVIURLParams(std::string& url,
                                                     const std::string& contextId) {
  Json::Value state(Json::objectValue);
  state["ac"] = "VLInstaller";
  state["av"] = kInstallerVersion;
  Json::StreamWriterBuilder writer;
  // An empty indentation makes the writer put the JSON on one line without padding, which keeps
  // the escaped state short.
  writer["indentation"] = "";
  std::string escaped = Json::writeString(writer, state);
  // If escaping fails, only the state is dropped; the marketing flag and the context id are still
  // added.
  if (StringUtils::EscapeURLString(escaped) && !escaped.empty()) AppendQuery(url, "state", escaped);
  AppendQuery(url, "force_marketing_permission", "true");
  if (!contextId.empty()) AppendQuery(url, "ctx_id", StringUtils::EscapeUnreserved(contextId));
  CoreLog(kTag, 10, "", "Inside _appendAdditionalTAVIURLParams. Final URL:%s",
          zorvo::tolvcontroller::SchemeAndHostForLog(url).c_str());
}

// Asks the delegation service for a pair of addresses and succeeds only when both are present and
// acceptable. The service's own address is checked first, before anything is sent to it.
bool UserProfileImpl::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  const UserProfileData data = snapshot();
  const UserProfileRunFacts facts = run_->facts();
  if (!AcceptableAddress(data.delegationHost)) {
    CoreLog(kTag, 50, "", "%s", "Failed to get webSSO urls: the delegation address is refused");
    return false;
  }
  std::string url = data.delegationHost + kWebSSOPath;
  AppendQuery(url, "client_id", StringUtils::EscapeUnreserved(data.webClientId));
  // The slash is joined on before escaping, so it travels as part of the redirect value.
  AppendQuery(url, "redirect_uri", StringUtils::EscapeUnreserved(facts.interceptOrigin + "/"));
  AppendQuery(url, "scope", StringUtils::EscapeUnreserved(data.webScope));
  AppendQuery(url, "locale", StringUtils::EscapeUnreserved(facts.locale));

  quenta::HTTPRequestInfo request;
  request.urlBase = url;
  request.method = "GET";
  request.timeoutSeconds = webSSOTimeoutSeconds;
  quenta::HTTPConnector connector;
  ApplyProxy(connector, facts);
  quenta::HTTPParameterMap headers;
  std::string body;
  const int32_t status = connector.SendHTTPRequest(request, &headers, &body);
  // Recorded before the status is looked at, so a failed request leaves its debug id too. A
  // response without the header clears the id of an earlier one.
  const auto debug = headers.find("X-DEBUG-ID");
  const std::string debugId = debug == headers.end() ? "" : debug->second;
  update([&](UserProfileData& d) { d.webSSODebugId = debugId; });
  if (status != quenta::kHTTPResultSuccess) {
    CoreLog(kTag, 50, "", "Failed to get webSSO urls: %d", status);
    return false;
  }
  CoreLog(kTag, 30, "", "%s", "Got webSSO url response successfully");
  Json::Value root;
  if (!ParseJsonObject(body, root)) {
    CoreLog(kTag, 50, "", "%s", "Unable to parse webSSO url response");
    return false;
  }
  // Both outputs are written before the checks that follow, so their contents count only when the
  // method returns true.
  internalUrl = JsonMemberText(root, "internal_url");
  externalUrl = JsonMemberText(root, "external_url");
  CoreLog(kTag, 30, "", "internal_url is %s and external_url is %s",
          zorvo::tolvcontroller::SchemeAndHostForLog(internalUrl).c_str(), zorvo::tolvcontroller::SchemeAndHostForLog(externalUrl).c_str());
  if (internalUrl.empty() || externalUrl.empty()) {
    CoreLog(kTag, 50, "", "%s", "webSSO urls empty");
    return false;
  }
  // Both are shown or opened: only addresses the service rule accepts.
  if (!AcceptableAddress(internalUrl) || !AcceptableAddress(externalUrl)) {
    CoreLog(kTag, 50, "", "%s",
            "webSSO urls refused: each must be https (http only to a loopback host when allowed)");
    return false;
  }
  // Only the external address gets the context id; the internal one is returned as the service
  // gave it.
  if (!facts.contextId.empty())
    AppendQuery(externalUrl, "ctx_id", StringUtils::EscapeUnreserved(facts.contextId));
  return true;
}

bool UserProfileImpl::fetchDeviceTokenFromAuthCode(const std::string& code) {
  // The length is counted in bytes: 2048 pass, 2049 do not. In the loop below one bad character
  // makes the whole code bad, as the && keeps the flag false from then on.
  bool wellFormed = !code.empty() && code.size() <= kMaxCodeLength;
  for (unsigned char c : code) wellFormed = wellFormed && IsCodeCharacter(c);
  if (!wellFormed) {
    CoreLog(kTag, 50, "", "%s",
            "Refusing the authentication code: empty, too long or with characters outside "
            "letters, digits and \"._~-\"");
    return false;
  }
  const UserProfileData data = snapshot();
  if (!AcceptableAddress(data.kavixHost)) {
    CoreLog(kTag, 50, "", "%s",
            "Failed to get device token from authentication code: the identity address is "
            "refused");
    return false;
  }
  // getDeviceId may write a new id to the record, which `data`, copied earlier, would not show;
  // hence the separate variable.
  const std::string deviceId = getDeviceId();
  const UserProfileRunFacts facts = run_->facts();

  quenta::HTTPRequestInfo request;
  request.urlBase = data.kavixHost + kTokenPath;
  request.method = "POST";
  // Each value is escaped on its own, so an "&" or "=" inside a secret is not taken for the start
  // of another field. The secret travels in the body and stays out of the address.
  request.body = "grant_type=bearer_authorization_code_device&device_id=" +
                 StringUtils::EscapeUnreserved(deviceId) +
                 "&code=" + StringUtils::EscapeUnreserved(code) +
                 "&client_id=" + StringUtils::EscapeUnreserved(data.webClientId) +
                 "&client_secret=" + StringUtils::EscapeUnreserved(data.webClientSecret);
  request.headers["X-KAVIX-ClientId"] = data.webClientId;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.timeoutSeconds = deviceTokenTimeoutSeconds;
  quenta::HTTPConnector connector;
  ApplyProxy(connector, facts);
  quenta::HTTPParameterMap headers;
  std::string body;
  const int32_t status = connector.SendHTTPRequest(request, &headers, &body);
  if (status != quenta::kHTTPResultSuccess) {
    CoreLog(kTag, 50, "", "Failed to get device token from authentication code with error code %d",
            status);
    return false;
  }
  CoreLog(kTag, 20, "", "%s", "Got device token response successfully");
  Json::Value root;
  if (!ParseJsonObject(body, root)) {
    CoreLog(kTag, 50, "", "%s", "Failed to parse response to get device token");
    return false;
  }
  // An absent member reads as null and fails isString(), as does a number, so nothing is converted
  // into a token by accident.
  const Json::Value& token = root["device_token"];
  if (!token.isString() || token.asString().empty()) {
    CoreLog(kTag, 50, "", "%s", "The device token response holds no device token");
    return false;
  }
  // The token goes no further than the record here; the library receives it in
  // storeDeviceTokenAndGetUserProfile.
  update([&](UserProfileData& d) { d.deviceToken = token.asString(); });
  return true;
}

void UserProfileImpl::setTAVILoadStartTime() {
  const int64_t now = NowSeconds();
  update([&](UserProfileData& d) { d.taviLoadStartTime = now; });
}

// A start of 0 stands for a load that was never started and gives 0. With a start of 1000 and a
// clock at 1012 the result is 12.
int64_t UserProfileImpl::getTAVILoadElapsed() {
  const int64_t start = snapshot().taviLoadStartTime;
  return start == 0 ? 0 : NowSeconds() - start;
}

bool UserProfileImpl::parseUserProfile(const std::string& document) {
  if (document.empty()) return true;
  update([&](UserProfileData& d) { d.profileDocument = document; });
  Json::Value root;
  if (!ParseJsonObject(document, root)) return true;

  const std::string userId = JsonMemberText(root, "userId");
  // The last "@" counts: "AB12@Org" gives the guid "AB12", "a@b@c" gives "a@b", and an id without
  // one is used whole.
  const size_t at = userId.rfind('@');
  // Has to come before fetchOrganizations, which takes the access token from the record and not
  // from this document. Otherwise it would send an earlier user's token, or none.
  update([&](UserProfileData& d) {
    d.userId = userId;
    d.email = JsonMemberText(root, "email");
    d.countryCode = JsonMemberText(root, "countryCode");
    d.accountType = JsonMemberText(root, "account_type");
    d.authId = JsonMemberText(root, "authId");
    d.userGuid = at == std::string::npos ? userId : userId.substr(0, at);
    d.accessToken = JsonMemberText(root, "access_token");
  });

  const Json::Value& appended = root["yrtAppendedOrgIds"];
  // Ids already in the document make the request needless, and the stored text stays exactly as it
  // was received.
  if (appended.isArray() && !appended.empty()) return true;

  // A cut request does not end the work: the steps below still run with the ids the record holds,
  // and `asked` only decides the return value.
  const bool asked = requests_.fetchOrganizations();
  const std::vector<std::string> idents = snapshot().orgRefIdents;
  std::string orgIds;
  if (!idents.empty()) {
    // `list` refers into root, so appending here changes the document written below. For the ids A
    // and B the array gets both and orgIds becomes "A,B".
    Json::Value& list = root["yrtAppendedOrgIds"];
    if (!list.isArray()) list = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < idents.size(); ++i) {
      list.append(idents[i]);
      orgIds += (i == 0 ? "" : ",") + idents[i];
    }
  }
  std::string serviceLevel;
  std::string serviceCode;
  const Json::Value& accounts = root["serviceAccounts"];
  const bool hasAccount = accounts.isArray() && !accounts.empty();
  if (hasAccount) {
    serviceLevel = JsonMemberText(accounts[0], "serviceLevel");
    serviceCode = JsonMemberText(accounts[0], "serviceCode");
  }
  // The stored document is now a rewrite of root, not the received text. Looking up an absent name
  // in a non-const Json::Value adds it as null, so such members can appear in it.
  const std::string written = Json::FastWriter().write(root);
  update([&](UserProfileData& d) {
    d.orgIds = orgIds;
    // Without a service account the level and code from before stay as they are.
    if (hasAccount) {
      d.serviceLevel = serviceLevel;
      d.serviceCode = serviceCode;
    }
    d.profileDocument = written;
  });
  return asked;
}

std::string UserProfileImpl::getDeviceId() {
  const std::string known = snapshot().deviceId;
  if (!known.empty()) return known;
  std::string id;
  // A failure stores nothing, so the next call asks the library again.
  if (!tolvWrapper->getKAVIXDeviceID(id)) {
    CoreLog(kTag, 30, "", "%s", "Failed to get deviceID");
    return "";
  }
  update([&](UserProfileData& d) { d.deviceId = id; });
  return id;
}
