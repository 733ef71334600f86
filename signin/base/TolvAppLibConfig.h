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
  uint32_t environment = 5;  // 1 to 5, or 6: discover
  uint32_t appMode = 0;      // 1: workflows are posted without the jump-address update
  uint32_t runMode = 0;      // 1: the controller re-initialises the library first
};

// The application's runtime details: the locale of identity requests and ingest events.
struct TolvAppRuntimeConfig {
  std::string appLocale;
  std::string appNameForLocale;
  std::string appVersionForLocale;
};

}  // namespace tolv
}  // namespace zorvo
