/*
 * Forwards to the platform's JSON reader, so parsing rules live there and this layer keeps its own
 * signatures.
 */
#include "JsonText.h"

#include "platform/JsonReader.h"

namespace zorvo {
namespace tolvcontroller {

bool ParseJsonObject(const std::string& text, Json::Value& root) {
  return platform::ParseJsonObject(text, &root);
}

std::string JsonMemberText(const Json::Value& object, const char* name) {
  return platform::JsonText(object, name);
}

}  // namespace tolvcontroller
}  // namespace zorvo
