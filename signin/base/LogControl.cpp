/*
 * Reads and writes the log settings record as JSON and keeps the process-wide session id.
 * Deserialize fills a LogControl from parsed JSON and SaveLogControl writes one back under the
 * same keys, to a path built from the caller's name. The session id is separate state:
 * GetSessionId makes it when first asked and ClearSessionId drops it, both under one mutex.
 */
#include "signin/base/LogControl.h"

#include <memory>
#include <mutex>

#include "signin/base/LibraryLog.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvTimeUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct LevelName {
  const char* name;
  int level;
};
const LevelName kLevels[] = {{"ALL", 0},  {"DEBUG", 20}, {"ERROR", 50}, {"FATAL", 60},
                             {"INFO", 30}, {"NONE", 70},  {"TRACE", 10}, {"WARN", 40}};

}  // namespace

// An unknown or empty name selects INFO. A match keeps the caller's spelling, so "debug" gives
// level 20 with the name "debug", and SaveLogControl writes it that way.
void LogControl::SetLevelName(const std::string& name) {
  for (const LevelName& entry : kLevels) {
    if (EqualsIgnoreCase(name, entry.name)) {
      level_ = entry.level;
      levelName_ = name;
      return;
    }
  }
  level_ = 30;
  levelName_ = "INFO";
}

void LogControl::ResetNumbers() {
  level_ = 30;
  minFileUploadSize_ = 500;
  maxFileUploadSize_ = 1000;
  uploadInterval_ = 86400000;
  uploadOnSessionStart_ = true;
  uploadOnError_ = true;
}

void LogControl::Deserialize(const Json::Value& root) {
  try {
    SetLevelName(root.get("level", "").asString());
    minFileUploadSize_ = root.get("minFileUploadSize", Json::UInt64(minFileUploadSize_)).asUInt64();
    maxFileUploadSize_ = root.get("maxFileUploadSize", Json::UInt64(maxFileUploadSize_)).asUInt64();
    uploadInterval_ = root.get("uploadInterval", Json::UInt64(uploadInterval_)).asUInt64();
    uploadOnSessionStart_ = root.get("uploadOnSessionStart", uploadOnSessionStart_).asBool();
    uploadOnError_ = root.get("uploadOnError", uploadOnError_).asBool();
  } catch (const Json::Exception&) {
    // Values read before the throw are dropped too: with minFileUploadSize 200 and then a
    // maxFileUploadSize that is an object, the minimum goes back to 500.
    ResetNumbers();
    LibraryLog(tag_, 50, "", "Exception thrown in %s", "Deserialize");
  }
}

bool LogControlFilePath(const std::string& name, std::string& path) {
  // An empty name fails before the folder is looked up, and path is set only on success.
  std::string folder;
  if (name.empty() || OSUtils::GetLibraryLogFolder(folder) != 0) return false;
  path = folder + "/" + "TOLVClient_" + name + ".tolvlogcontrolconfig";
  return true;
}

void SaveLogControl(const std::string& name, const LogControl& control, const std::string& tag) {
  LibraryLog(tag, 20, "", "%s invoked", "SaveLogControl");
  std::string path;
  if (!LogControlFilePath(name, path)) return;
  Json::Value root(Json::objectValue);
  root["level"] = control.GetLevelName();
  root["minFileUploadSize"] = Json::UInt64(control.GetMinFileUploadSize());
  root["maxFileUploadSize"] = Json::UInt64(control.GetMaxFileUploadSize());
  root["uploadInterval"] = Json::UInt64(control.GetUploadInterval());
  root["uploadOnSessionStart"] = control.GetUploadOnSessionStart();
  root["uploadOnError"] = control.GetUploadOnError();
  Json::StreamWriterBuilder writer;
  if (!OSUtils::WriteFile(path, Json::writeString(writer, root))) {
    LibraryLog(tag, 50, "", "Failed in writing log control params to file in %s",
               "SaveLogControl");
    return;
  }
  OSUtils::ChownToConsoleUser(path);
}

namespace {
std::mutex& SessionMutex() {
  static std::mutex* mutex = new std::mutex;  // outlives every static destructor
  return *mutex;
}
std::string*& SessionIdSlot() {
  // A plain pointer has no destructor, so the id stays readable during static destruction.
  static std::string* id = nullptr;
  return id;
}
}  // namespace

std::string GetSessionId() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  std::string*& slot = SessionIdSlot();
  if (slot == nullptr) {
    std::string random;
    OSUtils::CreateUuidString(random);
    slot = new std::string(random + "." + std::to_string(CurrentTimeMillis()));
  }
  // Returned by value, so the caller's copy survives a later ClearSessionId.
  return *slot;
}

// The next GetSessionId makes a new id. Clearing twice also works, since deleting null does
// nothing.
bool ClearSessionId() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  std::string*& slot = SessionIdSlot();
  delete slot;
  slot = nullptr;
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
