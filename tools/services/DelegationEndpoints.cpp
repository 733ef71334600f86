#include "DelegationEndpoints.h"

#include <json/json.h>

#include <atomic>
#include <cctype>
#include <cstdio>

namespace services {

namespace {

std::atomic<long> g_served{0};

std::string Serial() { return std::to_string(++g_served); }

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string QueryValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

void SendJson(httplib::Response& response, int status, const Json::Value& body) {
  response.status = status;
  response.set_header("X-DEBUG-ID", "delegation-debug-" + Serial());
  response.set_content(Compact(body), "application/json");
}

}  // namespace

void AddDelegationEndpoints(RouteTable& routes, bool tls, const std::string& interceptOrigin) {
  const std::string scheme = tls ? "https://" : "http://";
  routes.AddBuiltin(
      "GET", "/morv/delegation/browser/v1/urls",
      [scheme](const httplib::Request& request, httplib::Response& response) {
        const std::string client = request.get_param_value("client_id");
        const std::string redirect = request.get_param_value("redirect_uri");
        if (client.empty() || redirect.empty()) {
          Json::Value error(Json::objectValue);
          error["error"] = "invalid_request";
          SendJson(response, 400, error);
          return;
        }
        std::string host = request.get_header_value("Host");
        if (host.empty()) host = "127.0.0.1";
        const std::string base = scheme + host + "/morv/delegation/browser/v1";
        Json::Value body(Json::objectValue);
        body["internal_url"] = base + "/wait?client_id=" + QueryValue(client);
        body["external_url"] = base + "/external?client_id=" + QueryValue(client);
        SendJson(response, 200, body);
      });
  const std::string intercept = interceptOrigin;
  routes.AddBuiltin("GET", "/morv/delegation/browser/v1/wait",
                    [intercept](const httplib::Request&, httplib::Response& response) {
                      response.status = 302;
                      response.set_header("Location",
                                          intercept + "/?code=web-sign-in-code-" + Serial());
                    });
  routes.AddBuiltin("GET", "/morv/delegation/browser/v1/external",
                    [](const httplib::Request&, httplib::Response& response) {
                      response.status = 200;
                      response.set_content(
                          "<!DOCTYPE html><title>Signed in</title><p>You are signed in.</p>",
                          "text/html");
                    });
}

}  // namespace services
