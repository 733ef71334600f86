#pragma once

#include "RouteTable.h"

namespace services {

// The two analytics services as built-in endpoints (scripted routes override them):
//   POST /hsmessaging/rest  acknowledges the posted event list with the GUID of its event:
//                           200 <EventListAck><EventAck eventGuid="..."/></EventListAck>
//   POST /ingest/           200; the posted batch is in the record like every request body.
//   POST /ingest            the sign-in library's uploads: answers as the library-ingest mode
//                           says (below); the batch is in the record like every request body.
void AddAnalyticsEndpoints(RouteTable& routes);

// The sign-in library's ingest answers: "200" ({}), "400" (an "error-response" with a message),
// "500", or "block" (hold each request until another mode is set, at most two minutes). False
// for any other text.
bool SetLibraryIngestMode(const std::string& mode);

// The text of the first <eventGuid> element of the body; empty when there is none or it is
// not GUID text.
std::string PostedEventGuid(const std::string& body);

}  // namespace services
