/*
 * Serializes through JsonCpp's stream writer, with an empty indentation to suppress line breaks.
 */
#include "JsonText.h"

namespace platform {

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace platform
