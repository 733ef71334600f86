/*
 * Registers four POST handlers in the route table, each answering with a JSON workflow document. A
 * handler parses the request body, builds this server's origin from the request's Host header, and
 * fills in page URLs below that origin, so the client comes back here for the pages. One error
 * code on the notification path selects a sign-in workflow that ends at the intercept origin
 * instead. One process-wide counter numbers both the instance ids and the request ids.
 */
#include "WorkflowEndpoints.h"

#include <json/json.h>

#include <atomic>
#include <memory>
#include <sstream>
#include "platform/JsonReader.h"

namespace services {

const char kDefaultSigninIntercept[] = "https://signin-redirect.velmora-services.invalid";

namespace {

// Atomic because httplib runs handlers on several threads. A reply takes two numbers, the
// document's first: the first reply has instance-1 and qarn-request-2.
std::atomic<long> g_served{0};

bool ReadJson(const std::string& text, Json::Value* root) {
  return platform::ParseJsonObject(text, root);
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string Serial() { return std::to_string(++g_served); }

// "scheme://host:port" of this server as the request addressed it.
std::string Origin(const httplib::Request& request, bool tls) {
  std::string host = request.get_header_value("Host");
  if (host.empty()) host = "127.0.0.1";
  return (tls ? "https://" : "http://") + host;
}

void SendWorkflow(httplib::Response& response, const Json::Value& workflow) {
  response.status = 200;
  response.set_header("x-request-id", "qarn-request-" + Serial());
  response.set_content(Compact(workflow), "application/json");
}

Json::Value PlainWorkflow(const std::string& id, const std::string& origin) {
  Json::Value workflow(Json::objectValue);
  workflow["id"] = id;
  workflow["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  workflow["version"] = "1";
  workflow["instanceId"] = "instance-" + Serial();
  workflow["entryUrl"] = origin + "/workflow/page/" + id;
  workflow["interceptUrl"] = origin + "/workflow/done";
  workflow["onAbort"] = "ABORT";
  return workflow;
}

}  // namespace

void AddWorkflowEndpoints(RouteTable& routes, bool tls, const std::string& interceptOrigin) {
  struct Endpoint {
    const char* path;
    const char* workflowId;
  };
  static const Endpoint kEndpoints[] = {
      {"/v1/workflow/error_notification", "error_notification_workflow"},
      {"/v1/workflow/manage_account", "manage_account_workflow"},
      {"/v1/workflow/auth/alternate_user", "alternate_user_workflow"},
      {"/workflow/adhoc/v1", "adhoc_workflow"},
  };
  const std::string intercept = interceptOrigin;
  for (const Endpoint& endpoint : kEndpoints) {
    const std::string path = endpoint.path;
    const std::string id = endpoint.workflowId;
    // Captured by value, since the handler runs long after this loop's locals are gone.
    routes.AddBuiltin(
        "POST", path,
        [tls, intercept, path, id](const httplib::Request& request, httplib::Response& response) {
          Json::Value body;
          // Checked on every path, though only the notification path looks inside the body; a
          // refused body uses up no serial number.
          if (!ReadJson(request.body, &body)) {
            response.status = 400;
            response.set_content(R"({"error":"invalid_request"})", "application/json");
            return;
          }
          const std::string origin = Origin(request, tls);
          // A missing errorDetails or errorCode reads as null, whose string is empty, so it falls
          // through to the plain workflow. The number 218 matches as well as the string, because
          // asString converts it.
          if (path == "/v1/workflow/error_notification" &&
              body["errorDetails"]["errorCode"].asString() == "218") {
            Json::Value workflow(Json::objectValue);
            workflow["id"] = "tavi_auth_workflow";
            workflow["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
            workflow["version"] = "1";
            workflow["instanceId"] = "tavi-instance-" + Serial();
            workflow["entryUrl"] = origin + "/workflow/page/signin";
            workflow["interceptUrl"] = intercept + "/signin/complete";
            workflow["onAbort"] = "ABORT";
            SendWorkflow(response, workflow);
            return;
          }
          SendWorkflow(response, PlainWorkflow(id, origin));
        });
  }
}

}  // namespace services
