/*
 * Fills one map of text values from config XML, an embedded JSON description and single setters,
 * then answers typed questions from that map. General key and value pairs pass through storeValue,
 * which checks service addresses, while a few fixed keys are written directly. Loading the XML
 * empties the map, so it has to come before the JSON merge and the setters. The run facts must
 * also be set before the merge, because reading the product size fixes the platform list. Address
 * getters try the map first, then the platform settings, then built-in hosts chosen by
 * environment.
 */
#include "ConfigXml.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <string>

#include "foundation/ServiceUrl.h"
#include "foundation/StringUtils.h"
#include "foundation/XMLParser.h"
#include "platform/JsonReader.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"

// Calls logCallback_ without a null check; the constructor and setLogCallback keep it set by
// falling back to ProgramLogCallback. It names a member, so it works only inside ConfigXml's
// methods, not in the free helpers below.
#define CONFIG_LOG(level, ...) logCallback_((level), "YRTB", "ConfigXml", "", "", __VA_ARGS__)

namespace {

// What follows this prefix in a feature name becomes the configuration key: the prefix followed by
// "locale" sets "locale".
const char kFeaturePrefix[] = "com.zorvo.vli.fg.static.";
const char kPackagePath[] = "/core/v1/applications";
const char kProductPath[] =
    "/core/v5/products/all?channel=vlm&channel=sti&channel=services&channel=mobileApps";
const char kFeaturePath[] = "/zorvo-kwz-external/core/v3/features";

// Keys whose values are addresses the installer fetches from.
bool IsServiceAddressKey(const std::string& key) {
  // The match is exact and case-sensitive. A new address key must be added here, or storeValue
  // will store its value unchecked.
  return key == "packageServiceUrl" || key == "productServiceUrl" || key == "featureServiceUrl" ||
         key == "manifestUrl";
}

// The caller must have checked isIntegral() first. Signed is tried first, so negatives keep their
// sign; a value above the signed range, such as 18446744073709551615, takes the unsigned branch.
std::string IntegralText(const Json::Value& value) {
  if (value.isInt64()) return std::to_string(value.asInt64());
  return std::to_string(value.asUInt64());
}

// A member's text form: strings as they are, numbers in decimal, booleans as "true"/"false";
// null, missing, arrays and objects give "".
std::string TextOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
    case Json::uintValue:
      return IntegralText(value);
    case Json::realValue:
      // A real with no fraction prints as an integer, so 3.0 gives "3" and not "3.0"; 2.5 keeps
      // its decimal text.
      return value.isIntegral() ? IntegralText(value) : value.asString();
    default:
      return std::string();
  }
}

// A member of an object, null when the value is no object or lacks it.
const Json::Value& Member(const Json::Value& object, const char* name) {
  // One shared null lets the function return a reference in every case, and lets calls be nested
  // without checks between them.
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  // find takes the name as a begin and end pointer pair and adds nothing to the object. It must
  // not be called on an array or a scalar, hence the isObject test before it.
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found != nullptr ? *found : kNull;
}

}  // namespace

ConfigXml::ConfigXml() : logCallback_(quenta::ProgramLogCallback) {}

ConfigXml::~ConfigXml() = default;

void ConfigXml::setRunFacts(const RunFacts& facts) { runFacts_ = facts; }

void ConfigXml::setLogCallback(QuentaLogCallback callback) {
  logCallback_ = callback != nullptr ? callback : quenta::ProgramLogCallback;
}

// Gate for keys that come from outside. The methods that write parameters_ directly use fixed
// keys, none of them a service address, so no address enters the map unchecked. Other keys are
// stored even when the value is empty, which replaces an earlier value.
bool ConfigXml::storeValue(const std::string& key, const std::string& value, const char* source) {
  if (!IsServiceAddressKey(key)) {
    parameters_[key] = value;
    return true;
  }
  // An empty address is no address: it must not hide an earlier one or the default.
  if (value.empty()) {
    CONFIG_LOG(40, "Ignoring empty service address %s from %s", key.c_str(), source);
    return false;
  }
  if (!quenta::IsAcceptableServiceUrl(value, platform::GetSettings().allowLoopbackHttp)) {
    CONFIG_LOG(40,
               "Ignoring service address %s from %s: it must be https, or http to a loopback "
               "address when allowed. Value: %s",
               key.c_str(), source, value.c_str());
    return false;
  }
  parameters_[key] = value;
  return true;
}

// ---- Loading ----

bool ConfigXml::initWithXmlString(const std::string& text) {
  // Cleared before parsing, so values from an earlier load are gone even when the new text is
  // unreadable. Each path returns true, so the result does not tell a caller whether anything was
  // read.
  parameters_.clear();
  XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    CONFIG_LOG(40, "Config xml could not be parsed; configuration left empty");
    return true;
  }
  XMLNode root = nullptr;
  if (!parser.getRootNode(root) || root == nullptr) return true;
  for (const auto& entry : parser.getMapFromNode(root)) {
    storeValue(entry.first, entry.second, "config.xml");
  }
  return true;
}

// Returns false only for text that does not parse. Valid JSON that is not an object changes
// nothing and still counts as success.
bool ConfigXml::mergeEmbeddedJson(const std::string& text) {
  Json::Value root;
  std::string errors;
  if (!platform::ParseJson(text, &root, &errors)) {
    // Only errors that mention nesting are logged; other parse errors show up just as the false
    // result.
    if (errors.find("nesting") != std::string::npos)
      CONFIG_LOG(40, "Embedded json could not be read: %s", errors.c_str());
    return false;
  }
  if (!root.isObject()) {
    CONFIG_LOG(40, "Embedded json is not an object; nothing merged");
    return true;
  }

  // Maps JSON member names to configuration keys. They are not all alike: "sapcode" is stored as
  // "sapCode", and lookups are case-sensitive.
  static const struct {
    const char* member;
    const char* key;
  } kCopied[] = {{"sapcode", "sapCode"},
                 {"version", "version"},
                 {"environment", "environment"},
                 {"packageServiceUrl", "packageServiceUrl"}};
  for (const auto& copied : kCopied) {
    // TextOf lets a numeric version such as 12 arrive as "12". An empty result is skipped, so the
    // value from config.xml stands.
    std::string value = TextOf(Member(root, copied.member));
    if (!value.empty()) storeValue(copied.key, value, "embedded json");
  }

  // The order decides who wins on a shared key: contextParams override the members copied above,
  // features override contextParams, and a usable architecture size is written last.
  readContextParams(root);
  readValuesFromFGFeaturesList(root);
  readProductSize(root);
  return true;
}

// Keeps contextParams in two forms: the whole member as one line of text, and its members one by
// one. A missing member is serialized as JSON null, so the text form is then "null".
void ConfigXml::readContextParams(const Json::Value& root) {
  const Json::Value& params = Member(root, "contextParams");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  // Decoding comes before line breaks are dropped, so a break written as %0A inside a value
  // disappears too. The indentation spaces stay in the text.
  std::string encoded = PercentDecode(Json::writeString(writer, params));
  std::string flat;
  flat.reserve(encoded.size());
  for (char c : encoded) {
    if (c != '\n' && c != '\r') flat.push_back(c);
  }
  parameters_["contextParams"] = flat;
  if (!params.isObject()) return;

  // Strings and whole numbers go to the flat map and to contextParamMap_; nested objects go only
  // to contextParamObjects_. Booleans, fractions, arrays and nulls are skipped.
  for (const std::string& name : params.getMemberNames()) {
    const Json::Value& value = params[name];
    if (value.isString()) {
      std::string text = value.asString();
      if (!text.empty() && storeValue(name, text, "embedded json contextParams")) {
        // Copied only after storeValue accepted it, so a refused service address is not in this
        // map either. Later overrides in parameters_ do not reach this copy.
        contextParamMap_[name] = text;
      }
    } else if (value.isIntegral()) {
      // Full 64-bit text: a 32-bit cut would hand out a different number.
      std::string text = IntegralText(value);
      if (storeValue(name, text, "embedded json contextParams")) contextParamMap_[name] = text;
    } else if (value.isObject()) {
      bool deepLink = name == "deepLinkParams";
      for (const std::string& inner : value.getMemberNames()) {
        const Json::Value& item = value[inner];
        // Only non-empty strings are kept from a nested object; numbers and deeper objects are
        // passed over.
        if (!item.isString() || item.asString().empty()) continue;
        // Deep-link pairs become options of the launched desktop app: a key must not be able
        // to pose as another option or carry its own value.
        if (deepLink &&
            (inner.empty() || inner[0] == '-' || inner.find('=') != std::string::npos)) {
          CONFIG_LOG(40, "Dropping deep link parameter with unusable key: %s", inner.c_str());
          continue;
        }
        contextParamObjects_[name][inner] = item.asString();
      }
    }
  }
}

// Turns feature entries into configuration values. An unusable entry is logged and skipped without
// stopping the rest, and when two entries give the same key the later one wins.
void ConfigXml::readValuesFromFGFeaturesList(const Json::Value& root) {
  const Json::Value& features = Member(root, "features");
  if (!features.isArray() || features.empty()) {
    CONFIG_LOG(40, "Inside readValuesFromFGFeaturesList. featureList is empty");
    return;
  }
  // sizeof counts the terminating zero, which is not part of the prefix.
  const size_t prefixLength = sizeof(kFeaturePrefix) - 1;
  for (const Json::Value& element : features) {
    std::string feature = TextOf(Member(element, "feature"));
    if (feature.empty()) {
      CONFIG_LOG(40, "Inside readValuesFromFGFeaturesList. featureKey is empty");
      continue;
    }
    // compare shortens its range to the string's length, so a name shorter than the prefix is a
    // mismatch and does not throw.
    if (feature.compare(0, prefixLength, kFeaturePrefix) != 0) {
      CONFIG_LOG(40, "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for key:%s",
                 feature.c_str());
      continue;
    }
    std::string key = feature.substr(prefixLength);
    // A name that is exactly the prefix passes the test above and leaves no key.
    if (key.empty()) {
      CONFIG_LOG(40, "Inside readValuesFromFGFeaturesList. featureKey is empty");
      continue;
    }
    std::string value = TextOf(Member(element, "data"));
    if (value.empty()) {
      CONFIG_LOG(40, "Inside readValuesFromFGFeaturesList. featureValue is empty for key %s",
                 key.c_str());
      continue;
    }
    if (storeValue(key, value, "embedded json features")) {
      CONFIG_LOG(30, "Inside readValuesFromFGFeaturesList. Adding param:: %s : %s", key.c_str(),
                 value.c_str());
    }
  }
}

// Takes the size from the first platform code, in priority order, that has a non-empty entry. The
// JSON names are expected in lower case, so "OSX10-64" is looked up as "osx10-64".
void ConfigXml::readProductSize(const Json::Value& root) {
  const Json::Value& architectures = Member(root, "architectures");
  if (!architectures.isObject()) return;
  for (const std::string& code : initPlatformPriorityList()) {
    std::string lower = quenta::ToLowerCopy(code);
    const Json::Value& entry = Member(architectures, lower.c_str());
    if (!entry.isObject() || entry.empty()) continue;
    std::string size = TextOf(Member(entry, "productSize"));
    // That first entry settles the matter. If its size parses to 0, the earlier productSize stays
    // and no later platform is tried.
    if (StringUtils::ParseNumber(size) != 0) parameters_["productSize"] = size;
    return;
  }
}

// Decodes in a single pass: "%2F" becomes 2 * 16 + 15 = 47, a slash, while "%2541" becomes "%41"
// and is not decoded again. A plus sign stays a plus sign.
std::string ConfigXml::PercentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal; otherwise the percent sign is copied as it is, so
    // "100%" and "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A refused service address is only logged; the caller gets no sign of it.
void ConfigXml::setValue(const std::string& key, const std::string& value) {
  storeValue(key, value, "a configuration property");
}

void ConfigXml::setEnvironment(const std::string& value) { parameters_["environment"] = value; }

// Only the exact text "true" sets the flag, and other texts do not clear it once set.
void ConfigXml::setContextGuid(const std::string& guid, const std::string& initText) {
  parameters_["context_guid"] = guid;
  if (initText == "true") contextInit_ = true;
}

void ConfigXml::setIgnoreProductInstall() { parameters_["ignoreProductInstall"] = "true"; }

// ---- Reading ----

std::string ConfigXml::getValue(const std::string& key) const {
  // Uses find because operator[] would insert an empty entry, which hasKey would then report as
  // present.
  auto found = parameters_.find(key);
  return found != parameters_.end() ? found->second : std::string();
}

// True also for a key stored with an empty value, which getValue cannot tell from an absent one.
bool ConfigXml::hasKey(const std::string& key) const { return parameters_.count(key) != 0; }

bool ConfigXml::isTrue(const char* key) const { return getValue(key) == "true"; }

// Upper case here is what lets isSuiteAppSapCode compare against fixed capitals.
std::string ConfigXml::getSapCode() const { return quenta::ToUpperCopy(getValue("sapCode")); }
std::string ConfigXml::getSecondarySapCode() const { return getValue("secondarySapCode"); }
std::string ConfigXml::getVersion() const { return getValue("version"); }
std::string ConfigXml::getProductName() const { return getValue("productName"); }
std::string ConfigXml::getEnvironment() const {
  return quenta::ToUpperCopy(getValue("environment"));
}
std::string ConfigXml::getManifestUrl() const { return getValue("manifestUrl"); }
int64_t ConfigXml::getProductSize() const {
  return StringUtils::ParseNumber(getValue("productSize"));
}
std::string ConfigXml::getLocale() const { return getValue("locale"); }
std::string ConfigXml::getActionList() const { return getValue("actionList"); }
std::string ConfigXml::getContextID() const { return getValue("contextID"); }
std::string ConfigXml::getComponent() const { return getValue("component"); }
std::string ConfigXml::getVisitorGuid() const { return getValue("visitor_guid"); }
std::string ConfigXml::getCampaignId() const { return getValue("campaign_id"); }
std::string ConfigXml::getVariationId() const { return getValue("variation_id"); }
std::string ConfigXml::getContextParams() const { return getValue("contextParams"); }
// Reads "context_params", a separate key from the "contextParams" text that readContextParams
// builds.
std::string ConfigXml::getContextParamsEncoded() const { return getValue("context_params"); }
std::string ConfigXml::getUserGuid() const { return getValue("userGuid"); }
std::string ConfigXml::getBrowser() const { return getValue("browser"); }
bool ConfigXml::isIgnoreProductInstall() const { return isTrue("ignoreProductInstall"); }
std::string ConfigXml::getContextSvcName() const { return getValue("contextSvcName"); }
std::string ConfigXml::getContextOrigin() const { return getValue("contextOrigin"); }
std::string ConfigXml::getInstallerWaitTime() const {
  std::string value = getValue("installerWaitTime");
  // The default applies only when the value is empty; other text is returned as it stands, without
  // a number check.
  return value.empty() ? "300" : value;
}
bool ConfigXml::isUpdateVldForced() const { return isTrue("updateVLD"); }
bool ConfigXml::isLegacyVintoAvailable() const { return isTrue("legacyVintoAvailable"); }

// Silent and stub mode override the configuration, as does ignoreProductInstall, so a stored
// "true" counts only when none of them holds.
bool ConfigXml::isInAppInstaller() const {
  if (runFacts_.isSilentMode && runFacts_.isSilentMode()) return false;
  if (runFacts_.isStubMode && runFacts_.isStubMode()) return false;
  std::string value = getValue("isInAppInstaller");
  if (value.empty() || isIgnoreProductInstall()) return false;
  return value == "true";
}

std::string ConfigXml::getContextComName() const {
  std::string value = getValue("contextComName");
  // A configured name wins even in stub mode: "Portal" gives "Portal:VLI".
  if (!value.empty()) return value + ":VLI";
  if (runFacts_.isStubMode && runFacts_.isStubMode()) return "AppStore-Mac:VLD";
  return std::string();
}

bool ConfigXml::isSuiteAppSapCode() const {
  std::string sapCode = getSapCode();
  if (sapCode == "KVLC" || sapCode == "KUPQ") return true;
  return isIgnoreProductInstall();
}

// ---- Environment and service addresses ----

bool ConfigXml::isStageEnvironment() const {
  // Tests the same three names as BuiltInBaseUrl; a new stage alias has to go into both.
  std::string environment = getEnvironment();
  return environment == "STG" || environment == "STAGE" || environment == "TEST";
}

bool ConfigXml::isQEEnvironment() const { return getEnvironment() == "QE"; }

const char* ConfigXml::BuiltInBaseUrl(const std::string& environment, bool cdn) {
  // Folds case itself because it is static and may be given raw text. An empty or unknown
  // environment falls through to the last pair of hosts.
  std::string upper = quenta::ToUpperCopy(environment);
  if (upper == "STG" || upper == "STAGE" || upper == "TEST") {
    return cdn ? "https://cdn-stage.velmora-services.invalid"
               : "https://prerelease-stage.velmora-services.invalid";
  }
  if (upper == "QE") {
    return cdn ? "https://cdn-qe.velmora-services.invalid"
               : "https://prerelease-qe.velmora-services.invalid";
  }
  return cdn ? "https://cdn.velmora-services.invalid" : "https://release.velmora-services.invalid";
}

std::string ConfigXml::getServiceBaseUrl(bool cdn) const {
  const auto& services = platform::GetSettings().services;
  auto found = services.find(cdn ? "cdnBase" : "releaseBase");
  // A non-empty setting replaces the host for all environments; the environment matters only for
  // the built-in ones.
  if (found != services.end() && !found->second.empty()) return found->second;
  return BuiltInBaseUrl(getEnvironment(), cdn);
}

std::string ConfigXml::getSignInInterceptOrigin() const {
  static const char kBuiltIn[] = "https://signin-redirect.velmora-services.invalid";
  const platform::Settings& settings = platform::GetSettings();
  auto found = settings.services.find("signinIntercept");
  if (found == settings.services.end() || found->second.empty()) return kBuiltIn;
  std::string origin = found->second;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // The address check comes first, then the search starts just behind "://" so that the scheme's
  // own slashes do not count. A host with a port passes, while a path, query or fragment after it
  // brings back the built-in origin. Trailing slashes were already removed and do no harm.
  if (!quenta::IsAcceptableServiceUrl(origin, settings.allowLoopbackHttp) ||
      origin.find_first_of("/?#", origin.find("://") + 3) != std::string::npos) {
    CONFIG_LOG(40, "Ignoring the sign-in intercept origin setting: it must be an https origin, or http to a loopback address when allowed");
    return kBuiltIn;
  }
  return origin;
}

// Picks the first non-empty of the configured value, the named setting and the base address. Only
// the base gets the path appended; the other two are taken as complete addresses.
std::string ConfigXml::serviceUrl(const char* key, const char* serviceName, bool cdn,
                                  const char* path) const {
  auto configured = parameters_.find(key);
  if (configured != parameters_.end() && !configured->second.empty()) return configured->second;
  const auto& services = platform::GetSettings().services;
  auto found = services.find(serviceName);
  if (found != services.end() && !found->second.empty()) return found->second;
  return getServiceBaseUrl(cdn) + path;
}

std::string ConfigXml::getPackageServiceUrl() const {
  return serviceUrl("packageServiceUrl", "package", true, kPackagePath);
}

std::string ConfigXml::getProductServiceUrl() const {
  return serviceUrl("productServiceUrl", "product", true, kProductPath);
}

// Unlike the package and product services, this one falls back to the release host, hence the
// false.
std::string ConfigXml::getFeatureServiceUrl() const {
  return serviceUrl("featureServiceUrl", "feature", false, kFeaturePath);
}

// ---- Context ----

std::string ConfigXml::getOrCreateContextGuid(std::string& initText) {
  initText = contextInit_ ? "true" : "false";
  auto found = parameters_.find("context_guid");
  // Presence decides, not content: a stored guid is returned even when empty, with initText
  // showing the current flag.
  if (found != parameters_.end()) return found->second;
  std::string guid;
  StringUtils::CreateGUIDString(guid);
  std::string clean;
  // Drops the braces of the registry-style form, so "{1A2B}" would be stored as "1A2B".
  for (char c : guid) {
    if (c != '{' && c != '}') clean.push_back(c);
  }
  parameters_["context_guid"] = clean;
  // The flag stays set, so later calls return the same guid and still report "true".
  contextInit_ = true;
  initText = "true";
  return clean;
}

// Not const, since the first call may create and store the guid.
std::string ConfigXml::getContextGuid() {
  std::string initText;
  return getOrCreateContextGuid(initText);
}

std::map<std::string, std::string> ConfigXml::getDeepLinkParams() const {
  auto found = contextParamObjects_.find("deepLinkParams");
  if (found == contextParamObjects_.end()) return {};
  return found->second;
}

std::map<std::string, std::string> ConfigXml::getContextParamMap() const {
  return contextParamMap_;
}

std::vector<std::string> ConfigXml::initPlatformPriorityList() {
  CONFIG_LOG(30, "Inside initPlatformPriorityList ");
  // Built once and then kept, so run facts set after the first call no longer change the list.
  if (platformPriorityList_.empty()) {
    // A supplied query replaces the platform test even when it answers false.
    bool arm64 = runFacts_.isArm64 ? runFacts_.isArm64() : platform::Architecture() == "arm64";
    bool x64 = runFacts_.isX64 ? runFacts_.isX64() : platform::Architecture() == "x86_64";
    // Most preferred first, with the universal package ahead everywhere. arm64 is tested before
    // x64, so it wins if both report true, and its list still accepts the codes of the x64 list as
    // later choices.
    if (arm64) {
      platformPriorityList_ = {"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"};
    } else if (x64) {
      platformPriorityList_ = {"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"};
    } else {
      platformPriorityList_ = {"MACUNIVERSAL", "OSX10", "OSX"};
    }
  }
  return platformPriorityList_;
}
