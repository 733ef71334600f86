/*
 * Works out which environment the library runs against and assembles the configuration built on
 * that choice. An environment name is trimmed, upper-cased and mapped to 1, 2 or 5, and a
 * configured number is folded to the same three values. The TolvLibConfig constructor takes such a
 * number, settles the credentials and endpoint hosts, and stores the results so that the getters
 * merely hand them out. The reader for the application support folder, one of the sources of the
 * name, is also defined here.
 */
#include "signin/base/TolvLibConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/Settings.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvTimeUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kDefaultRedirectUrl[] = "https://signin-redirect.velmora-services.invalid";
const char kEnvironmentName[] = "TOLV_ENVIRONMENT";

// Blanks are spaces only: a carriage return or tab stays and makes the name unknown.
std::string TrimSpaces(const std::string& text) {
  // For "  QA " first is 2 and the last non-space is 3, so 3 - 2 + 1 = 2 characters are kept.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A blank value returns false and leaves environment untouched, so the caller goes on to its next
// source. Other text ends the search even when the name is unknown: " qa " gives 1, "foo" gives 5.
bool ApplyEnvironmentValue(const std::string& value, int32_t& environment) {
  std::string name = TrimSpaces(value);
  if (name.empty()) return false;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  environment = EnvironmentFromName(name);
  return true;
}

}  // namespace

TolvLibConfig::TolvLibConfig(const std::string& clientId, const std::string& clientSecret,
                             const std::string& scope, const std::string& appId,
                             const std::string& appVersion, const std::string& appProfileScope,
                             const std::string& libraryVersion, const std::string& osName,
                             const std::string& osVersion, int32_t environment,
                             std::unique_ptr<ZorvoEndpointConfig>& endpointConfig,
                             uint32_t runMode)
    : clientId_(clientId),
      clientSecret_(clientSecret),
      scope_(scope),
      appId_(appId),
      appVersion_(appVersion),
      appProfileScope_(appProfileScope),
      libraryVersion_(libraryVersion),
      osName_(osName),
      osVersion_(osVersion),
      environment_(environment),
      runtimeMode_(std::to_string(runMode)) {
  const platform::IdentityClientSettings& client = platform::GetSettings().identityClient;
  // Keys 1 to 5 all get the same client, so the at() lookups below succeed for them and throw for
  // other environments.
  for (int32_t key = 1; key <= 5; ++key) {
    defaultClientIds_[key] = client.clientId;
    defaultClientSecrets_[key] = client.clientSecret;
    defaultScopes_[key] = client.scope;
  }
  const auto& services = platform::GetSettings().services;
  const auto intercept = services.find("signinIntercept");
  redirectUrl_ = intercept != services.end() ? intercept->second : kDefaultRedirectUrl;

  // Taking the object over leaves the caller's pointer null.
  if (endpointConfig) {
    endpointConfig_ = std::move(endpointConfig);
  } else {
    endpointConfig_.reset(new ZorvoEndpointConfig(environment_));
  }
  // Replaced as a set, so that an id is not paired with another client's secret: an id passed with
  // an empty scope is dropped too.
  if (clientId_.empty() || clientSecret_.empty() || scope_.empty()) {
    clientId_ = defaultClientIds_.at(environment_);
    clientSecret_ = defaultClientSecrets_.at(environment_);
    scope_ = defaultScopes_.at(environment_);
  }
  workflowServiceHost_ = endpointConfig_->GetWorkflowServiceHost();
  kavixHost_ = endpointConfig_->GetKavixHost();
  ingestHost_ = endpointConfig_->GetIngestHost();
  // The timestamp is the moment of construction and stays the same for the life of this object.
  userAgent_ = "TOLV Client/" + libraryVersion_ + " (" + osName_ + "/" + osVersion_ + ") [" +
               FormatIsoTimestamp() + "]";
}

bool DiscoverEnvironment(int32_t& environment) {
  std::string value;
  // A root process is not steered by its environment: anyone who starts it could set it.
  if (getuid() != 0 && geteuid() != 0) {
    const char* variable = getenv(kEnvironmentName);
    if (variable != nullptr && ApplyEnvironmentValue(variable, environment)) return true;
  }
  value.clear();
  if (OSUtils::ReadTmpFile(kEnvironmentName, value) && ApplyEnvironmentValue(value, environment))
    return true;
  value.clear();
  if (OSUtils::ReadZorvoAppSupportFile(kEnvironmentName, value) &&
      ApplyEnvironmentValue(value, environment))
    return true;
  // No source decided, so the caller's earlier value stands.
  return false;
}

int32_t EnvironmentFromName(const std::string& name) {
  if (name == "DEV" || name == "QA") return 1;
  if (name == "STAGE" || name == "STG" || name == "PPD") return 2;
  return 5;
}

// 3 folds into 1 and 4 into 2; 0, 5 or 9 give 5.
int32_t MapConfiguredEnvironment(int32_t configured) {
  switch (configured) {
    case 1:
    case 3:
      return 1;
    case 2:
    case 4:
      return 2;
    default:
      return 5;
  }
}

bool OSUtils::ReadZorvoAppSupportFile(const std::string& name, std::string& text) {
  text.clear();
  std::string folder;
  // A name with a slash is refused, which keeps the lookup inside the folder. The two are joined
  // without a separator, so the folder must end in a slash.
  if (GetZorvoAppSupportFolder(folder) != 0 || name.empty() ||
      name.find('/') != std::string::npos)
    return false;
  return ReadFirstLineOfCheckedFile(folder + name, text);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
