#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class UserProfile;

// Feature flags from the feature service: the newest self-update version the running OS may
// take, the extra reference products, and the HRV and VC-redistributable switches.
//
// Owned by the application context and filled on the workflow thread; other threads read the
// switches, so those are atomic. Nothing here stops the run: a service that cannot be reached
// or a reply that cannot be read leaves the defaults.
class FeaturesData {
 public:
  FeaturesData() = default;
  virtual ~FeaturesData() = default;
  FeaturesData(const FeaturesData&) = delete;
  FeaturesData& operator=(const FeaturesData&) = delete;

  // Asks the feature service (synchronously) and reads its reply. False when the body is empty
  // or is not XML.
  bool fetchFeatures();
  // Reads a "feature-response" document. False only when the text is not XML.
  bool checkFeatureList(const std::string& reply);

  // "Bearer <access token>", or empty when there is no token.
  static std::string makeBearerToken(const UserProfile& profile);

  bool isHrvEnabled() const;
  // One whole entry of hrvErrorCodeList, compared exactly, while HRV is enabled.
  bool isHrvErrorCode(const std::string& code) const;
  // Whether the page's log-collection consent box starts checked.
  bool isHrvConsentPrechecked() const { return hrvPrecheckConsent; }

  std::string responseText;
  std::string highestCompatibleSelfUpdateVersion;
  std::string selfUpdateFeatureId;
  std::vector<std::string> referenceProducts;
  std::string hrvErrorCodeList;  // codes separated by "|"
  std::string hrvManifestUrl;
  std::atomic<bool> hrvEnabled{false};
  std::atomic<bool> hrvPrecheckConsent{true};
  std::atomic<bool> vcRedistHandlingDisabled{false};

 private:
  void parseSelfUpdateRule(const std::string& id, const std::string& state,
                           const std::string& data);
  void parseReferenceProductList(const std::string& data);
  void parseHrvErrorCodeList(const std::string& data);

};
