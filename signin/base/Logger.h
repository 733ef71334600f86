#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorvo {
namespace tolv {
namespace internal {

// Levels: a record is written when its level is at least the target's threshold.
enum LogLevel : int {
  kLogAll = 0,
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,
};

// Messages are formatted into this many bytes; longer ones are cut to size - 2 characters.
constexpr size_t kLogMessageBufferSize = 4096;
// Rotation never runs more often than this, whatever the control file says.
constexpr int64_t kMinRotationIntervalSeconds = 60;

class LogTargetBase;

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
  __attribute__((format(printf, 2, 3))) virtual void Trace(const char* format, ...) = 0;
  __attribute__((format(printf, 2, 3))) virtual void Debug(const char* format, ...) = 0;
  __attribute__((format(printf, 2, 3))) virtual void Info(const char* format, ...) = 0;
  __attribute__((format(printf, 3, 4))) virtual void Warn(const char* errorId, const char* format,
                                                          ...) = 0;
  __attribute__((format(printf, 3, 4))) virtual void Error(const char* errorId, const char* format,
                                                           ...) = 0;
  __attribute__((format(printf, 3, 4))) virtual void Fatal(const char* errorId, const char* format,
                                                           ...) = 0;
  __attribute__((format(printf, 5, 6))) virtual void Log(int level, const char* errorId,
                                                         const char* context, const char* format,
                                                         ...) = 0;
  virtual void WriteRaw(const char* codecId, const char* deviceId, const char* osUserId,
                        const char* extra) = 0;
  virtual void LogV(int level, const char* errorId, const char* context, const char* format,
                    va_list args) = 0;
};

// Maps a logger name to its targets; one per process. Owns the registered targets.
class LoggingCore {
 public:
  static std::shared_ptr<LoggingCore> GetInstance();
  ~LoggingCore();

  bool AddTarget(LogTargetBase* target);
  bool RemoveTarget(LogTargetBase* target);
  void RemoveAllTargets();
  void Dispatch(const std::string& name, int level, const std::string& sessionId,
                const std::string& module, const std::string& component, const std::string& tag,
                const char* errorId, const char* context, const char* format, va_list args);
  void DispatchRaw(const std::string& name, const std::string& sessionId, const char* codecId,
                   const char* deviceId, const char* osUserId, const char* extra);

 private:
  LoggingCore() = default;
  bool RemoveTargetLocked(LogTargetBase* target);

  // Loggers of two factory lives may overlap briefly around a reset, so the map is guarded.
  std::mutex mutex_;
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

class Logger : public AbstractLogger {
 public:
  explicit Logger(const std::string& name);
  ~Logger() override;

  __attribute__((format(printf, 2, 3))) void Trace(const char* format, ...) override;
  __attribute__((format(printf, 2, 3))) void Debug(const char* format, ...) override;
  __attribute__((format(printf, 2, 3))) void Info(const char* format, ...) override;
  __attribute__((format(printf, 3, 4))) void Warn(const char* errorId, const char* format,
                                                  ...) override;
  __attribute__((format(printf, 3, 4))) void Error(const char* errorId, const char* format,
                                                   ...) override;
  __attribute__((format(printf, 3, 4))) void Fatal(const char* errorId, const char* format,
                                                   ...) override;
  __attribute__((format(printf, 5, 6))) void Log(int level, const char* errorId,
                                                 const char* context, const char* format,
                                                 ...) override;
  void WriteRaw(const char* codecId, const char* deviceId, const char* osUserId,
                const char* extra) override;
  void LogV(int level, const char* errorId, const char* context, const char* format,
            va_list args) override;

  bool SetSessionId(const char* sessionId);
  bool SetModule(const char* module);
  bool SetComponent(const char* component);
  bool SetTag(const char* tag);
  // Registers the target with the core; this logger removes it again when it goes, so a
  // logger outliving a library reset never takes its successor's targets with it.
  bool AddTarget(LogTargetBase* target);

 private:
  std::shared_ptr<LoggingCore> core_;
  std::string sessionId_;
  std::string module_;
  std::string component_;
  std::string tag_;
  std::string name_;
  std::vector<LogTargetBase*> ownTargets_;
};

class LogTargetBase {
 public:
  explicit LogTargetBase(const std::string& name);
  virtual ~LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  virtual bool OpenFile(int& fd) = 0;
  virtual bool Initialize() = 0;
  virtual bool Close() = 0;
  virtual bool WriteDeviceLine(const std::string& sessionId, const char* codecId,
                               const char* deviceId, const char* osUserId, const char* extra) = 0;
  virtual bool Write(int level, const std::string& sessionId, const std::string& module,
                     const std::string& component, const std::string& tag, const char* errorId,
                     const char* context, const char* format, va_list* args,
                     uint64_t recordTimeMillis) = 0;

  bool SetLogFile(const std::string& fileName, const std::string& folder);
  // Threshold, then the control file of the name (when given and readable), else the markers.
  void ApplyLogControl(int threshold, const std::string& controlName);
  void SetName(const std::string& name) { name_ = name; }

  const std::string& GetName() const { return name_; }
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetFilePath() const { return filePath_; }
  int GetThreshold() const { return threshold_; }
  int64_t GetRotationInterval() const { return rotationInterval_; }
  bool IsEnabled() const { return enabled_; }

  void AddRegistration();
  int DropRegistration();

 protected:
  bool RotateLogFile();
  std::string FormatLogLine(uint64_t recordTimeMillis, const std::string& sessionId,
                            const std::string& component, const std::string& tag,
                            const std::string& errorId, const std::string& message);
  std::string FormatDeviceLogLine(const std::string& sessionId, const std::string& codecId,
                                  const std::string& deviceId, const std::string& osUserId,
                                  const std::string& extra);
  std::string JoinLogFields(const std::vector<std::string>& fields) const;
  void WriteLine(const std::string& line);

  std::string name_;
  std::string separator_ = " ";
  std::string fileName_ = "TOLVClientDefault.log";
  std::string filePath_;
  int threshold_ = kLogInfo;
  int64_t rotationInterval_ = 1800;
  int fd_ = -1;
  bool enabled_ = true;
  bool open_ = false;
  int registrations_ = 0;
  std::mutex registrationMutex_;
  int64_t lastRotation_ = 0;
  int64_t lastLine_ = 0;
};

// The file target. The file is created 0644 for the console user and never through a link; a
// file that belongs to someone else is refused.
class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const std::string& name);
  ~LogTargetDefault() override;

  bool OpenFile(int& fd) override;
  bool Initialize() override;
  bool Close() override;
  bool WriteDeviceLine(const std::string& sessionId, const char* codecId, const char* deviceId,
                       const char* osUserId, const char* extra) override;
  bool Write(int level, const std::string& sessionId, const std::string& module,
             const std::string& component, const std::string& tag, const char* errorId,
             const char* context, const char* format, va_list* args,
             uint64_t recordTimeMillis) override;

 private:
  void RotateIfDue();
};

// "%Y-%m-%dT%X:mmm%z" local time of the milliseconds, or now for 0; seconds gets the second.
std::string FormatLogTimestamp(uint64_t millis, int64_t* seconds);
// "<path without extension> YYYY-MM-DD HH-MM-SS-mmm.<extension>".
bool MakeRotatedLogFileName(const std::string& path, std::string& archive);
// The description a message is logged with: tokens and secrets are replaced by a notice.
std::string SuppressSecrets(const std::string& message);
// Backslash, quote and control characters escaped so a value stays on its line.
std::string EscapeLogValue(const std::string& value);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
