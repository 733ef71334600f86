#pragma once

#include <string>

#include "RouteTable.h"

namespace services {

// The identity service's built-in answers, for what no scripted route takes:
//   POST /kavix/token/v1           grants "device", "refresh_token", "authorization_code";
//                                  "bearer_authorization_code_device" answers {"device_token":
//                                  JWT with device_id, user_id, id, client_id} for a
//                                  device_id, code, client_id and client_secret (400
//                                  "invalid_grant" for a code that begins with "invalid")
//   POST /kavix/profile/v1         the profile for a "bearer_token", Cache-Control max-age=300
//   POST /kavix/jumptoken/v1       {"jump": token} for a "bearer_token" and "target_client_id"
//   POST /kavix/invalidate_token/v1
// Tokens are JWT-shaped and new on every answer; "expires_in" is in milliseconds. A request
// that lacks a field gets 400 with the service's error text; a profile without a bearer 401.
void AddIdentityEndpoints(RouteTable& routes);

// GET /kavix/authorize/v1: the sign-in page's end, a 302 to "<interceptOrigin>?device_token=<JWT>"
// (claims device_id and client_id from the query, user_id, id), or with the query "deny=1" to
// "<interceptOrigin>?error=access_denied".
void AddAuthorizeEndpoint(RouteTable& routes, const std::string& interceptOrigin);

}  // namespace services
