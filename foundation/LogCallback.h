#pragma once

#include <cstdarg>
#include <cstdint>

namespace quenta {
class Logger;
}

// (level, module, class tag, text 1, text 2, printf format, arguments). Outside text is always
// an argument, never the format.
typedef int64_t (*QuentaLogCallback)(uint64_t level, const char* module, const char* tag,
                                     const char* text1, const char* text2, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

namespace quenta {

// The utility library's own route: the callback first, else the fallback logger, else nowhere.
bool SetModuleLogCallback(QuentaLogCallback callback, Logger* fallbackLogger);

// One log call of the utility library: through the caller's logger when it passed one, else
// the module callback (module "QuentaUtils"), else the fallback logger.
void LibLog(Logger* logger, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LibLogV(Logger* logger, int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// The logger behind the program-wide callback; null until the application has one.
void SetProgramLogger(Logger* logger);
Logger* GetProgramLogger();

// The program-wide callback: stores module and class tag in the program logger and dispatches
// the line as one critical section, so no line carries another caller's columns.
int64_t ProgramLogCallback(uint64_t level, const char* module, const char* tag, const char* text1,
                           const char* text2, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int64_t ProgramLogCallbackV(uint64_t level, const char* module, const char* tag,
                            const char* text1, const char* text2, const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));

}  // namespace quenta
