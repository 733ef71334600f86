#pragma once

#include <string>

namespace platform {

// Names under the top-level domain "invalid" never resolve (RFC 6761), and the built-in
// addresses of the services an installation has not configured lie there. Such a name is never
// handed to a resolver: a request to one fails as "not configured" before any look-up.

// Whether host (as it stands in an address: any case, trailing dot allowed) is "invalid" or a
// name under it. An IP address never is.
bool IsUnderInvalidDomain(const std::string& host);

// All the log says of a request refused for that reason.
extern const char kServiceNotConfigured[];

}  // namespace platform
