/*
 * Gives fixed answers to an organization lookup and a health check, each a stateless function
 * registered by AddNetworkEndpoints.
 */
#include "NetworkEndpoints.h"

#include <string>

namespace services {

namespace {

void Organizations(const httplib::Request& request, httplib::Response& response) {
  const std::string authorization = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // The size test refuses "Bearer " with nothing after it; compare gives non-zero when the prefix
  // differs, letter case included. The token's own text does not affect the answer.
  if (authorization.size() <= prefix.size() || authorization.compare(0, prefix.size(), prefix)) {
    response.status = 401;
    response.set_content(R"({"error":"invalid_token"})", "application/json");
    return;
  }
  response.status = 200;
  response.set_content(
      R"([{"orgRef":{"ident":"ORG-A@VelmoraOrg"},"name":"A"},)"
      R"({"orgRef":{"ident":"ORG-B@VelmoraOrg"},"name":"B"}])",
      "application/json");
}

void HealthCheck(const httplib::Request&, httplib::Response& response) { response.status = 200; }

}  // namespace

void AddNetworkEndpoints(RouteTable& routes) {
  routes.AddBuiltin("GET", "/kavix/organizations/v2", Organizations);
  routes.AddBuiltin("HEAD", "/ZorvoESD/VLD/healthcheck", HealthCheck);
}

}  // namespace services
