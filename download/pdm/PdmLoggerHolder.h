#pragma once

#include <string>
#include <vector>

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

// While it lives, the lines this thread writes through the holder are held back, to be written
// later in the same order, or never: what an asset says of itself is only worth a line once the
// manifest around it has turned out to be one.
class PdmHeldLines {
 public:
  PdmHeldLines();
  // Drops what is still held.
  ~PdmHeldLines();
  PdmHeldLines(const PdmHeldLines&) = delete;
  PdmHeldLines& operator=(const PdmHeldLines&) = delete;
  // Writes the held lines and holds no more.
  void release();

 private:
  struct Line {
    int level;
    bool tagged;
    std::string tag;
    std::string text;
  };
  friend void HoldLine(PdmHeldLines&, int, const char*, std::string&&);
  PdmHeldLines* outer_;
  bool holding_ = true;
  std::vector<Line> lines_;
};

// Lines through the holder's logger; nothing without one. WARN and ERROR carry a tag.
void PdmTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PdmInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PdmWarn(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PdmError(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pdm
