#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LogTargetBase.h"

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
  std::string context2;  // a logger's second column (CapturingTarget only)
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

// A log target that keeps the lines a logger of its name sends (register it with AddLogTarget
// and remove it before it goes). module and tag are the logger's third and fourth columns.
class CapturingTarget : public quenta::LogTargetBase {
 public:
  explicit CapturingTarget(const char* name) { SetName(name); }
  bool OpenFile(std::ofstream&) override { return true; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool Log(int level, const char* context1, const char* context2, const char* context3,
           const char* context4, const char* text1, const char* text2, const char* format,
           va_list args, int64_t timeMs, bool lock) override
      __attribute__((format(printf, 9, 0)));
  bool WriteHeader(int, const char*, const char*, const char*, const char*,
                   const quenta::LogHeader*, bool) override {
    return true;
  }
  std::vector<LogLine> Lines() const;
  // The messages of every line, in order.
  std::vector<std::string> Messages() const;
  bool Logged(uint64_t level, const std::string& message) const;

 private:
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

}  // namespace velmora_test
