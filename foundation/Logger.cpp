/*
 * Turns printf-style log calls into one registry dispatch: the variadic methods open a va_list,
 * LogV and LogTaggedV pass it on, and LogInColumnsV puts the logger's own strings where a column
 * is null. DispatchLogMessage then finds the targets by the logger's name and does the formatting.
 * No level is filtered here; the number travels on unchanged. A null format, or a null tag in a
 * tagged call, produces no line.
 */
#include "Logger.h"

namespace quenta {

namespace {
// A std::string must not be built from a null pointer, so null becomes empty and the members can
// be read with c_str() without a check.
std::string Owned(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
}  // namespace

Logger::Logger(const char* name) : Logger(name, nullptr, nullptr, nullptr, nullptr) {}

Logger::Logger(const char* name, const char* context1, const char* context2, const char* context3,
               const char* context4)
    : registry_(GetLoggerRegistry()),
      context1_(Owned(context1)),
      context2_(Owned(context2)),
      context3_(Owned(context3)),
      context4_(Owned(context4)),
      name_(Owned(name)) {}

// Null leaves the column alone; pass "" to clear it.
void Logger::SetModule(const char* text) {
  if (text != nullptr) context3_ = text;
}

void Logger::SetClassTag(const char* text) {
  if (text != nullptr) context4_ = text;
}

void Logger::LogV(int level, const char* text1, const char* text2, const char* format,
                  va_list args) {
  LogInColumnsV(level, text1, text2, nullptr, nullptr, format, args);
}

void Logger::LogTaggedV(int level, const char* text1, const char* text2, const char* tag,
                        const char* format, va_list args) {
  // LogInColumnsV reads a null tag as the logger's own class tag, so without this check the line
  // would appear under that one.
  if (tag == nullptr) return;
  LogInColumnsV(level, text1, text2, nullptr, tag, format, args);
}

void Logger::LogInColumnsV(int level, const char* text1, const char* text2, const char* module,
                           const char* tag, const char* format, va_list args) {
  if (format == nullptr) return;
  // An empty string is not null and so overrides: tag "" gives an empty column, tag null gives
  // context4_. The last 0 is the timeMs that the targets receive.
  DispatchLogMessage(registry_, name_.c_str(), level, context1_.c_str(), context2_.c_str(),
                     module ? module : context3_.c_str(), tag ? tag : context4_.c_str(),
                     text1 ? text1 : "", text2 ? text2 : "", format, args, 0);
}

// Needs an enclosing function whose last parameter before the dots is named format, and a call
// that uses args. It expands to several statements, so it belongs in a braced body, not behind an
// unbraced if.
#define QUENTA_FORWARD(call)   \
  va_list args;                \
  va_start(args, format);      \
  call;                        \
  va_end(args)

void Logger::Trace(const char* format, ...) { QUENTA_FORWARD(LogV(10, "", "", format, args)); }
void Logger::Debug(const char* format, ...) { QUENTA_FORWARD(LogV(20, "", "", format, args)); }
void Logger::Info(const char* format, ...) { QUENTA_FORWARD(LogV(30, "", "", format, args)); }
void Logger::Warn(const char* text1, const char* format, ...) {
  QUENTA_FORWARD(LogV(40, text1 ? text1 : "", "", format, args));
}
void Logger::Error(const char* text1, const char* format, ...) {
  QUENTA_FORWARD(LogV(50, text1 ? text1 : "", "", format, args));
}
void Logger::Fatal(const char* text1, const char* format, ...) {
  QUENTA_FORWARD(LogV(60, text1 ? text1 : "", "", format, args));
}
void Logger::Log(int level, const char* text1, const char* text2, const char* format, ...) {
  QUENTA_FORWARD(LogV(level, text1 ? text1 : "", text2 ? text2 : "", format, args));
}
void Logger::TraceTagged(const char* tag, const char* format, ...) {
  QUENTA_FORWARD(LogTaggedV(10, "", "", tag, format, args));
}
void Logger::DebugTagged(const char* tag, const char* format, ...) {
  QUENTA_FORWARD(LogTaggedV(20, "", "", tag, format, args));
}
void Logger::InfoTagged(const char* tag, const char* format, ...) {
  QUENTA_FORWARD(LogTaggedV(30, "", "", tag, format, args));
}
// The tagged warnings and errors need their text: a null text 1 drops the line.
void Logger::WarnTagged(const char* tag, const char* text1, const char* format, ...) {
  // Returns before va_start, so there is no va_end to match.
  if (text1 == nullptr) return;
  QUENTA_FORWARD(LogTaggedV(40, text1, "", tag, format, args));
}
void Logger::ErrorTagged(const char* tag, const char* text1, const char* format, ...) {
  if (text1 == nullptr) return;
  QUENTA_FORWARD(LogTaggedV(50, text1, "", tag, format, args));
}
void Logger::FatalTagged(const char* tag, const char* text1, const char* format, ...) {
  if (text1 == nullptr) return;
  QUENTA_FORWARD(LogTaggedV(60, text1, "", tag, format, args));
}

#undef QUENTA_FORWARD

}  // namespace quenta
