/*
 * Downloads the feature service's XML reply and turns its entries into switches, a version and
 * lists kept in the object's members. fetchFeatures builds and sends the request, then hands the
 * body to checkFeatureList, which chooses the handling by entry id and ignores ids it does not
 * know. The self-update rule and the error-code list are JSON text inside the XML, while the
 * reference products are XML inside XML. Nothing is cleared before a reply is read, so a second
 * reply builds on what the first one left.
 */
#include "FeaturesData.h"

#include <json/json.h>

#include <cstdarg>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "ConfigXml.h"
#include "foundation/HTTPConnector.h"
#include "CoreLog.h"
#include "SafeJson.h"
#include "foundation/LogCallback.h"
#include "foundation/OSInfo.h"
#include "foundation/ServiceUrl.h"
#include "foundation/ServiceWaits.h"
#include "foundation/StringUtils.h"
#include "foundation/XMLParser.h"
#include "platform/Settings.h"

namespace {

const char kTag[] = "FeaturesData";

// Compared exactly, so any other spelling or letter case of the state counts as not enabled.
const char kEnabled[] = "ENABLED";
// Looked for anywhere inside an entry's id, so several entries with longer ids can each offer a
// version; the other ids below must match in full.
const char kSelfUpdateFeature[] = "com.zorvo.vld.update";
const char kReferenceProductsFeature[] = "com.zorvo.vli.additional.reference.products";
const char kEnableHrvFeature[] = "com.zorvo.vli.fg.feature.enableHrv";
const char kHrvPrecheckDisableFeature[] = "com.zorvo.vli.fg.feature.hrvPrecheckDisable";
const char kVcRedistDisableFeature[] = "com.zorvo.vli.fg.feature.vcRedistHandlingDisable";

constexpr int32_t kRequestTimeoutSeconds = 60;


// The non-empty pieces between separators.
std::vector<std::string> SplitEntries(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  quenta::SplitString(pieces, text, separator);
  std::vector<std::string> entries;
  for (auto& piece : pieces) {
    if (!piece.empty()) entries.push_back(std::move(piece));
  }
  return entries;
}

// A missing key and an empty value look the same to the caller, which lets the parsers test for
// both with empty().
std::string ValueOf(const std::map<std::string, std::string>& map, const char* key) {
  auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

}  // namespace

std::string FeaturesData::makeBearerToken(const UserProfile& profile) {
  // Returning an empty string instead of a bare "Bearer " lets fetchFeatures leave the header out
  // altogether.
  if (profile.accessToken.empty()) return "";
  return "Bearer " + profile.accessToken;
}

// The service's switch is not enough: without a manifest address HRV counts as off. The parsers
// here do not fill hrvManifestUrl, so it has to be set from elsewhere.
bool FeaturesData::isHrvEnabled() const { return hrvEnabled && !hrvManifestUrl.empty(); }

// Splits the list on each call and compares whole entries. With "12|130", the code "12" matches,
// but "1" and "30" do not. An empty code is turned away first.
bool FeaturesData::isHrvErrorCode(const std::string& code) const {
  if (!isHrvEnabled() || code.empty()) return false;
  for (const auto& entry : SplitEntries(hrvErrorCodeList, "|")) {
    if (entry == code) return true;
  }
  return false;
}

bool FeaturesData::fetchFeatures() {
  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string url = context->configXml.getFeatureServiceUrl();

  quenta::HTTPRequestInfo request;
  quenta::HTTPConnector::ParseURL(url, &request);
  const size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    request.urlBase = quenta::ToLowerCopy(url.substr(0, schemeEnd)) + "://" + request.urlBase;
  }
  request.method = "GET";
  request.timeoutSeconds = kRequestTimeoutSeconds;
  request.headers["x-zorvo-app-id"] = "VelmoraInstaller";
  request.headers["x-zorvo-app-version"] = kInstallerVersion;
  request.headers["Accept"] = "application/xml";

  const std::string bearer =
      context->userProfile ? makeBearerToken(*context->userProfile) : std::string();
  if (!bearer.empty()) {
    // The token is only as safe as the channel it travels on.
    if (quenta::IsAcceptableServiceUrl(url, platform::GetSettings().allowLoopbackHttp)) {
      request.headers["Authorization"] = bearer;
    } else {
      // Only the header is dropped: the request still goes out, without a token, and the log line
      // does not contain the token.
      CoreLog(kTag, 40, "", "%s",
          "Access token withheld from the feature request: the address is neither https nor "
          "an allowed loopback http address");
    }
  }

  quenta::HTTPConnector connector;
  if (!context->proxyUser.empty()) {
    connector.SetProxyCredentials(context->proxyUser, context->proxyPassword);
  }
  quenta::HTTPParameterMap responseHeaders;
  std::string body;
  int32_t result = quenta::kHTTPResultSuccess;
  {
    // The inner block limits the membership in serviceWaits to the send itself, and it ends while
    // connector, which it was given, is still alive.
    quenta::ServiceWaits::Member waited(&context->serviceWaits, connector);
    result = connector.SendHTTPRequest(request, &responseHeaders, &body);
  }
  // Leaves before the body is stored, so responseText keeps the last reply that was received in
  // full or in part without a cancel.
  if (result == quenta::kHTTPResultCancelled) {
    CoreLog(kTag, 30, "", "%s", "Features request cancelled");
    return false;
  }
  // Otherwise the result is not looked at: whatever body came back is all there is to read.
  if (!body.empty()) responseText = body;

  if (body.empty()) {
    CoreLog(kTag, 40, "", "%s", "Could not get FeaturesData data since it is empty");
    return false;
  }
  // Since the transport result is ignored, the parser decides: a body that is not XML gives false,
  // while XML without feature entries gives true and leaves the members unchanged.
  return checkFeatureList(responseText);
}

// Walks the entries in document order and sends each to the matching parser or switch. A problem
// inside one entry's data is logged by its parser and does not stop the loop or change the return
// value.
bool FeaturesData::checkFeatureList(const std::string& reply) {
  XMLParser parser;
  if (!parser.initWithXMLString(reply)) return false;

  int count = 0;
  XMLNodeList entries = parser.getNodeListForXQuery("//feature-response/feature-entry", &count);
  for (int i = 0; entries != nullptr && i < count; ++i) {
    XMLNode entry = parser.getNodeAtIndexFromNodeList(entries, i);
    if (entry == nullptr) continue;
    const auto attributes = parser.getAttributeMapFromNode(entry);
    const std::string id = ValueOf(attributes, "id");
    const std::string state = ValueOf(attributes, "state");
    const std::string data = ValueOf(parser.getMapFromNode(entry), "data");
    if (id.empty()) continue;
    const bool enabled = state == kEnabled;

    if (id.find(kSelfUpdateFeature) != std::string::npos) {
      // Receives the state as well, because the rule parser does its own check and logs a disabled
      // flag.
      parseSelfUpdateRule(id, state, data);
    } else if (id == kReferenceProductsFeature) {
      // Read whatever the entry's state is, unlike the switches below.
      parseReferenceProductList(data);
    } else if (id == kEnableHrvFeature && enabled) {
      // Set before the list is parsed, so unreadable data still leaves HRV switched on, though
      // with no new codes to match.
      hrvEnabled = true;
      parseHrvErrorCodeList(data);
    } else if (id == kHrvPrecheckDisableFeature && enabled) {
      // The switches move one way only: an entry that is present but not enabled leaves the
      // current value alone instead of restoring the default.
      hrvPrecheckConsent = false;
    } else if (id == kVcRedistDisableFeature && enabled) {
      vcRedistHandlingDisabled = true;
    }
  }

  // Done after the loop so that the gateway gets just the final choice, not each candidate that
  // was the highest for a while.
  if (!highestCompatibleSelfUpdateVersion.empty()) {
    CoreLog(kTag, 30, "", "Inside checkFeatureList | SelfUpdateVersion found for user: %s for feature:%s",
        highestCompatibleSelfUpdateVersion.c_str(), selfUpdateFeatureId.c_str());
    ApplicationContext* context = ApplicationContext::getInstance();
    if (context->messageGateway) {
      context->messageGateway->sendZvlVersion(highestCompatibleSelfUpdateVersion);
    }
  }
  return true;
}

// Takes one update offer and keeps it if the running OS lies within the rule for this platform and
// the version beats the one already held. Each early return leaves the earlier choice in place.
void FeaturesData::parseSelfUpdateRule(const std::string& id, const std::string& state,
                                       const std::string& data) {
  // Also the key under "rules" in the feature's JSON, so the spelling must match what the service
  // sends.
  const char* platformName = ApplicationContext::isArm64() ? "macarm64" : "osx10";
  quenta::OSVersionInfo versionInfo;
  quenta::GetCurrentOSVersion(versionInfo);
  std::string osVersion;
  quenta::GetOSVersionStringFromOSVersion(versionInfo, osVersion);
  CoreLog(kTag, 30, "", "Platform:%s CurrentOSVersion: %s", platformName, osVersion.c_str());

  if (state != kEnabled) {
    CoreLog(kTag, 30, "", "Update feature flag is disabled: %s", id.c_str());
    return;
  }

  Json::Value feature;
  if (!safejson::Parse(data, &feature, true)) {
    CoreLog(kTag, 40, "", "%s", "Inside checkFeatureList | Unable to parse featureJsonStr");
    return;
  }
  const std::string version = safejson::Text(feature, "version");
  if (version.empty()) {
    CoreLog(kTag, 40, "", "%s", "Inside checkFeatureList | version is missing from featureValue");
    return;
  }
  const Json::Value* rules = safejson::Member(feature, "rules");
  if (rules == nullptr || !rules->isObject()) {
    CoreLog(kTag, 40, "", "%s", "Inside checkFeatureList | RulesNode is missing from featureValue");
    return;
  }

  const std::string rule = safejson::Text(*rules, platformName);
  const size_t dash = rule.find('-');
  // Has to come before the slicing below: front() and back() need a non-empty string, and the
  // offsets need a real dash position.
  if (rule.empty() || dash == std::string::npos) {
    CoreLog(kTag, 10, "", "Inside checkFeatureList | No rule is defined for current platform:(%s)",
        platformName);
    return;
  }

  // "[a-b]", "(a-b)" and their mixes; an empty bound is open.
  const bool lowerInclusive = rule.front() == '[';
  const bool upperInclusive = rule.back() == ']';
  // With "[10.15-12.0)" the dash is at 6, so lower is the 5 characters from 1, "10.15"; upperEnd
  // is 11, so upper is the 4 characters from 7, "12.0". In "[10.15-)" upperEnd equals dash + 1 and
  // upper stays empty.
  const std::string lower = dash > 1 ? rule.substr(1, dash - 1) : std::string();
  const size_t upperEnd = rule.size() - 1;
  const std::string upper =
      upperEnd > dash + 1 ? rule.substr(dash + 1, upperEnd - dash - 1) : std::string();
  CoreLog(kTag, 10, "",
      "Inside checkFeatureList | LowerBound:(%s) UpperBound:(%s) lowerBoundInclusive:(%d) "
      "upperBoundInclusive:(%d)",
      lower.c_str(), upper.c_str(), lowerInclusive ? 1 : 0, upperInclusive ? 1 : 0);

  // The arguments are swapped between the two calls so that -1 means strictly inside the range on
  // both sides. An open bound is given -1 directly and so always passes.
  const int lowerResult = lower.empty() ? -1 : quenta::CompareVersions(lower, osVersion);
  const int upperResult = upper.empty() ? -1 : quenta::CompareVersions(osVersion, upper);
  CoreLog(kTag, 10, "", "Inside checkFeatureList | LowerBoundResult:(%d) UpperBoundResult:(%d)", lowerResult,
      upperResult);

  // For "[10.15-12.0)" on OS 12.0 the lower result is -1 and passes, but the upper result is 0
  // with an exclusive bound, so the offer is refused; a closing "]" would accept it.
  const bool aboveLower = lowerResult == -1 || (lowerInclusive && lowerResult == 0);
  const bool belowUpper = upperResult == -1 || (upperInclusive && upperResult == 0);
  if (!aboveLower || !belowUpper) return;

  CoreLog(kTag, 10, "", "Inside checkFeatureList | Feature compatible with SUVersion:(%s)", version.c_str());
  // Only a strictly higher version replaces the held one, so on a tie the entry that came first
  // keeps its feature id.
  if (!highestCompatibleSelfUpdateVersion.empty() &&
      quenta::CompareVersions(version, highestCompatibleSelfUpdateVersion) != 1) {
    return;
  }
  CoreLog(kTag, 10, "", "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(%s)",
      version.c_str());
  // Version and id change together, because checkFeatureList logs them as a pair.
  highestCompatibleSelfUpdateVersion = version;
  selfUpdateFeatureId = id;
}

// Adds the names of the products whose parent list mentions this installer's main or secondary
// code, or "*". A bad product is skipped and the rest are still read.
void FeaturesData::parseReferenceProductList(const std::string& data) {
  CoreLog(kTag, 30, "", "Inside parseReferenceProductList. FeatureData: %s", data.c_str());
  if (data.empty()) {
    CoreLog(kTag, 40, "", "%s", "Inside parseReferenceProductList. Ignoring parsing due to empty feature data");
    return;
  }
  XMLParser parser;
  if (!parser.initWithXMLString(data)) {
    CoreLog(kTag, 40, "", "%s",
        "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data");
    return;
  }

  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string sapCode = context->configXml.getSapCode();
  const std::string secondarySapCode = context->configXml.getSecondarySapCode();

  int count = 0;
  XMLNodeList products = parser.getNodeListForXQuery("//refProductList/refProduct", &count);
  for (int i = 0; products != nullptr && i < count; ++i) {
    XMLNode product = parser.getNodeAtIndexFromNodeList(products, i);
    if (product == nullptr) continue;
    const auto fields = parser.getMapFromNode(product);
    const std::string name = ValueOf(fields, "name");
    const std::string parents = ValueOf(fields, "parentProductList");
    if (name.empty() || parents.empty()) {
      CoreLog(kTag, 40, "", "%s", "Inside parseReferenceProductList. Invalid reference product");
      continue;
    }
    // Can be empty although parents is not: a value made up only of separators, such as "{|}",
    // holds no codes.
    const std::vector<std::string> parentCodes = SplitEntries(parents, "{|}");
    if (parentCodes.empty()) {
      CoreLog(kTag, 40, "",
          "Inside parseReferenceProductList. Ignoring %s reference product as "
          "parentProductList data is missing",
          name.c_str());
      continue;
    }
    for (const auto& code : parentCodes) {
      // Empty codes were dropped by SplitEntries, so an empty secondary code cannot match by
      // accident.
      if (code == "*" || code == sapCode || code == secondarySapCode) {
        CoreLog(kTag, 30, "", "Inside parseReferenceProductList. Adding %s to the refProductList",
            name.c_str());
        referenceProducts.push_back(name);
        // One match is enough; without the break a product listing both "*" and the main code
        // would be added twice.
        break;
      }
    }
  }
  // Counts the whole vector, including names added by earlier entries or replies.
  CoreLog(kTag, 30, "", "Inside parseReferenceProductList. %d reference product(s) added for %s",
      static_cast<int>(referenceProducts.size()), sapCode.c_str());
}

// Empty or unparsable data returns early and keeps the previous list, while parsable data replaces
// it, even with an empty list if errorCodeList is missing.
void FeaturesData::parseHrvErrorCodeList(const std::string& data) {
  CoreLog(kTag, 30, "", "Inside parseHrvErrorCodeList. FeatureData: %s", data.c_str());
  if (data.empty()) {
    CoreLog(kTag, 40, "", "%s", "Inside parseHrvErrorCodeList. Ignoring parsing due to empty feature data");
    return;
  }
  Json::Value root;
  if (!safejson::Parse(data, &root, true)) {
    CoreLog(kTag, 40, "", "%s", "Inside parseHrvErrorCodeList. Parsing failed");
    return;
  }
  const Json::Value* list = safejson::Member(root, "errorCodeList");
  // A value that is not a string, such as a JSON array, is treated like a missing one. The text is
  // kept unsplit, as isHrvErrorCode splits it on use.
  hrvErrorCodeList = list != nullptr && list->isString() ? list->asString() : std::string();
  if (hrvErrorCodeList.empty()) {
    CoreLog(kTag, 40, "", "%s", "Inside parseHrvErrorCodeList. errorCodeList not found");
  }
}
