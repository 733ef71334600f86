/*
 * Writes each message sent to the page as one line of JSON on standard output, stamped with the
 * label last given to setExample, and counts it for the exit status of the tool.
 */
#include "PagePrinter.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>

// Waits here because example_ and this class's overrides are still usable until this body ends.
PagePrinter::~PagePrinter() { waitForElevationRequest(); }

void PagePrinter::sendMessageToView(const std::string& name, const std::string& data) {
  Json::Value line(Json::objectValue);
  line["example"] = example_;
  line["name"] = name;
  line["data"] = data;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  ++printed_;
}

void PagePrinter::handleMessageFromView(const std::string&, const std::string&) {}

std::string PagePrinter::getLocalizedURL(const std::string& key) {
  static const std::map<std::string, std::string> kUrls = {
      {"systemRequirements", "https://www.example.com/velmora/system-requirements"},
      {"download.installer", "https://www.example.com/velmora/download"}};
  auto found = kUrls.find(key);
  // An unknown key gives an empty string.
  return found == kUrls.end() ? "" : found->second;
}
