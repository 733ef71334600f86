#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"

namespace velmora_test {

// One event-tracking event as the service received it: its code and its parameters.
struct TrackedEvent {
  std::string guid;
  std::string code;
  std::map<std::string, std::string> params;
  int64_t receivedMs;  // when the request that carried it arrived (ms since the epoch)
  // The code, or "ZVLC_SERVICE:<eventType>" for a service event.
  std::string name() const;
};

// The event-tracking events among a stand-in's request records, in the order received.
std::vector<TrackedEvent> TrackedEventsIn(const std::vector<Json::Value>& records);

// One ingest event: its data and the API key of the request that carried it.
struct IngestedEvent {
  std::map<std::string, std::string> data;
  std::string apiKey;
  int64_t receivedMs;  // when the request that carried it arrived (ms since the epoch)
  // "event.context_guid", the name the installer gives most ingest events; for one without,
  // "<event.type>:<event.subtype>".
  std::string name() const;
  std::string Value(const std::string& key) const;
};

// The web-service stand-in as the analytics services of an installer run: started on
// 127.0.0.1, recording what reaches "eventTracking" and "analyticsIngest"; a bundle pointed at
// it sends its events there with fake secrets of the test's own, which no log may show.
class AnalyticsStandIn {
 public:
  static constexpr const char* kIngestApiKey = "fake-e2e-ingest-key-4410";

  AnalyticsStandIn();
  ~AnalyticsStandIn();
  AnalyticsStandIn(const AnalyticsStandIn&) = delete;
  AnalyticsStandIn& operator=(const AnalyticsStandIn&) = delete;

  // The stand-in answers with its built-in routes, after the routes of the script (JSON, see
  // tools/services/Script.h) when one is given.
  bool Start(std::string* error, const std::string& script = "{}");
  // Rewrites <bundle>/Contents/Resources/platform.json: both services at this stand-in, the
  // fake ingest key and client secrets; every other setting kept.
  bool PointBundleAt(const std::string& bundle, std::string* error) const;

  // What the services received so far, in order.
  std::vector<TrackedEvent> Tracked() const;
  std::vector<IngestedEvent> Ingested() const;
  std::vector<std::string> TrackedNames() const;
  std::vector<std::string> IngestedNames() const;

  // The first secret the bundle was given, or signed token, that the text holds; else "".
  std::string SecretIn(const std::string& text) const;
  // The same for every value of every event received: "<event> <key>: <secret>", else "".
  std::string SecretInEvents() const;

 private:
  std::vector<Json::Value> Records() const;

  std::unique_ptr<TempDir> work_;
  ServiceProcess service_;
};

}  // namespace velmora_test
