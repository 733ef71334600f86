/*
 * Downloads the product catalogue as XML and answers questions about versions, platform builds and
 * custom entries from it. getProductsData runs fetch on fetchThread or on the caller's thread;
 * fetch parses the body into catalogue and then sets fetchState, which readers test through
 * loaded. Version names are filtered and sorted, and getLatestVersion picks the first that passes
 * checkVersionApplicable. Locks are taken in the order threadLock_, fetchLock_, cancelLock_; the
 * fetch path leaves queryLock_ alone, so a reader may join the fetch thread while holding it.
 */
#include "ServiceProductsData.h"

#include <algorithm>
#include <chrono>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "HTTPConnector.h"
#include "OSInfo.h"
#include "ServiceWaits.h"
#include "StringUtils.h"

namespace {

const char kTag[] = "ProductsData";

const char kAllVersionsQuery[] = "/channels/channel/products/product/@version";
// Starts at /platform because it runs on the document that getValueForKeyFromPlatformNode makes
// from a single platform node, not on the whole catalogue.
const char kOSRangeQuery[] = "/platform/systemCompatibility/operatingSystem/range";

// isKnownKey lets these four names through; a new entry has to be added there too, or its queries
// answer an empty string.
const char kCompatibilityCheckScriptKey[] = "compatibilityCheckScript";
const char kSystemRequirementURLKey[] = "systemRequirementURL";
const char kVersionDisabledKey[] = "isVersionDisabled";
const char kTranslationModeKey[] = "translationModeEnabled";

// Set on the fetch thread for its owner, so that the fetch does not wait for itself.
thread_local const ServiceProductsData* fetchingFor = nullptr;

// A catalogue text in a log line: bounded, whatever the server sent.
std::string ForLog(const std::string& text) {
  constexpr size_t kMax = 80;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

}  // namespace

ServiceProductsData::ServiceProductsData() = default;

// cancel comes first, because joining a thread in the middle of a request could otherwise last
// until that request times out.
ServiceProductsData::~ServiceProductsData() {
  cancel();
  std::lock_guard<std::mutex> guard(threadLock_);
  fetchThread.Stop(nullptr, false);
}

// Sets cancelled_ under the lock that fetch holds while registering its connector, so a fetch
// either sees the flag and gives up or is visible here through running_. With no request running,
// the loop is skipped.
void ServiceProductsData::cancel() {
  std::unique_lock<std::mutex> lock(cancelLock_);
  cancelled_ = true;
  // Given again until the fetch has ended: a connector clears its cancel as its exchange
  // starts, so one given between the registration and that start would be lost.
  while (running_ != nullptr) {
    running_->CancelRequest();
    // The wait gives up cancelLock_, which lets fetch clear running_. The connector lives on
    // fetch's stack, so it is touched only with the lock held and running_ set.
    fetchEnded_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void ServiceProductsData::joinFetchThread() {
  // The fetch thread must return before touching threadLock_: another thread may hold that lock
  // while joining this one, and both would wait for ever.
  if (fetchingFor == this) return;
  std::lock_guard<std::mutex> guard(threadLock_);
  fetchThread.Stop(nullptr, false);
}

// Scans once, counting a new part at each dot. "24.1.0" passes; "1..2" fails at the second dot
// because no digit precedes it, "1.2." fails at the end for the same reason, and "1.2.3.4.5.6"
// fails at its fifth dot because parts is already 5.
bool ServiceProductsData::isDottedVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  int parts = 1;
  bool digitBefore = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore && parts < 5) {
      ++parts;
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

bool ServiceProductsData::isKnownKey(const std::string& key) {
  if (key == kCompatibilityCheckScriptKey || key == kSystemRequirementURLKey ||
      key == kVersionDisabledKey || key == kTranslationModeKey) {
    return true;
  }
  CoreLog(kTag, 40, "", "Refusing a query for the unknown custom entry %s", ForLog(key).c_str());
  return false;
}

bool ServiceProductsData::isVersionGreater(const std::string& a, const std::string& b) {
  return quenta::CompareVersions(a, b) == 1;
}

std::string ServiceProductsData::productQuery(const std::string& version) {
  return "/channels/channel/products/product[@version=" + XMLParser::QuoteXPathLiteral(version) +
         "]";
}

// An empty version leads to getLatestVersion, which comes back here through
// checkVersionApplicable. That ends because the versions it passes on come from the filtered list
// and are not empty; an empty one on that path would recurse without end.
std::string ServiceProductsData::queryableVersion(const std::string& version) {
  const std::string resolved = version.empty() ? getLatestVersion() : version;
  if (isDottedVersion(resolved)) return resolved;
  CoreLog(kTag, 40, "", "Refusing a catalogue query for version \"%s\": not a dotted version",
          ForLog(resolved).c_str());
  return "";
}

// ---- fetching ----

std::string ServiceProductsData::getProductsDataURL() {
  // Without a context the address stays empty; fetch then sends nothing and fails on the empty
  // body.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr) return "";
  std::string url = context->configXml.getProductServiceUrl();
  const uint32_t architecture = context->osArchitecture.load();
  // The parts are appended with "&", so the configured address has to bring the start of its query
  // itself. The architecture decides which builds are asked for: four platform names on arm64,
  // three on x64, and osx10 alone for other values.
  if (architecture == quenta::kOSArchArm64) {
    url += "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
  } else if (architecture == quenta::kOSArchX64) {
    url += "&platform=macuniversal,osx10-64,osx10";
  } else {
    url += "&platform=osx10";
  }
  url += "&_type=xml&productType=Desktop";
  url += "&payload=true";
  if (!sapCode.empty()) url += "&sapCode=" + sapCode;
  return url;
}

void ServiceProductsData::fetchThreadProc(void* productsData) {
  auto* self = static_cast<ServiceProductsData*>(productsData);
  fetchingFor = self;
  self->getProductsData("", false);
  fetchingFor = nullptr;
}

bool ServiceProductsData::getProductsData(const std::string& productCode, bool startThread) {
  if (startThread) {
    std::lock_guard<std::mutex> threadGuard(threadLock_);
    // The previous fetch ends before another starts on the same Thread.
    fetchThread.Stop(nullptr, false);
    // Tested after the join, because the fetch just waited for may have loaded the catalogue. A
    // loaded catalogue is not fetched again, so nodes and cached versions drawn from it stay
    // valid.
    if (loaded()) return true;
    if (!productCode.empty()) {
      // A fetch running directly on another caller's thread may be reading sapCode, so it changes
      // only under fetchLock_. The lock is released before the new thread starts, as that thread
      // needs it.
      std::lock_guard<std::mutex> fetchGuard(fetchLock_);
      sapCode = productCode;
    }
    if (!fetchThread.Start(&ServiceProductsData::fetchThreadProc, this)) {
      CoreLog(kTag, 40, "", "%s", "failed to create a new thread for getting products data.");
      return false;
    }
    return true;
  }
  // The join comes before fetchLock_ is taken: a fetch thread still waiting for that lock could
  // not finish if its joiner held it.
  joinFetchThread();
  // One fetch at a time, whoever asks.
  std::lock_guard<std::mutex> fetchGuard(fetchLock_);
  // A caller that waited for another fetch finds the catalogue loaded and sends no second request;
  // after a failed one it tries again itself.
  if (loaded()) return true;
  if (!productCode.empty()) sapCode = productCode;
  return fetch();
}

// Sends one request and judges the answer in steps: cancelled, HTTP status, empty body, transfer
// result, size, parsing. The first step that fails picks the log line and sets fetchState to 1; a
// later getProductsData call may then fetch again.
bool ServiceProductsData::fetch() {
  CoreLog(kTag, 30, "", "%s", "Getting Products Data");
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const std::string url = getProductsDataURL();

  quenta::HTTPRequestInfo request;
  request.urlBase = url;  // the whole address: no separate path or port
  request.method = "GET";
  request.timeoutSeconds = kRequestTimeoutSeconds;
  request.headers["x-zorvo-app-id"] = "VelmoraInstaller";
  request.headers["Accept"] = "application/xml";

  quenta::HTTPConnector connector;
  if (context != nullptr && !context->proxyUser.empty()) {
    connector.SetProxyCredentials(context->proxyUser, context->proxyPassword);
  }
  {
    // The check and the registration share one hold of the lock. Were they apart, a cancel falling
    // between them would find no connector and the request would still go out.
    std::lock_guard<std::mutex> guard(cancelLock_);
    if (cancelled_) {
      CoreLog(kTag, 30, "", "%s", "Products data not requested: shutting down");
      fetchState = 1;
      return false;
    }
    running_ = &connector;
  }
  quenta::HTTPParameterMap responseHeaders;
  std::string body;
  int32_t result = quenta::kHTTPResultInvalidArguments;
  if (!url.empty()) {
    quenta::ServiceWaits::Member waited(context != nullptr ? &context->serviceWaits : nullptr,
                                        connector);
    result = connector.SendHTTPRequest(request, &responseHeaders, &body);
  }
  const int64_t status = connector.GetLastHTTPStatusCode();
  {
    // Cleared before the connector is destroyed, so cancel cannot call a dead object.
    std::lock_guard<std::mutex> guard(cancelLock_);
    running_ = nullptr;
  }
  fetchEnded_.notify_all();

  if (result == quenta::kHTTPResultCancelled) {
    CoreLog(kTag, 30, "", "%s", "Products data request cancelled");
    fetchState = 1;
    return false;
  }

  // An error page is not the catalogue, even when it is XML: it would list no version and tell
  // the user the product does not fit the machine for a fault of the server.
  if (status != 0 && (status < 200 || status > 299)) {
    CoreLog(kTag, 40, "", "Products data request answered with HTTP status %d",
            static_cast<int>(status));
    fetchState = 1;
    return false;
  }
  if (body.empty()) {
    CoreLog(kTag, 40, "", "%s", "Could not get ProductSpecific data since it is empty");
    fetchState = 1;
    return false;
  }
  if (result != quenta::kHTTPResultSuccess) {
    CoreLog(kTag, 40, "", "Products data request failed with result %d (HTTP status %d)",
            static_cast<int>(result), static_cast<int>(status));
    fetchState = 1;
    return false;
  }
  if (body.size() > kMaxCatalogueBytes) {
    CoreLog(kTag, 40, "", "Products data of %zu bytes is larger than the %zu bytes allowed",
            body.size(), kMaxCatalogueBytes);
    fetchState = 1;
    return false;
  }
  if (!catalogue.initWithXMLString(body)) {
    CoreLog(kTag, 40, "", "%s", "failed in to init products data with XML Parser");
    fetchState = 1;
    return false;
  }
  // Set last: from here loaded is true and readers on other threads query the catalogue, so
  // parsing must be complete.
  fetchState = 0;
  return true;
}

bool ServiceProductsData::waitForProductsData() {
  // Always, not only before the first fetch ends: a repeated fetch after a failed one runs
  // while fetchState still tells of the failure.
  joinFetchThread();
  if (!loaded()) return true;
  return !getProductVersions().empty();
}

// ---- versions ----

std::vector<std::string> ServiceProductsData::getProductVersions() {
  {
    std::lock_guard<std::recursive_mutex> guard(queryLock_);
    if (!productVersions.empty()) return productVersions;
  }
  joinFetchThread();
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  // Tested again because another thread may have filled the list between the two holds of the
  // lock; its versions would otherwise be appended a second time.
  if (!productVersions.empty() || !loaded()) return productVersions;

  std::vector<std::string> found;
  catalogue.stringValueListForXQuery(kAllVersionsQuery, found);
  for (const std::string& version : found) {
    if (isDottedVersion(version)) {
      productVersions.push_back(version);
    } else {
      CoreLog(kTag, 40, "", "Leaving out catalogue version \"%s\": not a dotted version",
              ForLog(version).c_str());
    }
  }
  CoreLog(kTag, 20, "", "Product Versions Count is: %d", static_cast<int>(productVersions.size()));
  // With the highest first, getLatestVersion can pass over the lower versions after its first hit.
  // Duplicates stay in the list.
  std::stable_sort(productVersions.begin(), productVersions.end(), isVersionGreater);
  return productVersions;
}

std::string ServiceProductsData::getLatestVersion() {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  // "0.0" doubles as the mark for "not found yet", so a call made before the catalogue is loaded,
  // or while no version applies, searches again next time.
  if (latestVersion != "0.0") return latestVersion;
  const std::vector<std::string> versions =
      productVersions.empty() ? getProductVersions() : productVersions;
  for (const std::string& version : versions) {
    // With 6.2, 6.1 and 5.9, where 6.2 is disabled, 6.1 becomes latestVersion and 5.9 is then
    // dropped by the comparison without running its queries.
    if (quenta::CompareVersions(latestVersion, version) == -1 && checkVersionApplicable(version)) {
      latestVersion = version;
    }
  }
  CoreLog(kTag, 20, "", "Latest version for the product is %s", latestVersion.c_str());
  return latestVersion;
}

// Tests from the version's own settings to the machine: usable number, not disabled, a French
// build if the locale is fr_FR, and a fitting platform build. The node found is not used, only the
// fact that there is one.
bool ServiceProductsData::checkVersionApplicable(const std::string& version) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  const std::string queried = queryableVersion(version);
  if (queried.empty()) return false;
  if (isVersionDisabled(queried)) return false;
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context != nullptr && context->locale == "fr_FR" && !hasFrenchBuild(queried)) return false;
  XMLNode node = nullptr;
  return getApplicablePlatformNode(queried, node);
}

// The platform-level entry is read only when the product-level one does not say true. A version
// without a fitting build has an empty platform entry and counts as not disabled here;
// checkVersionApplicable turns it down later through getApplicablePlatformNode.
bool ServiceProductsData::isVersionDisabled(const std::string& version) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (quenta::ToLowerCopy(getCustomEntryValue(kVersionDisabledKey, version, false)) == "true") {
    return true;
  }
  if (quenta::ToLowerCopy(getPlatformCustomEntryValue(kVersionDisabledKey, version)) == "true") {
    CoreLog(kTag, 20, "", "Product Version %s Disabled. So skipping this version.",
            version.c_str());
    return true;
  }
  return false;
}

// Without a catalogue the answer is true, so missing data rules no version out. In a loaded one, a
// matching locale under any platform of the version is enough, even a platform that does not fit
// this machine.
bool ServiceProductsData::hasFrenchBuild(const std::string& version) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (!loaded()) return true;
  const std::string queried = queryableVersion(version);
  if (queried.empty()) return false;
  const std::string query = productQuery(queried) +
                            "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or "
                            "@name='mul']";
  if (catalogue.nodeExistsXQuery(query)) return true;
  CoreLog(kTag, 20, "", "French build unavailable for product Version %s : . So skipping this version",
          queried.c_str());
  return false;
}

// ---- platforms ----

bool ServiceProductsData::getApplicablePlatformNode(const std::string& version, XMLNode& node) {
  joinFetchThread();
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  const std::string queried = queryableVersion(version);
  if (queried.empty()) return false;

  XMLNodeList platforms = nullptr;
  const int count = isPlatformsKeyNodeListType("/platform", platforms, queried);
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (count > 0 && platforms != nullptr && context != nullptr) {
    // Priority is the outer loop, so the list's order beats the catalogue's: for a list of A then
    // B and platforms b, a, the node with id a wins. Ids are raised to upper case before
    // comparing, so a lower-case list entry would never match.
    for (const std::string& wanted : context->configXml.initPlatformPriorityList()) {
      for (int i = 0; i < count; ++i) {
        XMLNode platform = catalogue.getNodeAtIndexFromNodeList(platforms, i);
        if (platform == nullptr) continue;
        const auto attributes = catalogue.getAttributeMapFromNode(platform);
        const auto id = attributes.find("id");
        if (id != attributes.end() && quenta::ToUpperCopy(id->second) == wanted) {
          node = platform;
          return true;
        }
      }
    }
  }
  CoreLog(kTag, 40, "", "Inside getApplicablePlatformNode, no Supported platformID present for version %s",
          queried.c_str());
  return false;
}

int ServiceProductsData::isPlatformsKeyNodeListType(const std::string& subPath,
                                                    XMLNodeList& nodeList,
                                                    const std::string& version) {
  joinFetchThread();
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  nodeList = nullptr;
  if (!loaded()) {
    CoreLog(kTag, 50, "", "%s", "Inside isPlatformsKeyNodeListType, productDataXMLParser init failed ");
    return 0;
  }
  // A path of element names below the platforms element, nothing that could change the query.
  const bool plainPath = subPath == "/platform" || subPath.compare(0, 10, "/platform/") == 0;
  // "/platform/languageSet" passes; "/platforms" fails the prefix test, and a bracket or quote,
  // which could add a condition to the query, fails the character test.
  if (!plainPath || subPath.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_@") !=
                        std::string::npos) {
    CoreLog(kTag, 50, "", "Inside isPlatformsKeyNodeListType, refusing the path %s",
            ForLog(subPath).c_str());
    return 0;
  }
  const std::string queried = queryableVersion(version);
  if (queried.empty()) return 0;
  int count = 0;
  nodeList = catalogue.getNodeListForXQuery(productQuery(queried) + "/platforms" + subPath, &count);
  return nodeList == nullptr ? 0 : count;
}

// Writes the node out as text and parses that as a document of its own, so an absolute query sees
// this platform alone and not its siblings. Of several values the first is returned; a missing
// value and a failure both give an empty string.
std::string ServiceProductsData::getValueForKeyFromPlatformNode(const std::string& query,
                                                                XMLNode node) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (query.empty()) {
    CoreLog(kTag, 50, "", "%s", "Inside getValueForKeyFromPlatformNode, key is empty");
    return "";
  }
  std::string platformXml;
  if (node == nullptr || !catalogue.getNodeXMLStringOfNode(node, platformXml)) {
    CoreLog(kTag, 50, "", "%s",
            "Inside getValueForKeyFromPlatformNode, Error in getting XML string of platformNode");
    return "";
  }
  XMLParser platform;
  if (!platform.initWithXMLString(platformXml)) {
    CoreLog(kTag, 50, "", "Inside getValueForKeyFromPlatformNode, Invalid/corrupt platformNodeXMLString : %s",
            platformXml.c_str());
    return "";
  }
  std::vector<std::string> values;
  platform.stringValueListForXQuery(query, values);
  if (values.empty()) return "";
  CoreLog(kTag, 30, "", "Inside getValueForKeyFromPlatformNode, Value For key %s is: %s",
          query.c_str(), values.front().c_str());
  return values.front();
}

// ---- custom entries ----

std::string ServiceProductsData::getCustomEntryValue(const std::string& key,
                                                     const std::string& version,
                                                     bool platformLevel) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (!loaded()) return "";
  if (!isKnownKey(key)) return "";
  const std::string queried = queryableVersion(version);
  if (queried.empty()) return "";
  if (platformLevel) return getPlatformCustomEntryValue(key, queried);

  std::string value;
  catalogue.stringValueForXQuery(productQuery(queried) + "/custom-data/custom-entry[@key=" +
                                     XMLParser::QuoteXPathLiteral(key) + "]/value",
                                 value);
  CoreLog(kTag, 20, "", "Custom Entry Value For key %s is: %s", key.c_str(), value.c_str());
  return value;
}

// Reads the entry from the one build that getApplicablePlatformNode picks, so a setting on a build
// for other machines has no effect.
std::string ServiceProductsData::getPlatformCustomEntryValue(const std::string& key,
                                                             const std::string& version) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (!loaded() || !isKnownKey(key)) return "";
  XMLNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return "";
  return getValueForKeyFromPlatformNode(
      "/platform/custom-data/custom-entry[@key=" + XMLParser::QuoteXPathLiteral(key) + "]/value",
      node);
}

std::string ServiceProductsData::getCompatibilityCheckScript(const std::string& version) {
  // Needed because getCustomEntryValue answers empty at once while the catalogue is not loaded.
  joinFetchThread();
  return getCustomEntryValue(kCompatibilityCheckScriptKey, version, false);
}

std::string ServiceProductsData::getSystemRequirementURL() {
  joinFetchThread();
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  return getCustomEntryValue(kSystemRequirementURLKey, getLatestVersion(), false);
}

bool ServiceProductsData::getOSCompatibilityRange(const std::string& version,
                                                  std::vector<std::string>& ranges) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (!loaded()) return false;
  XMLNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return false;
  const std::string range = getValueForKeyFromPlatformNode(kOSRangeQuery, node);
  if (range.empty()) return false;
  ranges.push_back(range);
  return true;
}

bool ServiceProductsData::getBundleIdForVersion(std::string& bundleId) {
  std::lock_guard<std::recursive_mutex> guard(queryLock_);
  if (!loaded()) return false;
  // When no version applies the latest is "0.0", which passes the dotted check, so the lookup runs
  // and finds no such product. bundleId is then left unchanged.
  const std::string queried = queryableVersion(getLatestVersion());
  if (queried.empty()) return false;
  std::string value;
  if (!catalogue.stringValueForXQuery(
          productQuery(queried) + "/platforms/platform/languageSet/@bundleId", value) ||
      value.empty()) {
    return false;
  }
  bundleId = value;
  return true;
}

bool ServiceProductsData::isTranslationModeEnabled() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr || context->osArchitecture.load() != quenta::kOSArchArm64) return false;
  // The empty version stands for the latest, and the entry comes from its platform build. The
  // comparison is exact, so "True" does not count here, unlike in isVersionDisabled.
  return getCustomEntryValue(kTranslationModeKey, "", true) == "true";
}
