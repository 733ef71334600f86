#pragma once

// The product catalogue.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SeamSupport.h"

class ProductsData {
 public:
  virtual ~ProductsData() = default;
  virtual void getProductsData(const std::string& productCode, int32_t kind) = 0;
  virtual bool waitForProductsData() = 0;
  virtual bool isTranslationModeEnabled() = 0;
  virtual bool getBundleIdForVersion(std::string& bundleId) = 0;
  // Latest first.
  virtual std::vector<std::string> getProductVersions() = 0;
  virtual bool checkVersionApplicable(const std::string& version) = 0;
  virtual std::string getCompatibilityCheckScript(const std::string& version) = 0;
  virtual bool getOSCompatibilityRange(const std::string& version,
                                       std::vector<std::string>& ranges) = 0;
  virtual std::string getSystemRequirementURL() = 0;
};

// No catalogue: it never arrives and lists nothing.
class NullProductsData : public ProductsData {
 public:
  void getProductsData(const std::string&, int32_t) override { log("getProductsData"); }
  bool waitForProductsData() override {
    log("waitForProductsData");
    return false;
  }
  bool isTranslationModeEnabled() override {
    log("isTranslationModeEnabled");
    return false;
  }
  bool getBundleIdForVersion(std::string&) override {
    log("getBundleIdForVersion");
    return false;
  }
  std::vector<std::string> getProductVersions() override {
    log("getProductVersions");
    return {};
  }
  bool checkVersionApplicable(const std::string&) override {
    log("checkVersionApplicable");
    return false;
  }
  std::string getCompatibilityCheckScript(const std::string&) override {
    log("getCompatibilityCheckScript");
    return "";
  }
  bool getOSCompatibilityRange(const std::string&, std::vector<std::string>&) override {
    log("getOSCompatibilityRange");
    return false;
  }
  std::string getSystemRequirementURL() override {
    log("getSystemRequirementURL");
    return "";
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullProductsData", method); }
};

class RecordingProductsData : public ProductsData {
 public:
  seams::CallRecorder recorder;
  bool catalogueArrived = true;
  bool translationModeEnabled = false;
  std::string bundleId;
  std::vector<std::string> versions;
  std::vector<std::string> applicableVersions;
  std::map<std::string, std::string> compatibilityScripts;
  std::map<std::string, std::string> osRanges;
  std::string systemRequirementURL;

  void getProductsData(const std::string& productCode, int32_t kind) override {
    recorder.record("getProductsData", productCode, kind);
  }
  bool waitForProductsData() override {
    recorder.record("waitForProductsData");
    return catalogueArrived;
  }
  bool isTranslationModeEnabled() override {
    recorder.record("isTranslationModeEnabled");
    return translationModeEnabled;
  }
  bool getBundleIdForVersion(std::string& out) override {
    recorder.record("getBundleIdForVersion");
    if (bundleId.empty()) return false;
    out = bundleId;
    return true;
  }
  std::vector<std::string> getProductVersions() override {
    recorder.record("getProductVersions");
    return versions;
  }
  bool checkVersionApplicable(const std::string& version) override {
    recorder.record("checkVersionApplicable", version);
    for (const auto& applicable : applicableVersions) {
      if (applicable == version) return true;
    }
    return false;
  }
  std::string getCompatibilityCheckScript(const std::string& version) override {
    recorder.record("getCompatibilityCheckScript", version);
    auto found = compatibilityScripts.find(version);
    return found == compatibilityScripts.end() ? "" : found->second;
  }
  bool getOSCompatibilityRange(const std::string& version,
                               std::vector<std::string>& ranges) override {
    recorder.record("getOSCompatibilityRange", version);
    auto found = osRanges.find(version);
    if (found == osRanges.end()) return false;
    ranges.push_back(found->second);
    return true;
  }
  std::string getSystemRequirementURL() override {
    recorder.record("getSystemRequirementURL");
    return systemRequirementURL;
  }
};
