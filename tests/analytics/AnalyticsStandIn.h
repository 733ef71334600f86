#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "AnalyticsTimings.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"

namespace analytics_test {

// The web-service stand-in as both analytics services for one test: loopback http allowed, the
// two `services` addresses pointed at it, the library's waits as given. Both facades are
// terminated and the settings and waits restored at the end.
class AnalyticsStandIn {
 public:
  explicit AnalyticsStandIn(const AnalyticsFramework::AnalyticsTimings& timings = {});
  ~AnalyticsStandIn();

  // False with a message when the stand-in did not start. With headerLines each record also
  // has the request's header lines as sent.
  bool Start(const std::string& script, std::string* error, bool headerLines = false);
  // Ends the stand-in; its port then refuses connections (a service that is down).
  void Stop();
  // Replaces the routes through the control endpoint.
  bool Script(const std::string& script);

  std::vector<Json::Value> Records() const;
  // The records of one path, in order.
  std::vector<Json::Value> RecordsOf(const std::string& path) const;
  std::string base() const;

 private:
  velmora_test::TempDir work_;
  velmora_test::ScopedSettings settings_;
  AnalyticsFramework::AnalyticsTimings savedTimings_;
  velmora_test::ServiceProcess service_;
  int port_ = 0;
};

// A request header's value, the name compared without regard to case.
std::string Header(const Json::Value& record, const std::string& name);

}  // namespace analytics_test
