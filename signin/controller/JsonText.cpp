#include "JsonText.h"

#include <json/reader.h>

#include <exception>
#include <sstream>

namespace zorvo {
namespace tolvcontroller {

bool ParseJsonObject(const std::string& text, Json::Value& root) {
  try {
    std::istringstream stream(text);
    std::string errors;
    return Json::parseFromStream(Json::CharReaderBuilder(), stream, &root, &errors) &&
           root.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

std::string JsonMemberText(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return "";
  const Json::Value& value = object[name];
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return "";
}

}  // namespace tolvcontroller
}  // namespace zorvo
