#include "ActionBase.h"

#include <vector>

#include "PdmLoggerHolder.h"
#include "StringUtils.h"
#include "XMLParser.h"

namespace pdm {

namespace {
const char kTag[] = "Action";
}

bool ActionBase::initFromXml(const std::string& xml) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    PdmWarn(kTag, "Could not initialize the action xml");
    return false;
  }
  std::string number;
  if (!parser.stringValueForXQuery("//action/sequence_no", number)) {
    PdmWarn(kTag, "Sequence number could not be determined for action");
    return false;
  }
  sequenceNumber_ = StringUtils::StringToInt(number);
  if (sequenceNumber_ == 0) {
    PdmWarn(kTag, "Invalid sequence number specified for action");
    return false;
  }
  data_.clear();
  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int i = 0; list != nullptr && i < count; ++i) {
    const std::map<std::string, std::string> fields =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    const auto key = fields.find("key");
    if (key == fields.end()) continue;
    const auto value = fields.find("value");
    data_.emplace(key->second, value == fields.end() ? std::string() : value->second);
  }
  return true;
}

}  // namespace pdm
