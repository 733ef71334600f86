#pragma once

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {

// What the installer's sign-in layer hands to the library when it configures it.
struct TolvAppLibConfig {
  std::string appId;
  std::string appVersion;
  std::string appProfileScope;
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  int32_t environment = 5;  // 1 to 5, or 6: discover
};

// The application's runtime details: the locale of identity requests and ingest events.
struct TolvAppRuntimeConfig {
  std::string locale;
  std::string appName;
  std::string appVersion;
};

}  // namespace tolv
}  // namespace zorvo
