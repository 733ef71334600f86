/*
 * Accepts or refuses an uploaded log by its body size alone; the contents are not read or stored
 * here.
 */
#include "LogUploadEndpoint.h"

#include <cstddef>

namespace services {

namespace {

constexpr size_t kLargestLogFile = 20480000;

void UploadLog(const httplib::Request& request, httplib::Response& response) {
  // A body of exactly the limit passes.
  if (request.body.size() > kLargestLogFile) {
    response.status = 413;
    response.set_content("log file too large\n", "text/plain");
    return;
  }
  response.status = 200;
}

}  // namespace

void AddLogUploadEndpoint(RouteTable& routes) { routes.AddBuiltin("POST", "/durel/v1", UploadLog); }

}  // namespace services
