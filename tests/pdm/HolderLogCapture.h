#pragma once

#include <string>
#include <vector>

#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "PdmLoggerHolder.h"

// The download manager's lines, kept while the object lives: a logger of its own is installed
// in the holder and removed again at the end.
class HolderLogCapture {
 public:
  HolderLogCapture() {
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target_);
    pdm::PdmLoggerHolder::instance().setLogger(&logger_, "Test");
  }
  ~HolderLogCapture() {
    pdm::PdmLoggerHolder::instance().setLogger(nullptr, "");
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target_);
  }
  HolderLogCapture(const HolderLogCapture&) = delete;
  HolderLogCapture& operator=(const HolderLogCapture&) = delete;

  // "LEVEL tag: message" for each line, in order, so a whole run compares at once.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const velmora_test::LogLine& line : target_.Lines())
      out.push_back(std::to_string(line.level) + " " + line.tag + ": " + line.message);
    return out;
  }
  // The lines at the level whose message starts with the text.
  size_t Count(uint64_t level, const std::string& prefix) const {
    size_t count = 0;
    for (const velmora_test::LogLine& line : target_.Lines())
      if (line.level == level && line.message.compare(0, prefix.size(), prefix) == 0) ++count;
    return count;
  }

 private:
  quenta::Logger logger_{"PdmTest"};
  velmora_test::CapturingTarget target_{"PdmTest"};
};
