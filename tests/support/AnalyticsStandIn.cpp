/*
 * Runs a local HTTP service that records analytics requests, and turns the record into events that
 * tests can inspect. Start must come first: it makes the work directory and launches the service,
 * whose port PointBundleAt then writes into the bundle's settings. The readers parse the record
 * file afresh on each call, XML bodies for tracked events and JSON bodies for ingested ones. On
 * top of them, the secret search looks through event values for the keys planted in the settings
 * or for a signed token.
 */
#include "AnalyticsStandIn.h"

#include <strings.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include "platform/StdRegex.h"

#include "XMLParser.h"

namespace velmora_test {

namespace {

// Fake client secrets: a log or an event that shows one shows where a secret leaks.
const char* const kClientSecrets[][3] = {
    {"stage", "fake-stage-client-secret-5513", "fake-stage-web-secret-5514"},
    {"test", "fake-test-client-secret-5515", "fake-test-web-secret-5516"},
    {"production", "fake-production-client-secret-5517", "fake-production-web-secret-5518"},
};

// The process id keeps parallel test processes apart and the atomic counter keeps instances within
// one process apart: process 812 gets analytics-812-0, then analytics-812-1.
std::string UniqueName() {
  static std::atomic<int> next{0};
  return "analytics-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

}  // namespace

// The service code is shared by many kinds of event, so its type is added to tell them apart:
// "login" gives ZVLC_SERVICE:login. Without that parameter the bare code is returned.
std::string TrackedEvent::name() const {
  const auto type = params.find("eventType");
  if (code == "ZVLC_SERVICE" && type != params.end()) return code + ":" + type->second;
  return code;
}

// The context id is preferred; without it the name is type and subtype, which is a lone ":" when
// both are missing.
std::string IngestedEvent::name() const {
  const std::string context = Value("event.context_guid");
  return context.empty() ? Value("event.type") + ":" + Value("event.subtype") : context;
}

// A missing key and an empty value look the same to the caller. Using find also avoids adding the
// key, which operator[] would do.
std::string IngestedEvent::Value(const std::string& key) const {
  const auto found = data.find(key);
  return found == data.end() ? std::string() : found->second;
}

AnalyticsStandIn::AnalyticsStandIn() = default;
AnalyticsStandIn::~AnalyticsStandIn() = default;

bool AnalyticsStandIn::Start(std::string* error, const std::string& script) {
  work_ = std::make_unique<TempDir>(UniqueName());
  // Written before the launch, since the service is given the path of this file.
  if (!WriteFile(work_->path() + "/script.json", script)) {
    *error = "cannot write the stand-in's script";
    return false;
  }
  return service_.Start(VELMORA_SERVICES_PATH,
                        {"--script", work_->path() + "/script.json", "--record",
                         work_->path() + "/record.jsonl", "--exit-on-stdin-eof"},
                        error);
}

bool AnalyticsStandIn::PointBundleAt(const std::string& bundle, std::string* error) const {
  const std::string path = bundle + "/Contents/Resources/platform.json";
  Json::Value settings;
  // The object check is needed because JsonCpp does not allow lookup by name on an array or a
  // scalar.
  if (!Json::Reader().parse(ReadFile(path), settings) || !settings.isObject()) {
    *error = "cannot read " + path;
    return false;
  }
  // The port is known only from the running service.
  const std::string base = "http://127.0.0.1:" + std::to_string(service_.port());
  // The base address is plain http on loopback, so the settings must permit that. They are edited
  // in place, and entries not named here keep their values.
  settings["allowLoopbackHttp"] = true;
  settings["services"]["eventTracking"] = base;
  settings["services"]["analyticsIngest"] = base;
  settings["installerIngestApiKey"] = kIngestApiKey;
  // Element 0 is the environment name used as the key; 1 and 2 are the client and web secrets.
  // JsonCpp creates levels that do not exist yet.
  for (const auto& secret : kClientSecrets) {
    settings["installerClientSecrets"][secret[0]]["clientSecret"] = secret[1];
    settings["installerClientSecrets"][secret[0]]["webClientSecret"] = secret[2];
  }
  if (!WriteFile(path, Json::StyledWriter().write(settings), 0644)) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::vector<Json::Value> AnalyticsStandIn::Records() const {
  // Before Start there is no work directory, and the answer is simply no records.
  if (!work_) return {};
  return ReadRecords(work_->path() + "/record.jsonl");
}

std::vector<TrackedEvent> AnalyticsStandIn::Tracked() const { return TrackedEventsIn(Records()); }

// Takes the records as an argument, so it also works on a list that did not come from this object.
std::vector<TrackedEvent> TrackedEventsIn(const std::vector<Json::Value>& records) {
  std::vector<TrackedEvent> events;
  for (const Json::Value& record : records) {
    if (record["path"].asString() != "/hsmessaging/rest") continue;
    const int64_t received = record["receivedMs"].asInt64();
    XMLParser parser;
    if (!parser.initWithXMLString(record["body"].asString())) {
      // A body that cannot be parsed still yields an event, so it shows up in a list of names and
      // does not vanish unnoticed.
      events.push_back({"", "(not XML)", {}, received});
      continue;
    }
    int count = 0;
    parser.getNodeListForXQuery("/eventList/HostedServicesEvent", &count);
    // XPath positions start at 1: a count of 2 reads items [1] and [2].
    for (int i = 1; i <= count; ++i) {
      const std::string event = "/eventList/HostedServicesEvent[" + std::to_string(i) + "]";
      TrackedEvent tracked{"", "", {}, received};
      parser.stringValueForXQuery(event + "/eventGuid", tracked.guid);
      parser.stringValueForXQuery(event + "/eventCode", tracked.code);
      std::vector<std::string> names, values;
      parser.stringValueListForXQuery(event + "/eventParamData/eventParam/@name", names);
      parser.stringValueListForXQuery(event + "/eventParamData/eventParam", values);
      // Names and values come as two lists matched by position, and the shorter one sets the
      // limit. A repeated name keeps its last value.
      for (size_t at = 0; at < names.size() && at < values.size(); ++at)
        tracked.params[names[at]] = values[at];
      events.push_back(tracked);
    }
  }
  return events;
}

std::vector<IngestedEvent> AnalyticsStandIn::Ingested() const {
  std::vector<IngestedEvent> events;
  for (const Json::Value& record : Records()) {
    if (record["path"].asString() != "/ingest/") continue;
    std::string key;
    for (const std::string& name : record["headers"].getMemberNames()) {
      // HTTP header names ignore case, so the key is found however the client spelled it.
      if (strcasecmp(name.c_str(), "x-api-key") == 0) key = record["headers"][name].asString();
    }
    const int64_t received = record["receivedMs"].asInt64();
    Json::Value document;
    if (!Json::Reader().parse(record["body"].asString(), document)) {
      // The marker sits in the context id because name() returns that field first.
      events.push_back({{{"event.context_guid", "(not JSON)"}}, key, received});
      continue;
    }
    for (const Json::Value& event : document["events"]) {
      IngestedEvent ingested{{}, key, received};
      for (const std::string& name : event["data"].getMemberNames()) {
        const Json::Value& value = event["data"][name];
        // Text is kept as it is, and other values become JSON. FastWriter ends its output with a
        // newline, so the number 3 is stored as "3" plus a line break.
        ingested.data[name] = value.isString() ? value.asString() : Json::FastWriter().write(value);
      }
      events.push_back(ingested);
    }
  }
  return events;
}

std::vector<std::string> AnalyticsStandIn::TrackedNames() const {
  std::vector<std::string> names;
  for (const TrackedEvent& event : Tracked()) names.push_back(event.name());
  return names;
}

std::vector<std::string> AnalyticsStandIn::IngestedNames() const {
  std::vector<std::string> names;
  for (const IngestedEvent& event : Ingested()) names.push_back(event.name());
  return names;
}

std::string AnalyticsStandIn::SecretIn(const std::string& text) const {
  // Returns the first match, with the planted values tried before the general token pattern.
  if (text.find(kIngestApiKey) != std::string::npos) return kIngestApiKey;
  for (const auto& secret : kClientSecrets) {
    // Starts at 1 to skip the environment name, since a word like "test" would match ordinary
    // text.
    for (int part = 1; part <= 2; ++part) {
      if (text.find(secret[part]) != std::string::npos) return secret[part];
    }
  }
  // A signed token, whoever gave it: a base64url JSON header, a dot, a payload.
  static const std::regex token("eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}");
  std::smatch found;
  // Only header and payload are returned: in "eyJhbGci.eyJzdWIi.c2ln" the match stops before the
  // second dot.
  if (std::regex_search(text, found, token)) return found.str();
  return "";
}

// Stops at the first hit, tracked events before ingested ones, and names the event and the
// parameter along with the secret. Empty text means nothing was found.
std::string AnalyticsStandIn::SecretInEvents() const {
  for (const TrackedEvent& event : Tracked()) {
    for (const auto& param : event.params) {
      const std::string secret = SecretIn(param.second);
      if (!secret.empty()) return event.name() + " " + param.first + ": " + secret;
    }
  }
  for (const IngestedEvent& event : Ingested()) {
    for (const auto& value : event.data) {
      const std::string secret = SecretIn(value.second);
      if (!secret.empty()) return event.name() + " " + value.first + ": " + secret;
    }
  }
  return "";
}

}  // namespace velmora_test
