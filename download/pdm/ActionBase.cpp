/*
 * Fills an action's common fields from XML. Text is parsed first and then takes the same path as
 * an already parsed element, so both follow the same rules: a nonzero sequence number is required,
 * while data pairs are optional.
 */
#include "ActionBase.h"

#include <vector>

#include "PdmLoggerHolder.h"
#include "StringUtils.h"
#include "XMLParser.h"

namespace pdm {

namespace {
const char kTag[] = "Action";
// Made once: a manifest may list thousands of actions.
const std::string kSequenceQuery = "//action/sequence_no";
const std::string kDataQuery = "//action/action_data/data";
}  // namespace

bool ActionBase::initFromXml(const std::string& xml) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    PdmWarn(kTag, "Could not initialize the action xml");
    return false;
  }
  return initFromDocument(parser);
}

bool ActionBase::initFromDocument(XMLParser& parser) {
  if (!parser.isInitialized()) {
    PdmWarn(kTag, "Could not initialize the action xml");
    return false;
  }
  std::string number;
  if (!parser.stringValueForXQuery(kSequenceQuery, number)) {
    PdmWarn(kTag, "Sequence number could not be determined for action");
    return false;
  }
  sequenceNumber_ = StringUtils::StringToInt(number);
  if (sequenceNumber_ == 0) {
    PdmWarn(kTag, "Invalid sequence number specified for action");
    return false;
  }
  // Cleared only once the number is accepted, so pairs from an earlier call do not mix with the
  // new ones.
  data_.clear();
  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery(kDataQuery, &count);
  for (int i = 0; list != nullptr && i < count; ++i) {
    const std::map<std::string, std::string> fields =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    const auto key = fields.find("key");
    // A pair without a key is skipped, while one without a value is kept with an empty string.
    // Repeated keys all stay, as data_ is a multimap.
    if (key == fields.end()) continue;
    const auto value = fields.find("value");
    data_.emplace(key->second, value == fields.end() ? std::string() : value->second);
  }
  return true;
}

}  // namespace pdm
