#pragma once

#include <string>

#include "RouteTable.h"

namespace services {

// Built-in answers of the web-sign-in delegation service (any host):
//   GET /morv/delegation/browser/v1/urls      for a client_id and a redirect_uri: 200
//       {"internal_url", "external_url"}, both pages on this server, with an "X-DEBUG-ID"
//       header; 400 {"error": "invalid_request"} (with the header too) without them
//   GET /morv/delegation/browser/v1/wait      the waiting page the sign-in view shows: a 302
//       to "<interceptOrigin>/?code=<code>", as when the browser's sign-in has finished
//   GET /morv/delegation/browser/v1/external  the page the browser opens: 200, a short HTML page
// Scripted routes of the same paths take precedence: for the variants (a reply without
// external_url, a body that is not JSON, 500 with an X-DEBUG-ID header, an empty 200, 404 with a
// body, 503 empty, a slow reply) script the path with "status", "headers", "body" and "delayMs".
void AddDelegationEndpoints(RouteTable& routes, bool tls, const std::string& interceptOrigin);

}  // namespace services
