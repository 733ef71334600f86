#pragma once

#include "RouteTable.h"

namespace services {

// The two analytics services as built-in endpoints (scripted routes override them):
//   POST /hsmessaging/rest  acknowledges the posted event list with the GUID of its event:
//                           200 <EventListAck><EventAck eventGuid="..."/></EventListAck>
//   POST /ingest/           200; the posted batch is in the record like every request body.
void AddAnalyticsEndpoints(RouteTable& routes);

// The text of the first <eventGuid> element of the body; empty when there is none or it is
// not GUID text.
std::string PostedEventGuid(const std::string& body);

}  // namespace services
