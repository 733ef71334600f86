#pragma once

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace quenta {

struct LogHeader {
  std::string firstLine;
  std::map<std::string, std::string> entries;
  std::string lastLine;
  bool merge = false;
};

// A place lines go to. The registry does not own targets: whoever creates one deletes it
// after removing it.
class LogTargetBase {
 public:
  virtual bool OpenFile(std::ofstream& stream) = 0;
  virtual ~LogTargetBase();
  virtual bool Open() = 0;
  virtual bool Close() = 0;
  virtual bool Log(int level, const char* context1, const char* context2, const char* context3,
                   const char* context4, const char* text1, const char* text2, const char* format,
                   va_list args, int64_t timeMs, bool lock) __attribute__((format(printf, 9, 0))) = 0;
  virtual bool WriteHeader(int level, const char* context1, const char* context2,
                           const char* context3, const char* context4, const LogHeader* header,
                           bool lock) = 0;

  bool SetName(const char* text);
  const std::string& GetName() const { return name_; }
  int GetLevel() const { return level_; }

  void AddRef();
  void Release();
  int GetRefCount();

  // Sets the threshold; the level marker files of the logs folder may lower it further:
  // "<file name>.trace" or "upq.trace" gives 10, "<file name>.debug" or "upq.debug" gives 20.
  void SetLogLevel(int level);

  // Places the file: the name (a single path component; null or empty keeps the current one)
  // in the folder (null or empty: Velmora/ZVL under the user logs folder, made for the console
  // user), then checks that the file can be opened there. False, and the target unusable, when
  // any step fails.
  bool SetLogFile(const char* fileName, const char* folder);

  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetPath() const { return path_; }
  bool IsUsable() const { return usable_; }
  bool IsOpened() const { return opened_; }

 protected:
  LogTargetBase();

  std::string name_;
  std::string separator_ = " | ";
  std::string fileName_ = "QUENTA.log";
  std::string path_;
  int level_ = 30;
  std::ofstream stream_;
  bool usable_ = true;
  bool opened_ = false;

 private:
  int refCount_ = 0;
  std::mutex countLock_;
};

}  // namespace quenta
