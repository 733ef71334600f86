/*
 * Turns JSON messages from the carousel page into ingest events under the "Onboarding"
 * subcategory. Both handlers drop a message that does not parse, and neither keeps anything
 * between calls. Render messages are sorted by their type, while action messages pass their type
 * and subType straight into the event.
 */
#include "OnboardingEventSenderImpl.h"

#include <map>

#include "ContentServiceRequests.h"
#include "IngestWrapper.h"

void OnboardingEventSenderImpl::handleOnboardingRendered(const std::string& data) {
  Json::Value message;
  if (!content::ParsePageMessage(data, &message)) return;
  const std::string type = content::MemberText(message, "type");
  std::map<std::string, std::string> params;
  // A type other than "screen" or "card" sends no event.
  if (type == "screen") {
    params["ui.view_type"] = content::MemberText(message, "view_type");
    IngestWrapper::getInstance()->sendEvent("", "Onboarding", "render", "screen", "", params);
  } else if (type == "card") {
    params["ui.sequence"] = content::MemberText(message, "sequence");
    const std::pair<const char*, const char*> optional[] = {{"event.error_code", "errorCode"},
                                                            {"event.error_type", "errorType"},
                                                            {"event.error_desc", "errorDesc"}};
    for (const auto& entry : optional) {
      const std::string value = content::MemberText(message, entry.second);
      // Empty error fields are left out, so a card without an error carries only ui.sequence.
      if (!value.empty()) params[entry.first] = value;
    }
    IngestWrapper::getInstance()->sendEvent("", "Onboarding", "render", "card",
                                            content::MemberText(message, "value"), params);
  }
}

void OnboardingEventSenderImpl::handleOnboardingAction(const std::string& data) {
  Json::Value message;
  if (!content::ParsePageMessage(data, &message)) return;
  // Unlike the card's error fields, both keys are sent even when their text is empty.
  const std::map<std::string, std::string> params{
      {"ui.sequence", content::MemberText(message, "sequence")},
      {"event.count", content::MemberText(message, "count")}};
  // The context GUID comes from the message here, whereas render events pass an empty one.
  IngestWrapper::getInstance()->sendEvent(
      content::MemberText(message, "context_guid"), "Onboarding",
      content::MemberText(message, "type"), content::MemberText(message, "subType"),
      content::MemberText(message, "value"), params);
}
