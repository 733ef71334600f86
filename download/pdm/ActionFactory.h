#pragma once

#include <memory>
#include <string>

class XMLParser;

namespace pdm {

class ActionBase;

// Makes an action from its XML text; "extract" is the only action name.
class ActionFactory {
 public:
  // Null when the text holds no named action, names another action (an ERROR line) or the
  // action's own fields are unusable (WARN lines).
  std::unique_ptr<ActionBase> createAction(const std::string& xml) const;
  // The same from a parser holding the action element as its document.
  std::unique_ptr<ActionBase> createAction(XMLParser& action) const;
};

}  // namespace pdm
