/*
 * Turns ingest events into the JSON text of an upload: toJsonValue appends one event's object to
 * an array, and WriteCompactJson gives the finished document its single-line form.
 */
#include "IngestEvent.h"

#include <json/json.h>

namespace AnalyticsFramework {

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

void IngestEvent::toJsonValue(Json::Value& array) const {
  Json::Value object(Json::objectValue);
  object["time"] = time;
  object["project"] = project;
  object["environment"] = environment == 1 ? "STAGE" : "PROD";
  object["ingesttype"] = ingestType;
  Json::Value data(Json::objectValue);
  data["event.guid"] = eventGuid;
  data["event.dts_start"] = time;
  data["event.dts_end"] = time;
  // Properties go in last, so one named event.guid or event.dts_start replaces the value set just
  // above.
  for (const auto& property : properties) data[property.first] = property.second;
  object["data"] = data;
  array.append(object);
}

bool IngestEvent::toJSON(std::string& out) {
  Json::Value events(Json::arrayValue);
  toJsonValue(events);
  Json::Value document(Json::objectValue);
  document["events"] = events;
  out = WriteCompactJson(document);
  return true;
}

}  // namespace AnalyticsFramework
