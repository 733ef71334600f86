#pragma once

#include "RouteTable.h"

namespace services {

// Built-in answers of the content service (any host):
//   GET  /qcs/v3/users/me/surfaces/vldi/contents/onboarding/context/<SAP>     the carousel:
//        {"cards": [...]} as JSON
//   GET  /qcs/v3/users/me/surfaces/vldi/contents/questionnaire/context/<SAP>  the questionnaire:
//        {"questions": [...]} as JSON
//   POST /int/v1/users/me/surfaces/vldi/context/<SAP>/answers                 200 {} for a JSON
//        body, 400 otherwise
// Scripted routes of the same paths take precedence: for the variants (an empty 200, a body
// that is not JSON, 404 with a body, 503 empty, a slow reply) script the path with "status",
// "body" and "delayMs".
void AddContentEndpoints(RouteTable& routes);

}  // namespace services
