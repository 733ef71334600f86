/*
 * Formats printf-style lines and sends them to the shared logger or, while the calling thread has
 * a PdmHeldLines in place, into that holder's list. The public functions each fix a level and go
 * through Emit, which chooses the route by the thread-local t_held. Releasing a holder sends its
 * lines through Emit again, so with nested holders they move to the next one out.
 */
#include "PdmLoggerHolder.h"

#include <cstdarg>
#include <cstdio>

#include "Logger.h"

namespace pdm {

void HoldLine(PdmHeldLines& held, int level, const char* tag, std::string&& text);

PdmLoggerHolder& PdmLoggerHolder::instance() {
  static PdmLoggerHolder holder;
  return holder;
}

void PdmLoggerHolder::setLogger(quenta::Logger* logger, const std::string& moduleName) {
  logger_ = logger;
  moduleName_ = moduleName;
}

namespace {

// The innermost holder of this thread; outer_ links the rest, so holders must end in reverse order
// of their construction.
thread_local PdmHeldLines* t_held = nullptr;

__attribute__((format(printf, 3, 0))) void Emit(int level, const char* tag, const char* format,
                                                va_list args) {
  quenta::Logger* logger = PdmLoggerHolder::instance().getLogger();
  // Without a logger a line is dropped here, even while a holder is in place.
  if (logger == nullptr) return;
  if (t_held != nullptr) {
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    HoldLine(*t_held, level, tag, std::move(text));
    return;
  }
  if (tag == nullptr)
    logger->LogV(level, "", "", format, args);
  else
    logger->LogTaggedV(level, "", "", tag, format, args);
}

__attribute__((format(printf, 3, 4))) void EmitFormatted(int level, const char* tag,
                                                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(level, tag, format, args);
  va_end(args);
}

}  // namespace

void HoldLine(PdmHeldLines& held, int level, const char* tag, std::string&& text) {
  held.lines_.push_back(
      PdmHeldLines::Line{level, tag != nullptr, tag != nullptr ? tag : "", std::move(text)});
}

PdmHeldLines::PdmHeldLines() : outer_(t_held) { t_held = this; }

PdmHeldLines::~PdmHeldLines() {
  if (holding_) t_held = outer_;
}

void PdmHeldLines::release() {
  if (!holding_) return;
  holding_ = false;
  // Unhooked before the loop, or Emit would append to lines_ while it is being walked.
  t_held = outer_;
  for (const Line& line : lines_)
    EmitFormatted(line.level, line.tagged ? line.tag.c_str() : nullptr, "%s", line.text.c_str());
  lines_.clear();
}

#define PDM_EMIT(level, tag)  \
  va_list args;               \
  va_start(args, format);     \
  Emit(level, tag, format, args); \
  va_end(args)

void PdmTrace(const char* format, ...) { PDM_EMIT(10, nullptr); }
void PdmInfo(const char* format, ...) { PDM_EMIT(30, nullptr); }
void PdmWarn(const char* tag, const char* format, ...) { PDM_EMIT(40, tag); }
void PdmError(const char* tag, const char* format, ...) { PDM_EMIT(50, tag); }

}  // namespace pdm
