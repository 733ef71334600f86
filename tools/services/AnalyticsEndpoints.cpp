#include "AnalyticsEndpoints.h"

namespace services {

std::string PostedEventGuid(const std::string& body) {
  static const std::string open = "<eventGuid>";
  const size_t start = body.find(open);
  if (start == std::string::npos) return std::string();
  const size_t end = body.find("</eventGuid>", start + open.size());
  if (end == std::string::npos) return std::string();
  std::string guid = body.substr(start + open.size(), end - start - open.size());
  // Echoed into an attribute: hexadecimal digits and dashes only.
  for (char c : guid) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '-';
    if (!ok) return std::string();
  }
  return guid;
}

void AddAnalyticsEndpoints(RouteTable& routes) {
  routes.AddBuiltin("POST", "/hsmessaging/rest",
                    [](const httplib::Request& request, httplib::Response& response) {
                      response.set_content("<EventListAck><EventAck eventGuid=\"" +
                                               PostedEventGuid(request.body) +
                                               "\"/></EventListAck>",
                                           "text/xml");
                    });
  routes.AddBuiltin("POST", "/ingest/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
}

}  // namespace services
