/*
 * Posts JSON bodies to the workflow service and turns each outcome into a QarnCallStatus. The four
 * public posts differ only in the endpoint they hand to Post, which derives path, headers and
 * failure code from it. Post refuses a missing or unacceptable base address before it builds a
 * request, then adds stored proxy credentials, sends, reports the call and maps the result. The
 * base address is fixed at construction, while the time-out is one atomic shared by every
 * connector in the process.
 */
#include "signin/identity/QarnWebAPIConnector.h"

#include <atomic>

#include "foundation/ServiceUrl.h"
#include "platform/Settings.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/ZorvoEndpointConfig.h"
#include "signin/identity/WorkflowEntity.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "QarnWebAPIConnector";
constexpr int32_t kDefaultTimeoutSeconds = 60;
// Atomic because one thread may change it while posts on other threads read it.
std::atomic<int32_t> g_timeoutSeconds{kDefaultTimeoutSeconds};

// What Post needs to log, report and fail a call to one endpoint.
struct EndpointInfo {
  const char* operation;
  int apiId;
  int32_t failureCode;
};

// Adhoc leaves the switch and shares the final return, so a value outside the enum also gets an
// answer. A new endpoint needs its own case here, in PathOf and in BuildHeaders.
EndpointInfo Info(QarnEndpoint endpoint) {
  switch (endpoint) {
    case QarnEndpoint::ErrorNotification:
      return {"PostErrorNotification", 21, QarnCallStatus::ErrorNotificationFailure};
    case QarnEndpoint::ManageAccount:
      return {"PostManageAccount", 22, QarnCallStatus::ManageAccountFailure};
    case QarnEndpoint::AlternateUser:
      return {"PostAlternateUser", 23, QarnCallStatus::AlternateUserFailure};
    case QarnEndpoint::Adhoc:
      break;
  }
  return {"PostAdhocWorkflow", 24, QarnCallStatus::AdhocFailure};
}

std::string PathOf(QarnEndpoint endpoint) {
  const ZorvoEndpointConfig config;
  switch (endpoint) {
    case QarnEndpoint::ErrorNotification:
      return config.GetErrorNotificationWorkflowPath();
    case QarnEndpoint::ManageAccount:
      return config.GetManageAccountWorkflowPath();
    case QarnEndpoint::AlternateUser:
      return config.GetAlternateUserWorkflowPath();
    case QarnEndpoint::Adhoc:
      break;
  }
  return config.GetAdhocWorkflowPath();
}

// Empty while the library has no configuration. The shared pointer keeps the configuration alive
// until the id has been copied out.
std::string ConfiguredClientId() {
  std::shared_ptr<const TolvLibConfig> config = TolvLibFactory::GetInstance()->GetConfig();
  return config ? config->GetClientId() : std::string();
}

// The first match wins and the comparison is exact, letter case included. A missing header and an
// empty one look the same to the caller.
std::string HeaderValue(const HttpHeaderList& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (header.first == name) return header.second;
  }
  return std::string();
}

// The answered workflow's id and type, for the log; "" when the answer is not a workflow.
void WorkflowIdAndType(const std::string& answer, std::string& id, std::string& type) {
  // Parse requires this flag, but only the returned pointer decides here. Without a workflow, id
  // and type stay as the caller passed them.
  bool readable = false;
  std::unique_ptr<WorkflowEntity> workflow = WorkflowEntity::Parse(answer, readable);
  if (workflow) {
    id = workflow->GetId();
    type = workflow->GetType();
  }
}

}  // namespace

// The initialisers run in the order the members are declared, so baseUrl_ must stay declared
// before configured_, which reads it.
QarnWebAPIConnector::QarnWebAPIConnector(std::unique_ptr<std::string> baseUrl)
    : baseUrl_(baseUrl ? *baseUrl : std::string()), configured_(!baseUrl_.empty()) {}

// Affects posts that have not yet read the time-out; Post reads it once, just before sending. For
// example 0 stores 60, while 1 is kept as 1.
void QarnWebAPIConnector::SetTimeoutSeconds(int32_t seconds) {
  g_timeoutSeconds.store(seconds < 1 ? kDefaultTimeoutSeconds : seconds);
}

int32_t QarnWebAPIConnector::TimeoutSeconds() { return g_timeoutSeconds.load(); }

int32_t QarnWebAPIConnector::FailureCode(QarnEndpoint endpoint) {
  return Info(endpoint).failureCode;
}

// The meaning of first depends on the endpoint, and so does the treatment of an empty one. An
// empty token gives ManageAccount a bearer header all the same, but makes ErrorNotification and
// Adhoc fall back to the default headers with the configured client id.
HttpHeaderList QarnWebAPIConnector::BuildHeaders(QarnEndpoint endpoint, const std::string& first) {
  HttpHeaderList headers;
  switch (endpoint) {
    case QarnEndpoint::ManageAccount:
      // The bearer form even for an empty token.
      AddBearerHeader(headers, first, ConfiguredClientId(), {});
      break;
    // Here first is a client id, so it goes into the default headers and must not be sent as a
    // bearer token.
    case QarnEndpoint::AlternateUser:
      BuildDefaultHeaders(headers, first, "", "");
      break;
    case QarnEndpoint::ErrorNotification:
    case QarnEndpoint::Adhoc:
      if (first.empty()) {
        BuildDefaultHeaders(headers, ConfiguredClientId(), "", "");
      } else {
        AddBearerHeader(headers, first, ConfiguredClientId(), {});
      }
      // Added last and even when the token is empty, so an Adhoc post has this header in both
      // forms.
      if (endpoint == QarnEndpoint::Adhoc) headers.emplace_back("x-user-token", first);
      break;
  }
  return headers;
}

// The HTTP code counts only when the request status is 0. Status 0 with code 401 gives
// Unauthorised (2), while status 3 gives NetworkFailure (6) whatever the code. Anything unlisted,
// such as status 5, or status 0 with code 500, becomes the endpoint's own failure code, which is 8
// for Adhoc.
int32_t QarnWebAPIConnector::MapResult(QarnEndpoint endpoint, int32_t requestStatus, int httpCode) {
  switch (requestStatus) {
    case 0:
      if (httpCode == 200) return QarnCallStatus::Success;
      if (httpCode == 401) return QarnCallStatus::Unauthorised;
      if (httpCode == 407) return QarnCallStatus::ProxyAuthenticationRequired;
      return FailureCode(endpoint);
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
      return QarnCallStatus::Rejected;
    case 3:
    case 4:
    case 6:
    case 7:
    case 13:
      return QarnCallStatus::NetworkFailure;
    case 8:
      return QarnCallStatus::ProxyAuthenticationRequired;
    case 9:
      return QarnCallStatus::Unauthorised;
    default:
      return FailureCode(endpoint);
  }
}

int32_t QarnWebAPIConnector::PostErrorNotification(const std::string& accessToken,
                                                   const std::string& body, std::string& answer) {
  return Post(QarnEndpoint::ErrorNotification, accessToken, body, answer);
}

int32_t QarnWebAPIConnector::PostManageAccount(const std::string& accessToken,
                                               const std::string& body, std::string& answer) {
  return Post(QarnEndpoint::ManageAccount, accessToken, body, answer);
}

int32_t QarnWebAPIConnector::PostAlternateUser(const std::string& clientId, const std::string& body,
                                               std::string& answer) {
  return Post(QarnEndpoint::AlternateUser, clientId, body, answer);
}

int32_t QarnWebAPIConnector::PostAdhocWorkflow(const std::string& accessToken,
                                               const std::string& body, std::string& answer) {
  return Post(QarnEndpoint::Adhoc, accessToken, body, answer);
}

// The caller's answer is written only on Success and keeps its old content on every other path.
// The early refusals return the endpoint's failure code without reporting a call to analytics.
int32_t QarnWebAPIConnector::Post(QarnEndpoint endpoint, const std::string& first,
                                  const std::string& body, std::string& answer) {
  const EndpointInfo info = Info(endpoint);
  try {
    const std::string path = PathOf(endpoint);
    if (!configured_) {
      LibraryLog(kTag, kLogError, "", "%s: %s refused: Not Configured", info.operation,
                 path.c_str());
      return info.failureCode;
    }
    // Tokens travel only over TLS; plain http only to this machine when the settings allow.
    if (!quenta::IsAcceptableServiceUrl(baseUrl_, platform::GetSettings().allowLoopbackHttp)) {
      LibraryLog(kTag, kLogError, "", "%s: %s refused: the service address is not https",
                 info.operation, path.c_str());
      return info.failureCode;
    }

    std::unique_ptr<HttpRequest> request =
        HttpRestConnectorForPost(baseUrl_ + path, BuildHeaders(endpoint, first), {}, body);
    if (!request) return info.failureCode;
    // Proxy credentials are optional: without a storage manager, or when the pair cannot be read,
    // the request goes out without them.
    if (std::unique_ptr<IStorageManager> storage =
            TolvLibFactory::GetInstance()->CreateStorageManager(1)) {
      std::string user, password;
      if (storage->GetProxyCredentials(user, password) == 0) {
        request->SetProxyCredentials(user, password);
      }
    }

    HttpRestResponseData response;
    const int32_t timeout = TimeoutSeconds();
    const HttpRequestStatus status =
        HttpRequest::SendHttpRequestSync(*request, response, timeout, 0);
    const int32_t requestStatus = static_cast<int32_t>(status);
    const int httpCode = response.httpCode;
    const std::string requestId = HeaderValue(response.headers, "x-request-id");
    LibraryLog(kTag, kLogInfo, "", "X-Request-Id: %s", requestId.c_str());

    // Judged by the HTTP code alone, apart from the result returned below. A 204 is not counted as
    // failed here, yet MapResult gives it the endpoint's failure code.
    const bool failed = CountsAsFailure(httpCode);
    ReportWebApiCallResult(info.apiId, 232, static_cast<uint16_t>(response.httpCode), requestStatus,
                           path, requestId, failed);

    const int32_t result = MapResult(endpoint, requestStatus, httpCode);
    std::string id, type;
    // The body is parsed only to log its id and type. Success therefore means HTTP 200, not that
    // the answer is a readable workflow.
    if (result == QarnCallStatus::Success) WorkflowIdAndType(response.body, id, type);
    LibraryLog(kTag, kLogInfo, "",
               "%s: %s answered HTTP %d (request status %d, result %d), workflow id \"%s\" type "
               "\"%s\"",
               info.operation, path.c_str(), httpCode, requestStatus, result, id.c_str(),
               type.c_str());
    if (result == QarnCallStatus::Success) answer = response.body;
    return result;
  } catch (...) {
    // Anything thrown while preparing, sending or logging ends here, so callers get status 255
    // instead of an exception.
    return QarnCallStatus::Exception;
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
