/*
 * Turns the core's reports into ingest events and hands them to the ingest facade. init starts the
 * facade and fills a table of parameters common to all events; a worker thread adds the CPU name
 * to it later. Each send builds its own parameters, refreshes the user values in the table, merges
 * the two and passes the result on property by property. mutex_ guards the table, which the worker
 * and the senders share. Without a configured ingest service the events are built but dropped, and
 * the send counts as successful.
 */
#include "IngestWrapperImpl.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include "platform/StdRegex.h"

#include "AnalyticsUtils.h"
#include "IngestFacade.h"
#include "InstallResultParams.h"
#include "LogCallback.h"
#include "OSInfo.h"
#include "StringUtils.h"
#include "platform/Settings.h"

namespace {

constexpr int kStageEnvironment = 1;
constexpr int kProductionEnvironment = 2;
constexpr int kSendQueued = 2;
constexpr char kTag[] = "Ingest";

#define INGEST_LOG(level, ...) quenta::ProgramLogCallback(level, "YRTB", kTag, "", "", __VA_ARGS__)

// Looks for three shapes: a bearer header, JSON that names an access or device token, and a bare
// signed token. The first two are matched in any letter case.
bool LooksLikeSecret(const std::string& text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("bearer ") != std::string::npos) return true;
  // The brace is required, so a plain sentence that merely mentions access_token is kept.
  if (lower.find('{') != std::string::npos &&
      (lower.find("access_token") != std::string::npos ||
       lower.find("device_token") != std::string::npos)) {
    return true;
  }
  // A signed token on its own: header and payload segments in base64url.
  static const std::regex jwt("eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}");
  // Searches the original text, not the lower-cased copy, because the "eyJ" prefix is
  // case-sensitive.
  return std::regex_search(text, jwt);
}

// A non-empty value replaces an earlier entry; an empty one leaves it standing. addUserParams
// relies on this to let later sources win only where they have something to say.
void PutIf(IngestWrapperImpl::Params& params, const char* key, const std::string& value) {
  if (!value.empty()) params[key] = value;
}

}  // namespace

// Prepares an error text for sending: dropped whole if it appears to carry a token, otherwise cut
// to kMaxErrorDescription bytes and freed of control characters. The token check comes first, on
// the full text, because a cut could leave a part that no longer matches.
std::string SafeErrorDescription(const std::string& text) {
  if (LooksLikeSecret(text)) return "";
  size_t length = std::min(text.size(), kMaxErrorDescription);
  // Never end inside a UTF-8 sequence.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  // text[length] is the first byte left out. If the limit falls between the two bytes of an "é",
  // that byte is a continuation byte, so length has gone back by one and the whole letter is
  // dropped.
  std::string safe = text.substr(0, length);
  for (char& c : safe) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Line breaks and tabs become spaces one for one, so the length does not change.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return safe;
}

// Takes over the source, which must not be null since it is used unchecked. configured_ is read
// once, so a later change of the settings does not affect this object.
IngestWrapperImpl::IngestWrapperImpl(std::unique_ptr<InstallerFactsSource> source)
    : source_(std::move(source)),
      apiKey_(platform::GetSettings().installerIngestApiKey),
      configured_(AnalyticsFramework::isServiceConfigured("analyticsIngest")) {}

IngestWrapperImpl::~IngestWrapperImpl() {
  // The worker uses source_, mutex_ and the table, so it has to finish before the members go.
  // Destroying a joinable std::thread would also end the program.
  if (cpuThread_.joinable()) cpuThread_.join();
  if (!configured_) return;
  // Queued events get a chance to leave before the facade is shut down; after IngestTerminate it
  // would be too late.
  IngestDrainEvents(20);
  IngestTerminate();
}

// The order matters: the OS version and bitness are read first, the texts are built from them, and
// addCommonParams then copies those texts into the table.
void IngestWrapperImpl::init(bool isEsd) {
  const InstallerFacts facts = source_->facts();
  if (configured_) {
    IngestInitialize(source_->logger(),
                     facts.stageEnvironment ? kStageEnvironment : kProductionEnvironment, nullptr,
                     nullptr);
  } else {
    INGEST_LOG(30, "%s", "No ingest service in the settings: events are not sent");
  }
  int32_t bitness = 0;
  if (quenta::GetCurrentOSBitness(bitness)) {
    INGEST_LOG(10, "os bitness Received is  %d", bitness);
  } else {
    INGEST_LOG(40, "%s", "Error getting the OS Bitness");
    bitness = 64;  // the program is 64-bit only
  }
  bitnessText_ = std::to_string(bitness);
  quenta::OSVersionInfo version;
  // On failure the three numbers keep the values they had, and the texts below are built from
  // those.
  if (quenta::GetCurrentOSVersion(version)) {
    osMajor_ = version.major;
    osMinor_ = version.minor;
    osPatch_ = version.patch;
  }
  buildUserAgent();
  osVersionText_ = std::to_string(osMajor_) + "." + std::to_string(osMinor_) + "." +
                   std::to_string(osPatch_);
  // A finished thread stays joinable until it is joined, so a second init does not start another
  // one. Assigning to a joinable std::thread would end the program.
  if (!cpuThread_.joinable()) cpuThread_ = std::thread(&IngestWrapperImpl::cpuDetailsThreadProc, this);
  addCommonParams(isEsd, facts);
}

// Uses major and minor only: for OS 14.5.1 the text ends in "/Mac-14.5".
void IngestWrapperImpl::buildUserAgent() {
  userAgent_ = std::string("Velmora/") + kInstallerVersion + "/Mac-" + std::to_string(osMajor_) +
               "." + std::to_string(osMinor_);
}

// Runs on cpuThread_, so init does not wait for the CPU query. Events sent before it finishes go
// out without source.device.
void IngestWrapperImpl::cpuDetailsThreadProc() {
  std::map<std::string, std::string> details;
  if (!source_->cpuDetails(details)) {
    INGEST_LOG(40, "%s", "Failed to get hardware CPU parameters from the machine");
    return;
  }
  const auto name = details.find("name");
  if (name == details.end()) return;
  // Taken only for the write; holding it during the query would block the senders.
  std::lock_guard<std::mutex> lock(mutex_);
  commonParams_["source.device"] = name->second;
}

// Fills the table from one set of facts. The values stay as they were at init, so a change of
// locale or isUpdate afterwards shows here only after another init.
void IngestWrapperImpl::addCommonParams(bool isEsd, const InstallerFacts& facts) {
  bool generated = false;
  // Asked for before the lock is taken, since the source may have to create the guid. The flag
  // tells whether it did and goes out as context.init.
  const std::string contextGuid = source_->contextGuid(generated);
  std::string comName = "VL Installer";
  // The component name is chosen by rank: the context's own name first, then "ESD", then the
  // configured component, and "VL Installer" if there is none of these.
  if (isEsd) {
    comName = "ESD";
  } else if (!facts.component.empty()) {
    comName = facts.component;
  }
  if (!facts.contextComName.empty()) comName = facts.contextComName;
  std::string sapCode = facts.sapCode;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  std::transform(sapCode.begin(), sapCode.end(), sapCode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  std::lock_guard<std::mutex> lock(mutex_);
  Params& p = commonParams_;
  p["event.workflow"] = "Bootstrap";
  p["event.category"] = "DESKTOP";
  p["event.offline"] = "false";
  p["event.language"] = facts.locale;
  p["event.user_agent"] = userAgent_;
  p["event.device_guid"] =
      AnalyticsFramework::getWorkflowID(AnalyticsFramework::kWorkflowIdKindEvents);
  PutIf(p, "event.visitor_guid", facts.visitorGuid);
  PutIf(p, "event.referrer", facts.referrer);
  p["env.com.name"] = comName;
  p["env.fw.name"] = isUpdate ? "update" : "fresh";
  PutIf(p, "exp.campaign_id", facts.campaignId);
  PutIf(p, "exp.variation_id", facts.variationId);
  // With neither a service name nor stub mode the key is left out altogether.
  if (!facts.contextSvcName.empty()) {
    p["env.svc.name"] = facts.contextSvcName;
  } else if (facts.stubMode) {
    p["env.svc.name"] = isUpdate ? "VLD" : "NO-VLD";
  }
  p["content.id"] = sapCode;
  p["content.name"] = facts.productName;
  p["consumer.client_id"] = "KVLC";
  p["consumer.name"] = "Zorvo Velmora";
  p["source.name"] = "VL Installer";
  p["source.platform"] = AnalyticsFramework::getPlatformString();
  p["source.version"] = kInstallerVersion;
  p["source.client_id"] = facts.profile.clientId;
  // For OS 14.5.1 on a 64-bit system this gives "14.5.1:64".
  p["source.os_version"] = osVersionText_ + ":" + bitnessText_;
  p["context.guid"] = contextGuid;
  p["context.init"] = generated ? "true" : "false";
  p["context.params"] = facts.contextParamsEncoded;
  p["ui.view_type"] = facts.silent ? "cli" : "ui";
  PutIf(p, "vli.webContext", facts.contextParams);
}

// Writes into the shared table, so the caller must hold mutex_. It must not take the lock itself
// or call commonParams(), because std::mutex cannot be locked twice by one thread.
void IngestWrapperImpl::addUserParams(const InstallerFacts& facts) {
  Params& p = commonParams_;
  const UserProfileData& profile = facts.profile;
  // What the user's process sent to the elevated child, then the signed-in profile's values.
  PutIf(p, "event.user_guid", userGuid());
  PutIf(p, "user.service_level", userServiceLevel());
  PutIf(p, "user.service_code", userServiceCode());
  PutIf(p, "vli.countryCode", countryCode());
  PutIf(p, "event.org_guid", profile.orgIds);
  PutIf(p, "vli.authGuid", profile.authId);
  PutIf(p, "vli.account_type", profile.accountType);
  // Comes after the value received from the user's process, so a signed-in profile wins; with an
  // empty userId the received one stays.
  PutIf(p, "event.user_guid", profile.userId);
  PutIf(p, "user.service_level", profile.serviceLevel);
  PutIf(p, "user.service_code", profile.serviceCode);
  PutIf(p, "event.session_guid", facts.sessionId);
  // "ESD" is kept, while other names, including one from the context, give way to "RZN".
  if (facts.rznWorkflow == "true" && p["env.com.name"] != "ESD") p["env.com.name"] = "RZN";
  PutIf(p, "env.com.version", versionOnMachine);
  PutIf(p, "consumer.version", versionOnMachine);
  PutIf(p, "content.author", versionOnMachine);
  PutIf(p, "vli.countryCode", profile.countryCode);
  PutIf(p, "vli.current_version", versionOnMachine);
}

// Returns a copy made under the lock, so the caller can read it while the worker or a sender
// changes the table.
IngestWrapperImpl::Params IngestWrapperImpl::commonParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commonParams_;
}

// Common values win over the event's own for the same key, with event.workflow as the one
// exception.
IngestWrapperImpl::Params IngestWrapperImpl::mergeParams(const Params& common,
                                                        const Params& params) {
  Params merged = common;
  // insert does not replace existing keys: an event that brings its own content.id still goes out
  // with the common one.
  merged.insert(params.begin(), params.end());
  const auto workflow = params.find("event.workflow");
  // The common table says "Bootstrap"; an event that names another workflow has to replace it.
  if (workflow != params.end()) merged["event.workflow"] = workflow->second;
  return merged;
}

// Returns false at the first facade call that fails, and the event is then not handed over for
// sending.
bool IngestWrapperImpl::sendIngestEvent(const Params& params) {
  // A run without a service is no error, so sendEvent reports 0.
  if (!configured_) return true;
  char* guid = nullptr;
  if (IngestCreateEvent(&guid, kProject, kIngestType) != 0) {
    INGEST_LOG(40, "%s", "Error in creating Ingest event.");
    return false;
  }
  // Read before the lock is taken, so mutex_ is not held while the source collects its facts.
  const InstallerFacts facts = source_->facts();
  Params merged;
  {
    // One consistent table per event: the user values and the copy under one lock.
    std::lock_guard<std::mutex> lock(mutex_);
    addUserParams(facts);
    // The result is a copy, so the facade calls below run without the lock and do not hold up
    // other senders.
    merged = mergeParams(commonParams_, params);
  }
  for (const auto& entry : merged) {
    const int result = IngestAddEventProperty(guid, entry.first.c_str(), entry.second.c_str());
    if (result != 0) {
      INGEST_LOG(40, "Error in adding parameter to ingest event.Ingest Error code : %d", result);
      return false;
    }
  }
  const int result = IngestSendEvent(apiKey_.c_str(), guid, kSendQueued);
  if (result != 0) {
    INGEST_LOG(40, "Error in adding parameter to ingest event.Ingest Error code : %d", result);
    return false;
  }
  return true;
}

// Returns 0 when the event was handed over or no service is configured, and 1 when the facade
// refused it.
uint32_t IngestWrapperImpl::sendEvent(const std::string& contextGuid,
                                      const std::string& subcategory, const std::string& type,
                                      const std::string& subtype, const std::string& value,
                                      const Params& extraParams) {
  Params event;
  PutIf(event, "event.context_guid", contextGuid);
  event["event.subcategory"] = subcategory;
  event["event.type"] = type;
  event["event.subtype"] = subtype;
  PutIf(event, "event.value", value);
  // The named arguments win over extraParams. An empty value was not stored above, though, so an
  // event.value from extraParams gets in.
  event.insert(extraParams.begin(), extraParams.end());
  const auto desc = event.find("event.error_desc");
  // Cleaned after the merge, because the description can arrive through extraParams only.
  if (desc != event.end()) desc->second = SafeErrorDescription(desc->second);
  return sendIngestEvent(event) ? 0 : 1;
}

void IngestWrapperImpl::sendErrorEvent(const std::string& contextGuid,
                                       const std::string& subcategory,
                                       const std::string& subtype, int32_t errorCode,
                                       const std::string& errorType,
                                       const std::string& errorDesc, int32_t subErrorCode,
                                       const Params& extraParams) {
  Params event;
  PutIf(event, "event.context_guid", contextGuid);
  event["event.subcategory"] = subcategory;
  event["event.type"] = "error";
  event["event.subtype"] = subtype;
  // A zero code means there is none, and the sub code is then left out too. With 42 and 7 both go
  // out; with 0 and 7 neither does, unless extraParams brings them.
  if (errorCode != 0) {
    event["event.error_code"] = std::to_string(errorCode);
    if (subErrorCode != 0) event["vli.sub_error_code"] = std::to_string(subErrorCode);
  }
  event["event.error_type"] = errorType;
  event["event.error_desc"] = errorDesc;
  event.insert(extraParams.begin(), extraParams.end());
  // Cleaned last, so the check covers the text that is really in the event.
  event["event.error_desc"] = SafeErrorDescription(event["event.error_desc"]);
  sendIngestEvent(event);
}

// Passed straight to the facade, whether or not a service is configured; the wrapper keeps no
// copy.
void IngestWrapperImpl::setProxyCredentials(const std::string& user,
                                            const std::string& password) {
  IngestSetProxyCredentials(user.c_str(), password.c_str());
}

// Maps the screen number to a step name. Taking the facts as an argument lets sendQuitClickedEvent
// use the same set for the name and for its own decisions.
std::string IngestWrapperImpl::getWorkflowName(const InstallerFacts& facts) const {
  switch (facts.screen) {
    case 0:
      return "Boot Strap";
    case 1:
    case 2:
      return "Elevation+SSO";
    case 10:
      return "PII";
    case 11:
    case 12:
      return getInstallWorkflowName();
    default:
      // Screens 3 to 9 are the sign-in steps, told apart only by the view's SSO mode. Numbers
      // outside 0 to 12 give an empty name.
      if (facts.screen >= 3 && facts.screen <= 9) return facts.ssoMode ? "SSO" : "TAVI";
      return "";
  }
}

std::string IngestWrapperImpl::getWorkflowName() { return getWorkflowName(source_->facts()); }

// Collects the state at the moment of quitting. The workflow name goes out as the event's
// subcategory.
void IngestWrapperImpl::sendQuitClickedEvent() {
  const InstallerFacts facts = source_->facts();
  const std::string workflow = getWorkflowName(facts);
  std::string value;
  // Only the "TAVI" step sets a value, so on screen 11 it stays empty and the event.value from
  // addQuitTimeParams is the one sent.
  if (workflow == "TAVI") value = facts.socialSignIn ? "social-tavi" : "tavi";
  Params params;
  if (facts.screen == 11) addQuitTimeParams(params);
  addErrorParams(params);
  addScreenParams(params);
  sendEvent("btx-quit-clicked", workflow, "click", "quit", value, params);
}

void IngestWrapperImpl::addQuitTimeParams(Params& params) {
  const InstallerFacts facts = source_->facts();
  // Minutes become milliseconds: 5 gives "300000". The widening comes before the multiplication,
  // because 40000 minutes would already exceed 32 bits.
  params["event.value"] = std::to_string(static_cast<int64_t>(facts.minutesLeftMin) * 60000);
  params["vli.minutes_left_max"] = std::to_string(facts.minutesLeftMax);
  params["event.count"] = std::to_string(facts.progressPercent);
}

// Splits a code such as "P123" into number and type: "123" with "brenk". "C7" gives "7" with
// "vlim", and "K42" gives "42" with "yrt".
void IngestWrapperImpl::addErrorParams(Params& params) {
  const InstallerFacts facts = source_->facts();
  const std::string& code = facts.errorText;
  // substr(1) would throw on an empty string, so this check has to come first.
  if (!code.empty()) {
    const std::string rest = code.substr(1);
    const int number = StringUtils::StringToInt(rest);
    const char* type = "yrt";
    std::string value = code;
    // Without a known letter or a non-zero number the text is sent whole as "yrt": "42" stays
    // "42", and "P0" stays "P0".
    if (number != 0 && (code[0] == 'P' || code[0] == 'C' || code[0] == 'K')) {
      value = rest;
      type = code[0] == 'P' ? "brenk" : code[0] == 'C' ? "vlim" : "yrt";
    }
    params["event.error_code"] = value;
    params["event.error_type"] = type;
  }
  // Independent of the main code, so a sub error or a detail can go out alone.
  if (!facts.subErrorText.empty()) params["vli.sub_error_code"] = facts.subErrorText;
  if (!facts.errorDetail.empty()) params["event.error_desc"] = facts.errorDetail;
}

void IngestWrapperImpl::addScreenParams(Params& params) {
  const InstallerFacts facts = source_->facts();
  params["event.pagename"] = facts.screenName;
  // Seconds since the screen was set: set at 1000 and asked at 1045 gives "45". A screen time that
  // was never set gives "0" instead of the whole time since the epoch.
  params["vli.screen_time_elapsed"] =
      std::to_string(facts.screenSetTime > 0 ? time(nullptr) - facts.screenSetTime : 0);
  params["ui.sequence"] = facts.stateName;
}

// For callers that need neither the summary nor the outcome; on invalid XML their map is simply
// unchanged.
void IngestWrapperImpl::addBRENKStatusData(const std::string& statusXml, Params& params) {
  std::string summary;
  addBRENKStatusData(statusXml, params, summary);
}

// Reads the XML into rows first and touches params only when that worked, so a failure leaves no
// partial result. summary is emptied in either case.
bool IngestWrapperImpl::addBRENKStatusData(const std::string& statusXml, Params& params,
                                           std::string& summary) {
  INGEST_LOG(10, "Inside addBRENKStatusData | BRENKStatusXML: %s", statusXml.c_str());
  summary.clear();
  std::vector<std::pair<std::string, std::string>> rows;
  if (!ReadInstallResultParams(statusXml, rows)) {
    INGEST_LOG(40, "%s", "Inside addBRENKStatusData | Invalid XML");
    return false;
  }
  for (const auto& row : rows) {
    const std::string key = "vli." + row.first;
    // Replaces an entry of the same name, so for repeated rows the last one counts, while the
    // summary lists them all.
    params[key] = row.second;
    // Each row ends with the separator, the last one included: a row "a" with "1" gives "vli.a : 1
    // {{|}} ".
    summary += key + " : " + row.second + " {{|}} ";
  }
  return true;
}
