/*
 * Runs a service process on loopback for one test and points both analytics addresses at it. Start
 * writes the script into the test's temporary directory, launches the process and then publishes
 * its port through the settings. The process records requests in a file there, which Records reads
 * back. Until Start has succeeded the port is 0, so base and Script have no service to reach.
 */
#include "AnalyticsStandIn.h"

#include <strings.h>

#include "HTTPConnector.h"
#include "IngestFacade.h"
#include "QTRFacade.h"

namespace analytics_test {

AnalyticsStandIn::AnalyticsStandIn(const AnalyticsFramework::AnalyticsTimings& timings)
    : work_("analytics-" + velmora_test::CurrentTestName()),
      savedTimings_(AnalyticsFramework::GetAnalyticsTimings()) {
  // The old timings were captured in the initializer list, before this call replaces them, so the
  // destructor can put them back.
  AnalyticsFramework::SetAnalyticsTimings(timings);
}

AnalyticsStandIn::~AnalyticsStandIn() {
  // Both facades end while the service is still up and the test's waits still apply; only then do
  // the service and those waits go.
  QTRTerminate();
  IngestTerminate();
  service_.Stop();
  AnalyticsFramework::SetAnalyticsTimings(savedTimings_);
}

bool AnalyticsStandIn::Start(const std::string& script, std::string* error, bool headerLines) {
  const std::string scriptPath = work_.path() + "/script.json";
  velmora_test::WriteFile(scriptPath, script);
  std::vector<std::string> arguments = {"--script", scriptPath, "--record",
                                        work_.path() + "/record.jsonl", "--exit-on-stdin-eof"};
  if (headerLines) arguments.push_back("--header-lines");
  if (!service_.Start(VELMORA_SERVICES_PATH, arguments, error)) {
    return false;
  }
  // The port is known only after a successful start, so the settings change comes last and a
  // failed start leaves them as they were.
  port_ = service_.port();
  const std::string address = base();
  settings_.Change([&](platform::Settings& settings) {
    settings.allowLoopbackHttp = true;
    settings.services["eventTracking"] = address;
    settings.services["analyticsIngest"] = address;
  });
  return true;
}

void AnalyticsStandIn::Stop() { service_.Stop(); }

std::string AnalyticsStandIn::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool AnalyticsStandIn::Script(const std::string& script) {
  quenta::HTTPConnector connector;
  quenta::HTTPRequestInfo request;
  request.urlBase = base();
  request.path = "/__control/script";
  request.method = "POST";
  request.body = script;
  request.timeoutSeconds = 10;
  quenta::HTTPParameterMap headers;
  std::string body;
  return connector.SendHTTPRequest(request, &headers, &body) == 0;
}

std::vector<Json::Value> AnalyticsStandIn::Records() const {
  return velmora_test::ReadRecords(work_.path() + "/record.jsonl");
}

// Reads the record file afresh on each call and compares the whole path, so a longer path with the
// same beginning does not match.
std::vector<Json::Value> AnalyticsStandIn::RecordsOf(const std::string& path) const {
  std::vector<Json::Value> matching;
  for (const Json::Value& record : Records()) {
    if (record["path"].asString() == path) matching.push_back(record);
  }
  return matching;
}

// Walks the names because a JSON key lookup is case-sensitive. A missing header and an empty one
// both give "".
std::string Header(const Json::Value& record, const std::string& name) {
  const Json::Value& headers = record["headers"];
  for (const std::string& key : headers.getMemberNames()) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return headers[key].asString();
  }
  return std::string();
}

}  // namespace analytics_test
