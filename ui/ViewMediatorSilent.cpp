#include "ViewMediatorSilent.h"

#include "ApplicationContext.h"
#include "PageMessageRouting.h"

ViewMediatorSilent::~ViewMediatorSilent() { waitForElevationRequest(); }

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // Nothing shows it in a silent run; a line per message would only fill the log.
  if (context == nullptr || !context->isChild || !context->messageGateway) return;
  context->messageGateway->sendMessageToOtherViewMediator(name, data, false);
}

void ViewMediatorSilent::handleMessageFromView(const std::string& name, const std::string& data) {
  // The child hears only what the parent forwards, and acts on the page actions alone.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context != nullptr && context->isChild) {
    pagerouting::DeliverPageMessage(*this, name, data);
    return;
  }
  processMessageFromView(name, data);
}
