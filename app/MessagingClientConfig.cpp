/*
 * Fills a JSON object once from the application context's locale, profile and environment, then
 * serializes it on request.
 */
#include "MessagingClientConfig.h"

#include <json/json.h>

#include "ApplicationContext.h"
#include "FeaturesData.h"

MessagingClientConfig::MessagingClientConfig()
    : config_(std::make_unique<Json::Value>(Json::objectValue)) {
  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string& locale = context->locale;
  Json::Value& config = *config_;
  config["appid"] = "VelmoraInstaller";
  config["appver"] = kInstallerVersion;
  // "en_US" gives "en" here and "US" below. For "en" the size test yields an empty region, as
  // substr(3) past the end would throw.
  config["language"] = locale.substr(0, 2);
  // language_REGION; a shorter locale gives what is there from the fourth character on.
  config["region"] = locale.size() > 3 ? locale.substr(3, 2) : std::string();
  config["clientId"] = "VelmoraInstaller_v1_0";
  config["accessToken"] =
      context->userProfile ? FeaturesData::makeBearerToken(*context->userProfile) : std::string();
  config["cookiesEnabled"] = "true";
  config["appType"] = "desktop";
  if (context->configXml.isStageEnvironment()) config["env"] = "stage";
}

MessagingClientConfig::~MessagingClientConfig() = default;

std::string MessagingClientConfig::toJsonString() const {
  // Empty indentation makes JsonCpp write everything on one line.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, *config_) + "\n";
}
