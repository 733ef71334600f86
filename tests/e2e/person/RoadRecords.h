#pragma once

// What a person road leaves behind at the stand-ins and on disk, read the same way by the roads
// that need it: the requests by method and path, the analytics events by name, the library's own
// logs, and the bundle's settings changed after the fixture wrote them.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <functional>
#include "platform/StdRegex.h"
#include <string>
#include <vector>

#include "TestHelpers.h"

namespace velmora_test {

// "GET /path" for every request, in the order received.
inline std::vector<std::string> RequestLines(const std::vector<Json::Value>& records) {
  std::vector<std::string> lines;
  for (const Json::Value& record : records)
    lines.push_back(record["method"].asString() + " " + record["path"].asString());
  return lines;
}

// The names of the analytics events the stand-in received on one route, in the order sent:
// the event tracking's ("/hsmessaging/rest") service events by their type, other events by
// their code; the ingest's ("/ingest/") events by their name (their context member).
inline std::vector<std::string> EventNames(const std::vector<Json::Value>& records,
                                           const std::string& route) {
  std::vector<std::string> names;
  static const std::regex event("<HostedServicesEvent[^>]*>[\\s\\S]*?</HostedServicesEvent>");
  static const std::regex code("<eventCode>([^<]*)</eventCode>");
  static const std::regex type("name=[\"']eventType[\"'][^>]*>([^<]*)<");
  for (const Json::Value& record : records) {
    if (record["path"].asString() != route) continue;
    const std::string body = record["body"].asString();
    if (route == "/hsmessaging/rest") {
      for (std::sregex_iterator it(body.begin(), body.end(), event), end; it != end; ++it) {
        const std::string one = it->str();
        std::smatch found;
        if (std::regex_search(one, found, type) || std::regex_search(one, found, code))
          names.push_back(found[1].str());
      }
    } else {
      Json::Value document;
      if (!Json::Reader().parse(body, document)) continue;
      for (const Json::Value& item : document["events"]) {
        const std::string name = item["data"]["event.context_guid"].asString();
        if (!name.empty()) names.push_back(name);
      }
    }
  }
  return names;
}

// The bodies of everything sent to the analytics routes, as one text.
inline std::string AnalyticsBodies(const std::vector<Json::Value>& records) {
  std::string text;
  for (const Json::Value& record : records) {
    const std::string path = record["path"].asString();
    if (path == "/hsmessaging/rest" || path.rfind("/ingest", 0) == 0)
      text += record["body"].asString() + "\n";
  }
  return text;
}

// The sign-in library's logs of the user whose home is given, as one text.
inline std::string LibraryLogs(const std::string& home) {
  const std::string folder = home + "/Library/Logs/TOLV";
  std::string text;
  for (const std::string& entry : FolderEntries(folder))
    if (entry.rfind("TOLVClient_", 0) == 0) text += ReadFile(folder + "/" + entry);
  return text;
}

// The bundle's platform settings, changed in place.
inline bool AmendSettings(const std::string& bundle,
                          const std::function<void(Json::Value&)>& change) {
  const std::string path = bundle + "/Contents/Resources/platform.json";
  Json::Value settings;
  if (!Json::Reader().parse(ReadFile(path), settings)) return false;
  change(settings);
  return WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), settings));
}

}  // namespace velmora_test
