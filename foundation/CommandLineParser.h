#pragma once

#include <map>
#include <string>

namespace quenta {

class Logger;

// The process's --key=value options. Anything else is logged and left out; a repeated key keeps
// its first value. Keys are case-sensitive and stored without the leading "--".
class CommandLineParser {
 public:
  CommandLineParser() = default;
  ~CommandLineParser() = default;
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // Adds the valid options of argv[1..argc-1] to the map (argv[0] is the program). False only
  // when argc is below 1. A second call adds to the map.
  bool ParseCommandLine(int argc, const char* const* argv);

  bool IsArgumentSpecified(const std::string& key) const;
  // True and value set when the key was given; otherwise false and value untouched.
  bool GetArgumentValue(const std::string& key, std::string& value) const;
  // Every option, by key.
  const std::map<std::string, std::string>& GetArguments() const { return arguments_; }

  // Not owned; null sends the messages through the utility library's module route.
  void SetLogger(Logger* logger) { logger_ = logger; }

 private:
  std::map<std::string, std::string> arguments_;
  Logger* logger_ = nullptr;
};

}  // namespace quenta
