/*
 * Maps GLib and WebKit errors to the type and code pairs of the header through a table, and sorts
 * a failure into error or warning. It keeps no state.
 */
#include "GtkLoadEvents.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace gtkload {

namespace {

// The domain is a function because a GQuark is assigned at run time and is no compile-time
// constant.
struct Row {
  GQuark (*domain)();
  int code;  // -1: every code of the domain
  Failure failure;
};

GQuark IoDomain() { return G_IO_ERROR; }
GQuark ResolverDomain() { return G_RESOLVER_ERROR; }
GQuark PolicyDomain() { return WEBKIT_POLICY_ERROR; }
GQuark NetworkDomain() { return WEBKIT_NETWORK_ERROR; }

const Row kRows[] = {
    {IoDomain, G_IO_ERROR_CONNECTION_REFUSED, {1, kCannotConnect}},
    {IoDomain, G_IO_ERROR_HOST_UNREACHABLE, {1, kCannotConnect}},
    {IoDomain, G_IO_ERROR_NETWORK_UNREACHABLE, {1, kCannotConnect}},
    {ResolverDomain, -1, {1, kCannotConnect}},
    {IoDomain, G_IO_ERROR_CANCELLED, {2, kCancelled}},
    {PolicyDomain, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, {2, kCancelled}},
    {NetworkDomain, WEBKIT_NETWORK_ERROR_CANCELLED, {2, kCancelled}},
    {NetworkDomain, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, {2, kFileDoesNotExist}},
};

}  // namespace

Failure Classify(GQuark domain, int code) {
  for (const Row& row : kRows) {
    // Numbers repeat across domains, so both must match. Any resolver error gives {1, -1004}; an
    // unlisted error gives the default {2, -1}.
    if (row.domain() == domain && (row.code == -1 || row.code == code)) return row.failure;
  }
  return Failure{};
}

Failure TlsFailure() { return Failure{2, kUntrustedCertificate}; }

Report ReportFor(const std::string& pageUrl, const std::string& failingUrl, int32_t code) {
  if (pageUrl.empty() || failingUrl.empty()) return Report::kError;
  // A cancelled load of the page itself falls through to the warning.
  if (pageUrl == failingUrl && code != kCancelled) return Report::kError;
  return Report::kWarning;
}

}  // namespace gtkload
