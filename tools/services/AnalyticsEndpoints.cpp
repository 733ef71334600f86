#include "AnalyticsEndpoints.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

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

namespace {

struct LibraryIngest {
  std::mutex lock;
  std::condition_variable changed;
  std::string mode = "200";
};

LibraryIngest& Ingest() {
  static LibraryIngest* ingest = new LibraryIngest;
  return *ingest;
}

void AnswerLibraryIngest(httplib::Response& response) {
  std::unique_lock<std::mutex> lock(Ingest().lock);
  // A blocked upload is held until released; the bound keeps a forgotten release from
  // pinning a server thread for good.
  Ingest().changed.wait_for(lock, std::chrono::minutes(2),
                            [] { return Ingest().mode != "block"; });
  const std::string mode = Ingest().mode;
  lock.unlock();
  if (mode == "400") {
    response.status = 400;
    response.set_content(R"({"error-response":{"message":"events rejected by the stand-in"}})",
                         "application/json");
  } else if (mode == "500") {
    response.status = 500;
    response.set_content("{}", "application/json");
  } else {
    response.set_content("{}", "application/json");
  }
}

}  // namespace

bool SetLibraryIngestMode(const std::string& mode) {
  if (mode != "200" && mode != "400" && mode != "500" && mode != "block") return false;
  {
    std::lock_guard<std::mutex> lock(Ingest().lock);
    Ingest().mode = mode;
  }
  Ingest().changed.notify_all();
  return true;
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
  routes.AddBuiltin("POST", "/ingest", [](const httplib::Request&, httplib::Response& response) {
    AnswerLibraryIngest(response);
  });
}

}  // namespace services
