/*
 * Appends one pair per matched node to the caller's vector, so entries already there stay, and a
 * failed parse returns before the vector is touched.
 */
#include "InstallResultParams.h"

#include "XMLParser.h"

bool ReadInstallResultParams(const std::string& xml,
                             std::vector<std::pair<std::string, std::string>>& params) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) return false;
  int count = 0;
  XMLNodeList nodes = parser.getNodeListForXQuery("//install_result/qtr_params/param", &count);
  for (int i = 0; i < count; ++i) {
    XMLNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    const auto attributes = parser.getAttributeMapFromNode(node);
    const auto name = attributes.find("name");
    const auto self = parser.getMapOfNode(node);
    // A node with no name attribute or an empty map still gives a pair, with empty text in that
    // place.
    params.emplace_back(name != attributes.end() ? name->second : "",
                        self.empty() ? "" : self.begin()->second);
  }
  return true;
}
