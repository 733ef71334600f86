#include "PdmLoggerHolder.h"

#include <cstdarg>

#include "Logger.h"

namespace pdm {

PdmLoggerHolder& PdmLoggerHolder::instance() {
  static PdmLoggerHolder holder;
  return holder;
}

void PdmLoggerHolder::setLogger(quenta::Logger* logger, const std::string& moduleName) {
  logger_ = logger;
  moduleName_ = moduleName;
}

namespace {

__attribute__((format(printf, 3, 0))) void Emit(int level, const char* tag, const char* format,
                                                va_list args) {
  quenta::Logger* logger = PdmLoggerHolder::instance().getLogger();
  if (logger == nullptr) return;
  if (tag == nullptr)
    logger->LogV(level, "", "", format, args);
  else
    logger->LogTaggedV(level, "", "", tag, format, args);
}

}  // namespace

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
