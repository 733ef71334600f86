/*
 * Builds the XML of one tracking event through XMLParser: a root element, a child for each filled
 * field, then a list of named parameters. Any step that fails ends toXML with false, and the text
 * is taken from the parser only after the last node is in.
 */
#include "QTREvent.h"

#include "XMLParser.h"

namespace AnalyticsFramework {

namespace {

bool AddParam(XMLParser& parser, XMLNode parent, const std::string& name,
              const std::string& value) {
  XMLNode node = nullptr;
  return parser.createNodeWithNameAndValue("eventParam", value, parent, &node) &&
         parser.addAttributeToNode(node, "name", name);
}

}  // namespace

bool QTREvent::toXML(std::string& out) {
  XMLParser parser;
  XMLNode root = nullptr;
  if (!parser.initWithXMLString("<HostedServicesEvent/>") || !parser.getRootNode(root) ||
      root == nullptr) {
    return false;
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &eventGuid},   {"eventDts", &eventDts},
      {"eventCode", &eventCode},   {"eventSubCode", &eventSubCode},
      {"eventSource", &eventSource}, {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode}, {"userTID", &userTID},
      {"blob", &blob}};
  for (const auto& field : fields) {
    if (field.second->empty()) continue;
    if (!parser.createNodeWithNameAndValue(field.first, *field.second, root)) return false;
  }
  XMLNode params = nullptr;
  // Made even when no parameter follows; the nodes below need it as their parent.
  if (!parser.createNodeWithNameAndValue("eventParamData", "", root, &params)) return false;
  for (const auto& property : properties) {
    if (!AddParam(parser, params, property.first, property.second)) return false;
  }
  // These are added as further eventParam nodes, so a property of the same name is not replaced
  // but stands beside them.
  if (!eventGuid.empty() && !AddParam(parser, params, "event.guid", eventGuid)) return false;
  if (!eventDts.empty() && !AddParam(parser, params, "event.dts_end", eventDts)) return false;
  if (!userGuid.empty() && !AddParam(parser, params, "event.user_guid", userGuid)) return false;
  return parser.getXMLString(out);
}

}  // namespace AnalyticsFramework
