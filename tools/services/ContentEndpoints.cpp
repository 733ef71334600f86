#include "ContentEndpoints.h"

#include <json/reader.h>
#include <json/value.h>

#include <string>
#include "platform/JsonReader.h"

namespace services {

namespace {

constexpr char kContents[] = "/qcs/v3/users/me/surfaces/vldi/contents/";
constexpr char kContext[] = "/int/v1/users/me/surfaces/vldi/context/";

void Onboarding(const httplib::Request&, httplib::Response& response) {
  response.status = 200;
  response.set_content(
      R"({"cards":[{"id":"welcome","title":"Welcome","text":"Velmora is on its way."},)"
      R"({"id":"apps","title":"Your apps","text":"Find them in the Velmora app."}]})",
      "application/json");
}

void Questionnaire(const httplib::Request&, httplib::Response& response) {
  response.status = 200;
  response.set_content(
      R"({"intentCategory":"UserSignals:Role","summary":"Thank you.","questions":[)"
      R"({"id":"role","text":"What do you do?","answers":["student","designer","other"]}]})",
      "application/json");
}

void Answers(const httplib::Request& request, httplib::Response& response) {
  const std::string suffix = "/answers";
  const std::string& path = request.path;
  if (path.size() <= sizeof(kContext) - 1 + suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    response.status = 404;
    return;
  }
  Json::Value answers;
  if (!platform::ParseJson(request.body, &answers)) {
    response.status = 400;
    response.set_content(R"({"error":"invalid_answers"})", "application/json");
    return;
  }
  response.status = 200;
  response.set_content("{}", "application/json");
}

}  // namespace

void AddContentEndpoints(RouteTable& routes) {
  routes.AddBuiltin("GET", std::string(kContents) + "onboarding/context/*", Onboarding);
  routes.AddBuiltin("GET", std::string(kContents) + "questionnaire/context/*", Questionnaire);
  routes.AddBuiltin("POST", std::string(kContext) + "*", Answers);
}

}  // namespace services
