#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/LogCallback.h"

namespace Json {
class Value;
}

// The installer's configuration: one flat map of text values filled from the bundle's
// config.xml, overlaid by the embedded product description, by the properties of
// "VantConfig.xml" and by the option environment, later sources winning key by key. An absent
// key reads as empty; a boolean is true only when its value is exactly "true".
//
// Service addresses (packageServiceUrl, productServiceUrl, featureServiceUrl, manifestUrl) from
// any of those sources must be https, or plain http to a loopback host when the platform
// setting allowLoopbackHttp is on; anything else, an empty value included, is dropped with a
// log line, so the value of an earlier source stands, else the `services` setting, else the
// built-in address. The platform setting `services` replaces the built-in addresses by name:
//   "package", "product", "feature": the whole default address of that service;
//   "cdnBase", "releaseBase": the base address getServiceBaseUrl(true / false) returns;
//   "signinIntercept": the origin the sign-in pages redirect to with their outcome
//   (getSignInInterceptOrigin), under the same address rule;
//   "identity": the identity host the installer's user profile (UserProfileImpl, made by the
//   installer's factory on every road) takes for stage and production alike, for the
//   device-token grant and the organizations; without it the environment's built-in host.
//   "delegation": the web-sign-in delegation service's host (scheme, host and port) that
//   UserProfileImpl asks for the web single-sign-on addresses, for stage and production alike.
//   "eventTracking": the base address (scheme and host, no path) that stands for the
//   event-tracking host of every environment; each environment's path stays;
//   "analyticsIngest": the base address of both ingest hosts (stage and production).
//   "healthCheck": the download network's health-check host (scheme, host and port) that
//   the network check sends HEAD "/ZorvoESD/VLD/healthcheck" to (UserProfileRequests).
//   "content": the content service's host (scheme, host and port) that the onboarding
//   carousel and the survey fetch from and post to, for stage and production alike
//   (ContentServiceRequests); the built-in hosts never resolve.
//   These follow the same address rule; a value that breaks it leaves the built-in host.
//
// Filled on the main thread before other threads read it; it takes no lock.
class ConfigXml {
 public:
  // Facts of the run that the application context decides. A null query reads as false,
  // except the architecture queries, which fall back to the platform's architecture.
  struct RunFacts {
    std::function<bool()> isSilentMode;
    std::function<bool()> isStubMode;
    std::function<bool()> isArm64;
    std::function<bool()> isX64;
  };

  ConfigXml();
  ~ConfigXml();
  ConfigXml(const ConfigXml&) = delete;
  ConfigXml& operator=(const ConfigXml&) = delete;

  void setRunFacts(const RunFacts& facts);
  // Where log lines go (module "YRTB", tag "ConfigXml"); the program-wide callback by default.
  void setLogCallback(QuentaLogCallback callback);

  // Loading and setting.
  bool initWithXmlString(const std::string& text);
  bool mergeEmbeddedJson(const std::string& text);
  void setValue(const std::string& key, const std::string& value);
  void setEnvironment(const std::string& value);
  void setContextGuid(const std::string& guid, const std::string& initText);
  void setIgnoreProductInstall();

  // Plain lookup: empty when absent.
  std::string getValue(const std::string& key) const;
  bool hasKey(const std::string& key) const;

  std::string getSapCode() const;
  std::string getSecondarySapCode() const;
  std::string getVersion() const;
  std::string getProductName() const;
  std::string getEnvironment() const;
  std::string getPackageServiceUrl() const;
  std::string getProductServiceUrl() const;
  std::string getFeatureServiceUrl() const;
  std::string getManifestUrl() const;
  int64_t getProductSize() const;
  std::string getLocale() const;
  std::string getActionList() const;
  std::string getContextID() const;
  std::string getComponent() const;
  std::string getVisitorGuid() const;
  std::string getCampaignId() const;
  std::string getVariationId() const;
  std::string getContextParams() const;
  std::string getContextParamsEncoded() const;
  std::string getUserGuid() const;
  std::string getBrowser() const;
  bool isInAppInstaller() const;
  bool isIgnoreProductInstall() const;
  std::string getContextComName() const;
  std::string getContextSvcName() const;
  std::string getContextOrigin() const;
  std::string getInstallerWaitTime() const;
  bool isUpdateVldForced() const;
  bool isLegacyVintoAvailable() const;

  bool isStageEnvironment() const;
  bool isQEEnvironment() const;
  std::string getServiceBaseUrl(bool cdn) const;
  // The origin ("scheme://host[:port]") whose addresses carry the sign-in outcome; the sign-in
  // views never load it. The `services` value "signinIntercept" when acceptable, else the
  // built-in one.
  std::string getSignInInterceptOrigin() const;

  std::string getOrCreateContextGuid(std::string& initText);
  std::string getContextGuid();

  std::map<std::string, std::string> getDeepLinkParams() const;
  std::map<std::string, std::string> getContextParamMap() const;
  std::vector<std::string> initPlatformPriorityList();
  bool isSuiteAppSapCode() const;

  // Writes the product information XML for the desktop app at the path, in an existing folder
  // (the run's folder): a new file under a random name beside it, created exclusively and never
  // through a link, then renamed over the path. A link at the path, a hard-linked file or a
  // linked folder above is refused (false, a log line) and left as it is. The file is 0644,
  // given to the console user when running as root.
  bool createProductXml(const std::string& path, bool addActionList, bool addSapCode);

  // The six built-in base addresses, before any `services` override.
  static const char* BuiltInBaseUrl(const std::string& environment, bool cdn);
  static std::string PercentDecode(const std::string& text);

 private:
  // False when a service address is refused (the key is then left as it was).
  bool storeValue(const std::string& key, const std::string& value, const char* source);
  void readContextParams(const Json::Value& root);
  void readValuesFromFGFeaturesList(const Json::Value& root);
  void readProductSize(const Json::Value& root);
  std::string serviceUrl(const char* key, const char* serviceName, bool cdn,
                         const char* path) const;
  bool isTrue(const char* key) const;

  std::map<std::string, std::string> parameters_;
  std::map<std::string, std::string> contextParamMap_;
  std::map<std::string, std::map<std::string, std::string>> contextParamObjects_;
  std::vector<std::string> platformPriorityList_;
  bool contextInit_ = false;
  RunFacts runFacts_;
  QuentaLogCallback logCallback_;
};
