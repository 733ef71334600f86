#include "ViewMediatorBase.h"

ViewMediatorBase::ViewMediatorBase() = default;

ViewMediatorBase::~ViewMediatorBase() { waitForElevationRequest(); }

void ViewMediatorBase::waitForElevationRequest() {
  std::lock_guard<std::mutex> lock(elevationMutex_);
  if (elevationThread_.joinable()) elevationThread_.join();
}

void ViewMediatorBase::processMessageFromView(const std::string&, const std::string&) {}

bool ViewMediatorBase::parseQuitFeedback(const std::string&, std::string&,
                                         std::map<std::string, std::string>&) {
  return false;
}

void ViewMediatorBase::welcomeContinue() {}
