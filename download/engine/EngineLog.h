#pragma once

#include <cstdarg>

namespace quenta {
class Logger;
}

namespace dle {

// The engine log ("Varro" in "DLM.log") that every engine object writes to. Until the library is
// initialised it is null and lines go through the utility library's own route.
quenta::Logger* EngineLogger();
void SetEngineLogger(quenta::Logger* logger);

// One line of the engine log at the level (TRACE 10, INFO 30, WARN 40, ERROR 50).
void EngineLog(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace dle
