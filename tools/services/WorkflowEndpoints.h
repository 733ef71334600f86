#pragma once

#include <string>

#include "RouteTable.h"

namespace services {

// The workflow service's built-in answers: each of
//   POST /v1/workflow/error_notification, /v1/workflow/manage_account,
//        /v1/workflow/auth/alternate_user, /workflow/adhoc/v1
// answers 200 with a workflow document and an "x-request-id" header. An error notification
// with errorCode "218" (no signed-in user) answers the sign-in workflow: id
// "tavi_auth_workflow", type "EMBEDDED_BROWSER_AUTH_WORKFLOW", a new instanceId, its entryUrl a
// page on this server and its interceptUrl below interceptOrigin (the library's redirect
// address). A body that is not JSON gets 400.
void AddWorkflowEndpoints(RouteTable& routes, bool tls, const std::string& interceptOrigin);

// The default intercept origin: the library's built-in redirect address.
extern const char kDefaultSigninIntercept[];

}  // namespace services
