#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// Level and upload schedule from "TOLVClient_<name>.tolvlogcontrolconfig" in the library log
// folder.
class LogControl {
 public:
  // Fills from a JSON object; missing keys keep their current values. A value of the wrong type
  // puts every field but the level name back to its default and logs one error line.
  void Deserialize(const Json::Value& root);

  int GetLevel() const { return level_; }
  const std::string& GetLevelName() const { return levelName_; }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize_; }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize_; }
  uint64_t GetUploadInterval() const { return uploadInterval_; }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart_; }
  bool GetUploadOnError() const { return uploadOnError_; }

  void SetLevelName(const std::string& name);
  void SetMinFileUploadSize(uint64_t kilobytes) { minFileUploadSize_ = kilobytes; }
  void SetMaxFileUploadSize(uint64_t kilobytes) { maxFileUploadSize_ = kilobytes; }
  void SetUploadInterval(uint64_t millis) { uploadInterval_ = millis; }
  void SetUploadOnSessionStart(bool flag) { uploadOnSessionStart_ = flag; }
  void SetUploadOnError(bool flag) { uploadOnError_ = flag; }

 private:
  void ResetNumbers();

  int level_ = 30;
  std::string levelName_ = "INFO";
  uint64_t minFileUploadSize_ = 500;
  uint64_t maxFileUploadSize_ = 1000;
  uint64_t uploadInterval_ = 86400000;
  bool uploadOnSessionStart_ = true;
  bool uploadOnError_ = true;
  const std::string tag_ = "LogControl";
};

// The control file's path for the name; false when the log folder is not available.
bool LogControlFilePath(const std::string& name, std::string& path);
// Writes the record to the control file of the name (nothing for an empty name).
void SaveLogControl(const std::string& name, const LogControl& control, const std::string& tag);

// The library session id: a random id, "." and its creation time in milliseconds.
std::string GetSessionId();
bool ClearSessionId();

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
