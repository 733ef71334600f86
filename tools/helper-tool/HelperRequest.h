#pragma once

// The one request the helper tool understands (an action document asking for a process) and its
// reply documents.

#include <string>
#include <utility>
#include <vector>

namespace helper {

struct ProcessRequest {
  std::vector<std::string> arguments;
  std::string processPath;
  bool waitForFinish = false;
  std::vector<std::pair<std::string, std::string>> files;    // (source, destination)
  std::vector<std::pair<std::string, std::string>> folders;  // (source, destination)
};

// False for anything but a well-formed "createProcess" action.
bool ParseProcessRequest(const std::string& xml, ProcessRequest* request);

std::string SuccessReply(int returnCode);
std::string FailReply(int errorCode);

}  // namespace helper
