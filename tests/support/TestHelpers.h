#pragma once

// Small helpers the test files share: folders under the temporary root, whole-file reads and
// writes, platform settings for one scope, and running a program for its output.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace velmora_test {

// TempRoot()/<name> (mode 0755, parents made as needed), removed with everything in it when the
// object goes. Whatever an earlier run left at that path is removed first.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Platform settings changed for one scope; the settings in force at construction come back at
// its end.
class ScopedSettings {
 public:
  ScopedSettings();
  explicit ScopedSettings(const std::function<void(platform::Settings&)>& change);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  // Installs a copy of the settings in force with the change applied.
  void Change(const std::function<void(platform::Settings&)>& change);

 private:
  platform::Settings saved_;
};

// The running test's name (without its suite).
std::string CurrentTestName();

// Readable, stable names for parameterised tests: the text with unusual bytes as %NN, "empty"
// for "" and "null" for a null pointer.
std::string Printable(const char* text);

// The bytes in standard Base64.
std::string Base64Of(const std::string& bytes);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool ReadFile(const std::string& path, std::string* content);

// Creates or truncates the file (never through a link at the path) and gives it the mode.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool CopyFile(const std::string& source, const std::string& destination, mode_t mode);

// lstat succeeds: links count, dangling or not.
bool Exists(const std::string& path);

// What the link at the path names; empty when the path is no link.
std::string LinkTarget(const std::string& path);

// Every missing folder of the path, mode 0755.
void MakeFolders(const std::string& path);

// Removes the path and everything below it; links are removed, never followed.
void RemoveTree(const std::string& path);

// Names in the folder without "." and "..", sorted.
std::vector<std::string> FolderEntries(const std::string& folder);

struct ProgramRun {
  bool exited = false;  // false also when it could not be started
  int status = -1;      // exit status, 128 + signal when killed, -1 when not started
  std::string output;   // standard output and error
};

// Runs the program to its end, with its output captured.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingFolder = "");

// The disk-image tool run by hand on this binary's TempRoot(): told so with --settings.
ProgramRun RunDiskImageTool(const std::string& tool, std::vector<std::string> arguments);

// As RunProgram, but a program still running after the bound is killed: timedOut tells.
struct BoundedRun : ProgramRun {
  bool timedOut = false;
};
BoundedRun RunProgramWithin(const std::string& path, const std::vector<std::string>& arguments,
                            int boundMs);

// As RunProgramWithin, with standard output and standard error kept apart.
struct SplitRun : BoundedRun {
  std::string error;  // standard error; output holds standard output alone
};
SplitRun RunProgramSplitWithin(const std::string& path, const std::vector<std::string>& arguments,
                               int boundMs);

// <root>/Users/velmora-user, the test console user's home (and so its log folder), owned by that
// user; nothing when the account is missing or the tests do not run as root.
void MakeConsoleUserHome(const std::string& root);

// A copy of an ESD folder (cp -a) whose settings name the given root instead of the built one.
bool CopyEsd(const std::string& source, const std::string& destination, const std::string& root,
             std::string* error);

// A FIFO at the path. Whoever opens it for reading and blocks there is released (a writer opens
// it and closes at once) once the bound has passed, and counted: a sound reader never blocks.
class FifoTrap {
 public:
  FifoTrap(const std::string& path, int releaseAfterMs);
  ~FifoTrap();
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

  bool made() const { return made_; }
  // Stops watching; the number of blocked openers that had to be released.
  int Stop();

 private:
  std::string path_;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> released_{0};
  std::thread watcher_;
};

// A FIFO (watched by a trap that releases blocked openers after 5 s) or a link to linkTarget
// planted at the path, where a reader expects a file; false when it cannot be made.
bool PlantFifoOrLink(bool fifo, const std::string& path, const std::string& linkTarget,
                     std::unique_ptr<FifoTrap>* trap);

// Makes a FIFO at the path and runs the call. A call still blocked after 5 s (opening the FIFO to
// read or to write) is released by a peer end and counted: false when it needed the release.
bool ReturnsWithoutBlockingOnFifo(const std::string& path, const std::function<void()>& call);

// The named account when the tests run as root (only root can act as another user), else none.
std::optional<platform::UserInfo> TestUser(const std::string& name);

// Runs the function on a thread whose file ids are the user's, as that user's process would.
void RunAsUser(const platform::UserInfo& user, const std::function<void()>& function);

// A process of the user holding an exclusive flock on the file (opened without creating it)
// until the object goes.
class HeldFileLock {
 public:
  HeldFileLock(const platform::UserInfo& user, const std::string& path);
  ~HeldFileLock();
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

  // False when the process could not take the lock.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace velmora_test
