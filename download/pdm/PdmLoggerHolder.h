#pragma once

#include <string>

namespace quenta {
class Logger;
}

namespace pdm {

// The one logger of the package download manager, its assets, actions and file downloader, set
// by the client before it starts a workflow. Null: no lines at all. Not locked.
class PdmLoggerHolder {
 public:
  static PdmLoggerHolder& instance();
  void setLogger(quenta::Logger* logger, const std::string& moduleName);
  quenta::Logger* getLogger() const { return logger_; }

 private:
  PdmLoggerHolder() = default;
  quenta::Logger* logger_ = nullptr;
  std::string moduleName_;
};

// Lines through the holder's logger; nothing without one. WARN and ERROR carry a tag.
void PdmTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PdmInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PdmWarn(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PdmError(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pdm
