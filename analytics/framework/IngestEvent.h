#pragma once

#include <cstdint>
#include <string>

#include "AnalyticsEvent.h"

namespace Json {
class Value;
}

namespace AnalyticsFramework {

// An event of the ingest service. Its properties become members of the JSON "data" object.
class IngestEvent : public AnalyticsEvent {
 public:
  // {"events":[this event]}, compact, members sorted, with a line feed at the end.
  bool toJSON(std::string& out) override;
  // Appends this event's object to the array.
  void toJsonValue(Json::Value& array) const;

  std::string time;  // set by the upload
  std::string project;
  std::string ingestType;
  int32_t environment = 0;  // 1 stage, otherwise production
};

// The compact form the ingest service is sent.
std::string WriteCompactJson(const Json::Value& value);

}  // namespace AnalyticsFramework
