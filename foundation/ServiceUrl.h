#pragma once

#include <string>

namespace quenta {

// The address rule for anything the installer fetches from a service: https, or plain http to
// 127.0.0.1, localhost or [::1] (with an optional port and no user part) when loopback http is
// allowed. Blanks, control characters and backslashes anywhere refuse the address.
bool IsAcceptableServiceUrl(const std::string& url, bool allowLoopbackHttp);

// The base address of the service the `services` setting names under the key: the setting when
// the address rule accepts it, else the built-in address; no trailing "/". `refused`, when given,
// says whether a setting was there and refused (the caller logs it under its own tag).
std::string ConfiguredServiceHost(const std::string& key, const std::string& builtin,
                                  bool* refused = nullptr);

// True when the address lies on the origin: the same scheme, host and port (a missing port is
// the scheme's own), compared exactly apart from letter case. An address with a user part, or
// either text without "scheme://host", never matches.
bool IsSameOrigin(const std::string& url, const std::string& origin);

}  // namespace quenta
