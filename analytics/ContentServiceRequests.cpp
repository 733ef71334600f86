/*
 * Builds the pieces of an exchange with the content service: the host, the path filled in from the
 * facts of the run, the request record, and the JSON envelope for the page. ServiceHost and
 * ExpandTemplate give the two halves of the address that MakeRequest takes whole, and
 * ResponsePayload turns the reply body into page text. Nothing here sends a request, and no state
 * is kept between calls.
 */
#include "ContentServiceRequests.h"

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <utility>

#include "CoreLog.h"
#include "OSInfo.h"
#include "ServiceUrl.h"
#include "StringUtils.h"
#include "platform/JsonReader.h"
#include "platform/Settings.h"

namespace content {

namespace {

// The real hosts are the maker's; these never resolve, so nothing leaves without the setting.
constexpr const char* kBuiltinStageHost = "https://content-stage.velmora-services.invalid";
constexpr const char* kBuiltinProductionHost = "https://content.velmora-services.invalid";

// Two dots anywhere refuse the value, so "1..2" fails while "1.2" passes. An empty value passes.
bool Unfit(const std::string& value) {
  return value.find('/') != std::string::npos || value.find("..") != std::string::npos;
}

}  // namespace

std::string ServiceHost(bool stage) {
  bool refused = false;
  std::string host = quenta::ConfiguredServiceHost(
      "content", stage ? kBuiltinStageHost : kBuiltinProductionHost, &refused);
  if (refused)
    CoreLog("ContentService", 40, "", "%s",
            "The content service address is refused; the built-in one stays");
  // The host ends without a slash. kOnboardingPath starts with one, but kQuestionnairePath and
  // kAnswersPath do not, so whoever joins the two must add it for those.
  return host;
}


bool ExpandTemplate(const std::string& pattern, const ContentRequestFacts& facts,
                    std::string* url) {
  std::string osVersion;
  // An unreadable OS version does not stop the request; the parameter goes out empty.
  if (!quenta::GetOSVersionString(osVersion, true)) osVersion.clear();
  const std::string code = quenta::ToUpperCopy(facts.sapCode);
  const std::pair<const char*, std::string> values[] = {
      {"{appCode}", code},           {"{contextid}", code},
      {"{locale}", facts.locale},    {"{productVersion}", kProductVersion},
      {"{osVersion}", osVersion},    {"{platform}", facts.platform},
  };
  // Replacing in a copy leaves *url as it was when a value is refused. With sapCode "phxs" and
  // locale "en_US", "context/{appCode}?locale={locale}" becomes "context/PHXS?locale=en_US".
  std::string text = pattern;
  for (const auto& value : values) {
    // A value is judged only if the pattern uses it: a bad locale does not refuse kAnswersPath,
    // which has no {locale}.
    if (text.find(value.first) == std::string::npos) continue;
    // Tested before encoding, which would turn "/" into %2F and hide it from the search.
    if (Unfit(value.second)) return false;
    quenta::ReplaceAll(text, value.first, StringUtils::EscapeUnreserved(value.second));
  }
  *url = text;
  return true;
}

std::string BearerValue(const std::string& accessToken) {
  return accessToken.empty() ? std::string() : "Bearer " + accessToken;
}

quenta::HTTPRequestInfo MakeRequest(const std::string& url, const std::string& method,
                                    const quenta::HTTPParameterMap& headers,
                                    const std::string& body) {
  quenta::HTTPRequestInfo request;
  request.urlBase = url;
  request.method = method;
  request.headers = headers;
  request.body = body;
  request.timeoutSeconds = kTimeoutSeconds;
  // Without a token the service still gets its Authorization header, empty.
  request.sendEmptyHeaders = true;
  return request;
}

void SetUpConnector(quenta::HTTPConnector& connector, const ContentRequestFacts& facts) {
  connector.SetLogger(nullptr);
  connector.SetProxyCredentials(facts.proxyUser, facts.proxyPassword);
}

std::string ErrorPayload() {
  Json::Value envelope(Json::objectValue);
  envelope["data"] = Json::Value(Json::objectValue);
  // The flag is a JSON string, not a boolean, so the page has to compare text.
  envelope["error"] = "true";
  return Json::FastWriter().write(envelope);
}

std::string ResponsePayload(const std::string& body, bool* parsed) {
  Json::Value data;
  const bool ok = platform::ParseJson(body, &data);
  // Set on both outcomes; the returned text alone also tells them apart by its "error" member.
  if (parsed) *parsed = ok;
  if (!ok) return ErrorPayload();
  Json::Value envelope(Json::objectValue);
  envelope["data"] = std::move(data);
  envelope["error"] = "false";
  return Json::FastWriter().write(envelope);
}

std::string MemberText(const Json::Value& object, const char* name) {
  const Json::Value* member = platform::JsonMember(object, name);
  // An explicit null reads the same as an absent member.
  if (member == nullptr || member->isNull()) return std::string();
  const Json::Value& value = *member;
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  Json::FastWriter writer;
  // Without this the text of an array or object would end in a line feed: [1,2] must come back as
  // "[1,2]".
  writer.omitEndingLineFeed();
  return writer.write(value);
}

bool ParsePageMessage(const std::string& data, Json::Value* out) {
  return platform::ParseJsonObject(data, out);
}

// Wall-clock time since the epoch, so it can jump when the system clock is set; a difference of
// two readings may be negative.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace content
