/*
 * Turns an action document into a ProcessRequest and builds the XML replies. ParseProcessRequest
 * reads the single values and arguments first, then calls ReadPairs once for files and once for
 * folders. A failed query ends the parse with false, and the request may then be partly filled, so
 * callers must use it only after true.
 */
#include "HelperRequest.h"

#include <cctype>

#include "foundation/XMLParser.h"

namespace helper {

namespace {

bool ReadPairs(XMLParser& document, const std::string& kind,
               std::vector<std::pair<std::string, std::string>>* pairs) {
  int count = 0;
  XMLNodeList list =
      document.getNodeListForXQuery("/action/actionArgs/dependencies/" + kind, &count);
  for (int i = 0; i < count; ++i) {
    // XPath positions start at 1, so i = 0 reads "file[1]". With a count of 0 the loop is skipped
    // and the list stays empty, which is valid.
    const std::string at = "/action/actionArgs/dependencies/" + kind + "[" + std::to_string(i + 1) + "]";
    std::string source, destination;
    if (!document.stringValueForXQuery(at + "/source", source) ||
        !document.stringValueForXQuery(at + "/destination", destination))
      return false;
    pairs->emplace_back(source, destination);
  }
  (void)list;
  return true;
}

}  // namespace

bool ParseProcessRequest(const std::string& xml, ProcessRequest* request) {
  XMLParser document;
  std::string type, wait;
  if (!document.initWithXMLString(xml) ||
      !document.stringValueForXQuery("/action/actionType", type) || type != "createProcess" ||
      !document.stringValueForXQuery("/action/actionArgs/processPath", request->processPath) ||
      !document.stringValueForXQuery("/action/actionArgs/waitForFinish", wait) ||
      !document.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", request->arguments))
    return false;
  // Accepts "True" or "TRUE" as well. The unsigned char cast is needed because tolower is
  // undefined for negative values other than EOF.
  for (char& c : wait) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (wait != "true" && wait != "false") return false;
  request->waitForFinish = wait == "true";
  return ReadPairs(document, "file", &request->files) &&
         ReadPairs(document, "folder", &request->folders);
}

// Only a number goes into the markup, so nothing needs escaping.
std::string SuccessReply(int returnCode) {
  return "<output><result>Success</result><retCode>" + std::to_string(returnCode) +
         "</retCode></output>";
}

std::string FailReply(int errorCode) {
  return "<output><result>Fail</result><errCode>" + std::to_string(errorCode) +
         "</errCode></output>";
}

}  // namespace helper
