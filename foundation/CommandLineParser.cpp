/*
 * Turns an argument vector into a key/value map and answers lookups from it. Parsing has to run
 * before the lookups, which only read the map. A malformed argument is logged and skipped, so it
 * affects neither the arguments after it nor the true result.
 */
#include "CommandLineParser.h"

#include <cstring>

#include "ArgumentMask.h"
#include "LogCallback.h"

namespace quenta {

namespace {
const char kTag[] = "CommandLineParser";
}

bool CommandLineParser::ParseCommandLine(int argc, const char* const* argv) {
  LibLog(logger_, 30, kTag,
         "Parsing the command line provided. Number of command line arguments is %d", argc);
  if (argc < 1 || argv == nullptr) {
    LibLog(logger_, 50, kTag,
           "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  LibLog(logger_, 20, kTag,
         "First command line argument is %s, Assuming the first argument to be executable "
         "address ignoring it.",
         argv[0] != nullptr ? argv[0] : "");

  for (int i = 1; i < argc; ++i) {
    // A null entry becomes an empty string, which has no "=" and is skipped below.
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    // Values may be pipe names or secrets: the log only ever sees the masked form.
    LibLog(logger_, 20, kTag, "Argument specified is %s", MaskArgumentForLog(argument).c_str());

    // The process serial number the launch services add for an application started from the
    // Finder.
    if (argument.compare(0, 4, "-psn") == 0) continue;

    // The first "=" splits, so a value may hold more of them: --url=a=b gives key url and value
    // a=b.
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      LibLog(logger_, 50, kTag, "The argument does not contain any \"=\"");
      continue;
    }
    std::string key = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (key.compare(0, 2, "--") != 0) {
      LibLog(logger_, 50, kTag,
             "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    key.erase(0, 2);
    // Tested once the prefix is gone: --=x leaves an empty key, --name= an empty value.
    if (key.empty() || value.empty()) {
      LibLog(logger_, 50, kTag, "The argument key or value is empty for %s",
             MaskArgumentForLog(argument).c_str());
      continue;
    }
    // emplace leaves an existing entry alone: after --a=1 --a=2 the value is 1, even if the first
    // came from an earlier call.
    if (!arguments_.emplace(key, value).second) {
      LibLog(logger_, 50, kTag, "The argument %s already sepecified", key.c_str());
    }
  }
  return true;
}

bool CommandLineParser::IsArgumentSpecified(const std::string& key) const {
  return arguments_.count(key) != 0;
}

bool CommandLineParser::GetArgumentValue(const std::string& key, std::string& value) const {
  auto found = arguments_.find(key);
  if (found == arguments_.end()) return false;
  value = found->second;
  return true;
}

}  // namespace quenta
