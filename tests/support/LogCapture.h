#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenta {
class Logger;
}

namespace velmora_test {

struct LogLine {
  uint64_t level = 0;
  std::string module;
  std::string tag;
  std::string text1;
  std::string text2;
  std::string message;  // formatted
};

// Takes the lines the utility library sends to its module log callback while the object
// lives; the callback is null again afterwards. One capture at a time; any thread may log.
class LogCapture {
 public:
  explicit LogCapture(quenta::Logger* fallbackLogger = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // The lines so far, which are then forgotten.
  std::vector<LogLine> take();
  void clear();

  // The messages logged at the level, in order.
  std::vector<std::string> messages(uint64_t level) const;
  // A line at the level with exactly this message (and this tag, when one is given).
  bool logged(uint64_t level, const std::string& message, const char* tag = nullptr) const;
  // Some message holds the text.
  bool contains(const std::string& text) const;

 private:
  static int64_t Record(uint64_t level, const char* module, const char* tag, const char* text1,
                        const char* text2, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  std::vector<LogLine> lines_;
};

}  // namespace velmora_test
