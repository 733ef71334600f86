#pragma once

#include "RouteTable.h"

namespace services {

// Built-in answers of the user profile's own requests:
//   GET  /kavix/organizations/v2     on the identity host: a JSON array of two organizations,
//                                    [{"orgRef": {"ident": …}}, …], for a request with
//                                    "Authorization: Bearer <token>"; 401 without one
//   HEAD /ZorvoESD/VLD/healthcheck   the download network's health check: 200, no body
// Scripted routes of the same paths take precedence (other statuses, delays, bodies).
void AddNetworkEndpoints(RouteTable& routes);

}  // namespace services
