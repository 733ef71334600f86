#pragma once

// How a WebKitGTK load failure reaches a view's owner: the failure kind and code the callbacks
// carry, and whether it is the page's own error or a warning about something else.

#include <glib.h>

#include <cstdint>
#include <string>

namespace gtkload {

constexpr int32_t kCannotConnect = -1004;
constexpr int32_t kCancelled = -999;
constexpr int32_t kUntrustedCertificate = -1202;
constexpr int32_t kFileDoesNotExist = -1100;
constexpr int32_t kUnknown = -1;

struct Failure {
  int32_t type = 2;  // 1: the host could not be reached; 2: anything else
  int32_t code = kUnknown;
};

// The failure a GLib or WebKit error stands for.
Failure Classify(GQuark domain, int code);
// A certificate that is not trusted.
Failure TlsFailure();

enum class Report { kError, kWarning };
// The page's own failure is an error, unless it was cancelled; a failure of anything else
// (or of an unknown address) is a warning.
Report ReportFor(const std::string& pageUrl, const std::string& failingUrl, int32_t code);

}  // namespace gtkload
