#pragma once

#include "RouteTable.h"

namespace services {

// The log-upload service: POST /durel/v1 with one log file as the body. 200 for bodies up to
// 20,480,000 bytes, 413 beyond. The record line of such a request carries "bodySize" and
// "bodySha256" instead of the body. Scripted routes of the path give the other answers (201,
// 204, 413, 500, a delay, a dropped connection).
void AddLogUploadEndpoint(RouteTable& routes);

}  // namespace services
