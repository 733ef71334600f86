#pragma once

// The mediator of a run without a page: a silent run, and the elevated child, whose page is the
// parent's. The child sends the page's messages on to the parent and acts only on the page
// actions the parent forwards to it; a silent run drops what it would show and has nothing
// that sends it page messages.

#include <string>

#include "ViewMediatorBase.h"

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  ViewMediatorSilent() = default;
  ~ViewMediatorSilent() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void handleMessageFromView(const std::string& name, const std::string& data) override;
};
