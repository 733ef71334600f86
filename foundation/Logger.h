/*
 * Lets code log through an abstract table of printf-style methods, implemented by a class that
 * owns copies of its column texts. The plain methods log in those columns, while the tagged ones
 * replace the class tag for a single line. Methods outside the interface, such as LogInColumnsV
 * and the two setters, need the concrete Logger.
 */
#pragma once

#include <cstdarg>
#include <string>

#include "LoggerRegistry.h"

// Lets the compiler check the arguments against the format. In a method the hidden this counts as
// 1, so Trace(format, ...) is (2, 3) and Log, with a level and two texts first, is (5, 6). A
// first_arg of 0 marks a va_list method, where just the format string itself can be checked.
#define QUENTA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace quenta {

// Slot order is part of the interface: callers in other modules hold it by this table.
class AbstractLogger {
 public:
  virtual void Trace(const char* format, ...) QUENTA_PRINTF(2, 3) = 0;
  virtual void Debug(const char* format, ...) QUENTA_PRINTF(2, 3) = 0;
  virtual void Info(const char* format, ...) QUENTA_PRINTF(2, 3) = 0;
  virtual void Warn(const char* text1, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void Error(const char* text1, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void Fatal(const char* text1, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void Log(int level, const char* text1, const char* text2, const char* format, ...)
      QUENTA_PRINTF(5, 6) = 0;
  // The list stays the caller's: it calls va_end, and must not read args again after this returns,
  // since formatting may have consumed them.
  virtual void LogV(int level, const char* text1, const char* text2, const char* format,
                    va_list args) QUENTA_PRINTF(5, 0) = 0;
  virtual void TraceTagged(const char* tag, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void DebugTagged(const char* tag, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void InfoTagged(const char* tag, const char* format, ...) QUENTA_PRINTF(3, 4) = 0;
  virtual void WarnTagged(const char* tag, const char* text1, const char* format, ...)
      QUENTA_PRINTF(4, 5) = 0;
  virtual void ErrorTagged(const char* tag, const char* text1, const char* format, ...)
      QUENTA_PRINTF(4, 5) = 0;
  virtual void FatalTagged(const char* tag, const char* text1, const char* format, ...)
      QUENTA_PRINTF(4, 5) = 0;

 protected:
  // Not virtual, so it takes no slot in the table, and protected, so outside code cannot delete a
  // logger through this interface.
  ~AbstractLogger() = default;
};

class Logger final : public AbstractLogger {
 public:
  explicit Logger(const char* name);
  Logger(const char* name, const char* context1, const char* context2, const char* context3,
         const char* context4);

  void SetModule(const char* text);
  void SetClassTag(const char* text);

  void Trace(const char* format, ...) override QUENTA_PRINTF(2, 3);
  void Debug(const char* format, ...) override QUENTA_PRINTF(2, 3);
  void Info(const char* format, ...) override QUENTA_PRINTF(2, 3);
  void Warn(const char* text1, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void Error(const char* text1, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void Fatal(const char* text1, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void Log(int level, const char* text1, const char* text2, const char* format, ...) override
      QUENTA_PRINTF(5, 6);
  void LogV(int level, const char* text1, const char* text2, const char* format,
            va_list args) override QUENTA_PRINTF(5, 0);
  void TraceTagged(const char* tag, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void DebugTagged(const char* tag, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void InfoTagged(const char* tag, const char* format, ...) override QUENTA_PRINTF(3, 4);
  void WarnTagged(const char* tag, const char* text1, const char* format, ...) override
      QUENTA_PRINTF(4, 5);
  void ErrorTagged(const char* tag, const char* text1, const char* format, ...) override
      QUENTA_PRINTF(4, 5);
  void FatalTagged(const char* tag, const char* text1, const char* format, ...) override
      QUENTA_PRINTF(4, 5);

  void LogTaggedV(int level, const char* text1, const char* text2, const char* tag,
                  const char* format, va_list args) QUENTA_PRINTF(6, 0);
  // One line in the module and class tag given (null: the logger's own). The logger's own stay
  // as they are: its other callers, on other threads, must not log in this caller's columns.
  void LogInColumnsV(int level, const char* text1, const char* text2, const char* module,
                     const char* tag, const char* format, va_list args) QUENTA_PRINTF(7, 0);

  const std::string& GetName() const { return name_; }

 private:
  // Not owned: the process-wide object of GetLoggerRegistry, which outlives the logger.
  LoggerRegistry* registry_;
  std::string context1_;
  std::string context2_;
  // Default for the module column, replaced by SetModule.
  std::string context3_;
  // Default for the class tag column; tagged calls override it for their line without writing
  // here.
  std::string context4_;
  // Key for finding targets in the registry; it has to match a target's GetName() exactly.
  std::string name_;
};

}  // namespace quenta
