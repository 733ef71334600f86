#pragma once

#include <string>

namespace platform {

// The maker's production code-signing root certificate (PEM), built into the program: the pinned
// certificate whenever the publisherCertificate setting names none. A trust anchor never comes
// from the bundle it judges, so no default is looked for beside the settings or the bundle. It
// is public data; its private key is kept by the maker alone.
extern const char kPublisherAnchorPem[];

// A path that reads the built-in certificate: a sealed in-memory file of this process
// ("/proc/self/fd/<n>"), made on first use. Empty when none could be made.
std::string BuiltInAnchorPath();

}  // namespace platform
