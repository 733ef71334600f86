#pragma once

#include <map>
#include <string>

namespace velmora_test {

// Everything under a folder, by relative path: "d <mode>", "f <mode> <content>" or
// "l <link text>". Links are described, never followed.
std::map<std::string, std::string> ExtractTree(const std::string& folder);

}  // namespace velmora_test
