#pragma once

// The page's carousel messages as ingest events, in every run and every carousel state.

#include <string>

#include "ContentServices.h"

class OnboardingEventSenderImpl : public OnboardingEventSender {
 public:
  void handleOnboardingRendered(const std::string& data) override;
  void handleOnboardingAction(const std::string& data) override;
};
