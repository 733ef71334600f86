/*
 * Turns an action element into an initialized ExtractAction, or null. Text is parsed and handed to
 * the parser overload, which checks the name before it creates the object.
 */
#include "ActionFactory.h"

#include "ExtractAction.h"
#include "PdmLoggerHolder.h"
#include "XMLParser.h"

namespace pdm {

std::unique_ptr<ActionBase> ActionFactory::createAction(const std::string& xml) const {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) return nullptr;
  return createAction(parser);
}

std::unique_ptr<ActionBase> ActionFactory::createAction(XMLParser& parser) const {
  std::string name;
  if (!parser.stringValueForXQuery("//action/name", name)) return nullptr;
  if (name != "extract") {
    PdmError("", "The action name %s does not correspond to any action type", name.c_str());
    return nullptr;
  }
  std::unique_ptr<ActionBase> action(new ExtractAction());
  // The unique_ptr already owns the action, so returning null here also frees it.
  if (!action->initFromDocument(parser)) {
    PdmWarn("", "The action initialization failed");
    return nullptr;
  }
  return action;
}

}  // namespace pdm
