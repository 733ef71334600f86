#pragma once

#include <string>

#include "AnalyticsEvent.h"

namespace AnalyticsFramework {

// An event of the event-tracking service; an empty field is left out of the XML.
class QTREvent : public AnalyticsEvent {
 public:
  // A "HostedServicesEvent" document: the fields, then "eventParamData" with the properties
  // and the event's own GUID, end time and user.
  bool toXML(std::string& out) override;

  std::string eventDts;
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

}  // namespace AnalyticsFramework
