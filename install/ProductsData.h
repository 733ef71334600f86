/*
 * Declares the interface through which the product catalogue is fetched and queried, with two
 * simple implementations. A fetch is begun with getProductsData, waitForProductsData tells whether
 * the catalogue arrived, and the other queries read from it by version. NullProductsData logs each
 * query and answers false or empty, while RecordingProductsData notes each query and answers from
 * public fields that its user fills in. Neither of the two fetches anything or starts a thread.
 */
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
  // Starts the fetch (on a thread of its own with startThread); false when it could not start
  // or, without a thread, when the catalogue did not load.
  virtual bool getProductsData(const std::string& productCode, bool startThread) = 0;
  // The outcome of a threaded fetch shows here, because getProductsData then tells only whether it
  // could start.
  virtual bool waitForProductsData() = 0;
  virtual bool isTranslationModeEnabled() = 0;
  // Use bundleId only after true; both classes below leave it untouched when they return false.
  virtual bool getBundleIdForVersion(std::string& bundleId) = 0;
  // Latest first.
  virtual std::vector<std::string> getProductVersions() = 0;
  virtual bool checkVersionApplicable(const std::string& version) = 0;
  virtual std::string getCompatibilityCheckScript(const std::string& version) = 0;
  virtual bool getOSCompatibilityRange(const std::string& version,
                                       std::vector<std::string>& ranges) = 0;
  virtual std::string getSystemRequirementURL() = 0;
  // Shut-down: ends a fetch in progress at once (it fails) and refuses later ones.
  virtual void cancel() {}
};

// No catalogue: it never arrives and lists nothing.
class NullProductsData : public ProductsData {
 public:
  // Fails at once even with startThread, so there is no fetch to wait for.
  bool getProductsData(const std::string&, bool) override {
    log("getProductsData");
    return false;
  }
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

// Each overridden method records its name and arguments before it answers, so failed lookups are
// recorded too. cancel is not overridden and leaves no record.
class RecordingProductsData : public ProductsData {
 public:
  seams::CallRecorder recorder;
  // Affects waitForProductsData only; getProductsData returns true either way, which allows a
  // fetch that starts but never delivers.
  bool catalogueArrived = true;
  bool translationModeEnabled = false;
  // Empty stands for no bundle id and makes getBundleIdForVersion return false.
  std::string bundleId;
  std::vector<std::string> versions;
  // Independent of versions and matched as exact text: with versions 2.1 and 2.0 and only 2.0
  // listed here, 2.1 is not applicable.
  std::vector<std::string> applicableVersions;
  std::map<std::string, std::string> compatibilityScripts;
  std::map<std::string, std::string> osRanges;
  std::string systemRequirementURL;

  bool getProductsData(const std::string& productCode, bool startThread) override {
    recorder.record("getProductsData", productCode, startThread);
    return true;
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
    // A version without an entry gives the same empty text as one whose script is empty.
    return found == compatibilityScripts.end() ? "" : found->second;
  }
  bool getOSCompatibilityRange(const std::string& version,
                               std::vector<std::string>& ranges) override {
    recorder.record("getOSCompatibilityRange", version);
    auto found = osRanges.find(version);
    if (found == osRanges.end()) return false;
    // Appends without clearing, so two calls with the same vector leave two entries in it.
    ranges.push_back(found->second);
    return true;
  }
  std::string getSystemRequirementURL() override {
    recorder.record("getSystemRequirementURL");
    return systemRequirementURL;
  }
};
