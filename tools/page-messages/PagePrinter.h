#pragma once

#include <map>
#include <string>

#include "ViewMediatorBase.h"

// A mediator whose page is standard output: each message becomes one JSON line
// {"example": what was asked for, "name": the message, "data": its data text}.
class PagePrinter : public ViewMediatorBase {
 public:
  ~PagePrinter() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  // The page never talks back here.
  void handleMessageFromView(const std::string& name, const std::string& data) override;
  // Example addresses, as a translated page would give them.
  std::string getLocalizedURL(const std::string& key) override;

  // Names the messages sent from now on.
  void setExample(const std::string& example) { example_ = example; }
  // Lines printed so far.
  int printed() const { return printed_; }

 private:
  std::string example_;
  int printed_ = 0;
};
