/*
 * Wraps the variadic arguments in a va_list so that the shared callback can format the line.
 */
#include "CoreLog.h"

#include <cstdarg>
#include <cstdint>

#include "LogCallback.h"

void CoreLog(const char* tag, int level, const char* text2, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quenta::ProgramLogCallbackV(static_cast<uint64_t>(level), "YRTB", tag, "", text2, format, args);
  va_end(args);
}
