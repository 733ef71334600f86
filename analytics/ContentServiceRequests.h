#pragma once

// What the onboarding carousel and the survey share: the content service's address, the
// request record both send, the page envelope, and the facts of the run they read.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "HTTPConnector.h"
#include "HTTPRequestInfo.h"

class OnboardingCarouselManager;

// The run as the content requests need it, read when a request is made (the configuration is
// read after the managers are made).
struct ContentRequestFacts {
  bool stageEnvironment = false;
  std::string sapCode;  // as configured; upper-cased here
  std::string locale;
  std::string platform;
  std::string contextGuid;
  std::string accessToken;  // empty when nobody is signed in
  std::string proxyUser;
  std::string proxyPassword;
  bool inAppInstaller = false;
};

// The managers' window on the run: its facts and the page. Page calls may come from any thread.
class ContentServiceSource {
 public:
  virtual ~ContentServiceSource() = default;
  virtual ContentRequestFacts facts() = 0;
  virtual void loadOnboarding(const std::string& payload) = 0;
  virtual void showOnboardingSpinner() = 0;
  virtual void loadSurvey(const std::string& payload) = 0;
  // The in-app installer's carousel, or null.
  virtual OnboardingCarouselManager* onboarding() = 0;
  // Starts the request on the connector's worker; 0 when started.
  virtual int32_t send(quenta::HTTPConnector& connector, const quenta::HTTPRequestInfo& request,
                       void* userData, quenta::HTTPResponseCallback callback) {
    return connector.SendHTTPRequestAsync(request, userData, callback);
  }
};

// Reads the application context at each call.
std::unique_ptr<ContentServiceSource> MakeContextContentSource();

namespace content {

constexpr const char* kApiKey = "VelmoraInstaller_v1_0";
constexpr const char* kProductVersion = "2.8.0.27";
constexpr int32_t kTimeoutSeconds = 60;
// Sub code of a request refused here before it was sent: a placeholder value unfit for an
// address.
constexpr int32_t kRefusedValue = quenta::kHTTPResultInvalidArguments;

constexpr const char* kOnboardingPath =
    "/qcs/v3/users/me/surfaces/vldi/contents/onboarding/context/{appCode}?locale={locale}"
    "&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";
constexpr const char* kQuestionnairePath =
    "qcs/v3/users/me/surfaces/vldi/contents/questionnaire/context/{contextid}?locale={locale}"
    "&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";
constexpr const char* kAnswersPath = "int/v1/users/me/surfaces/vldi/context/{contextid}/answers";

// The `services` setting "content" when it passes the service address rule, else the built-in
// host of the environment; never with a trailing "/".
std::string ServiceHost(bool stage);

// The template with every placeholder replaced by its value, percent-encoded. False (url
// untouched) when a value holds "/" or "..": such a value could steer a request that carries
// the user's token to another path.
bool ExpandTemplate(const std::string& pattern, const ContentRequestFacts& facts,
                    std::string* url);

// "Bearer <token>", or "" without a token.
std::string BearerValue(const std::string& accessToken);

// The GET or POST record: the whole address in urlBase, the headers (empty ones sent empty),
// 60 s.
quenta::HTTPRequestInfo MakeRequest(const std::string& url, const std::string& method,
                                    const quenta::HTTPParameterMap& headers,
                                    const std::string& body);

// Logger none, the run's proxy credentials.
void SetUpConnector(quenta::HTTPConnector& connector, const ContentRequestFacts& facts);

// The page's envelopes: {"data":{},"error":"true"} and {"data":<reply>,"error":"false"}, written
// compactly with a line feed at the end; the error one when the reply does not parse.
std::string ErrorPayload();
std::string ResponsePayload(const std::string& body, bool* parsed = nullptr);

// A member of a page message as text: strings as they are, numbers in decimal, absent ""
// and other values in compact JSON.
std::string MemberText(const Json::Value& object, const char* name);
// The page message as a JSON object; false when it does not parse or is no object.
bool ParsePageMessage(const std::string& data, Json::Value* out);

int64_t NowMs();

}  // namespace content
