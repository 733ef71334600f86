#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HTTPConnector.h"
#include "ProductsData.h"
#include "Thread.h"
#include "XMLParser.h"

// The product catalogue from the product service: every published version of the product, the
// platform builds of each and their settings. Fetched once (on a thread of its own or on the
// caller's), kept, and asked by the compatibility check and the workflow. Log tag
// "ProductsData".
//
// Versions are joined into catalogue queries, so only dotted numbers (at most five parts, at
// most 64 bytes) count as versions: others are left out of the list, and a query for one
// answers empty or false without being run. Entry keys are the four fixed names only.
//
// Threads: the fetch thread writes the document and fetchState; every reader that may meet a
// running fetch joins it first, the others look at the document only once it is loaded. The
// queries and caches share one lock, so a reader on another thread (the page asking for the
// system-requirement address) cannot meet the workflow's queries half-way.
class ServiceProductsData : public ProductsData {
 public:
  static constexpr size_t kMaxVersionBytes = 64;
  static constexpr size_t kMaxCatalogueBytes = 16u * 1024u * 1024u;
  static constexpr int32_t kRequestTimeoutSeconds = 60;

  ServiceProductsData();
  // Cancels a running fetch and joins it.
  ~ServiceProductsData() override;
  ServiceProductsData(const ServiceProductsData&) = delete;
  ServiceProductsData& operator=(const ServiceProductsData&) = delete;

  // True at once when the catalogue is loaded. With startThread: true when the fetch thread
  // started. Without: the fetch runs here; true when the catalogue loaded.
  bool getProductsData(const std::string& productCode, bool startThread) override;
  // Waits for a running fetch. False only when the catalogue loaded and lists no version: a
  // failed fetch lets the install go on.
  bool waitForProductsData() override;
  // Highest first.
  std::vector<std::string> getProductVersions() override;
  // The newest applicable version; "0.0" while none applies.
  std::string getLatestVersion();
  bool checkVersionApplicable(const std::string& version) override;
  // The build of the version for this machine: the first platform priority entry that one of
  // its platform ids matches (in any letter case). The node belongs to the catalogue.
  bool getApplicablePlatformNode(const std::string& version, XMLNode& node);
  // The nodes under the version's platforms element at subPath ("/platform" or below it).
  int isPlatformsKeyNodeListType(const std::string& subPath, XMLNodeList& nodeList,
                                 const std::string& version);
  // Runs one of this class's platform queries on the platform node's own XML.
  std::string getValueForKeyFromPlatformNode(const std::string& query, XMLNode node);
  std::string getCustomEntryValue(const std::string& key, const std::string& version,
                                  bool platformLevel);
  std::string getPlatformCustomEntryValue(const std::string& key, const std::string& version);
  std::string getCompatibilityCheckScript(const std::string& version) override;
  std::string getSystemRequirementURL() override;
  // Appends the applicable build's OS range.
  bool getOSCompatibilityRange(const std::string& version,
                               std::vector<std::string>& ranges) override;
  // Of the latest version, first in document order among its builds.
  bool getBundleIdForVersion(std::string& bundleId) override;
  bool isTranslationModeEnabled() override;
  // Returns once the fetch in progress, if any, has ended; every later fetch fails at once.
  void cancel() override;

  // The request address for the context's configuration, architecture and sapCode.
  std::string getProductsDataURL();
  static void fetchThreadProc(void* productsData);
  bool isVersionDisabled(const std::string& version);
  bool hasFrenchBuild(const std::string& version);
  static bool isVersionGreater(const std::string& a, const std::string& b);
  // Dotted numbers: [0-9]+(\.[0-9]+){0,4}, at most kMaxVersionBytes.
  static bool isDottedVersion(const std::string& version);

  std::atomic<int> fetchState{-1};  // -1 no fetch finished, 0 loaded, 1 failed
  std::string sapCode;
  std::vector<std::string> productVersions;
  std::string latestVersion = "0.0";
  XMLParser catalogue;
  quenta::Thread fetchThread;

 private:
  bool loaded() const { return fetchState.load() == 0; }
  // Waits for the fetch thread, unless called on it.
  void joinFetchThread();
  // The fetch itself, on the calling thread, under fetchLock_.
  bool fetch();
  // The version a query is asked for (empty: the latest); empty when it may not be queried.
  std::string queryableVersion(const std::string& version);
  // One of the four entry names; logs the refusal of any other.
  static bool isKnownKey(const std::string& key);
  static std::string productQuery(const std::string& version);

  std::mutex threadLock_;            // fetchThread's start and join
  std::mutex fetchLock_;             // a fetch on any thread, and sapCode
  std::recursive_mutex queryLock_;   // the document's queries and the caches

  std::mutex cancelLock_;            // the two below
  std::condition_variable fetchEnded_;
  quenta::HTTPConnector* running_ = nullptr;  // the fetch's connector while it runs
  bool cancelled_ = false;
};
