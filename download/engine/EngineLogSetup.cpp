/*
 * Builds the engine log in a fixed order: the folder chain, the file target, the logger and last
 * the pointer that EngineLog reads, so lines reach a logger only when it is complete. Tear-down
 * takes that pointer away before it destroys anything. Target and logger live in one state object
 * under one mutex. Each folder is made and opened relative to its parent's descriptor, so a folder
 * renamed during the walk does not lead it elsewhere.
 */
#include "EngineLogSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "EngineLog.h"
#include "LogFolders.h"
#include "LogTargetDefault.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "LoginUserSwitcher.h"
#include "platform/Users.h"
#include "platform/UniqueFd.h"

namespace dle {

namespace {

constexpr const char* kLoggerName = "Varro";
constexpr const char* kLogFileName = "DLM.log";
const char* const kFolders[] = {"Velmora", "ZVL", "ZorvoDownload"};

struct EngineLogState {
  std::mutex lock;
  std::unique_ptr<quenta::LogTargetDefault> target;
  std::unique_ptr<quenta::Logger> logger;
};

EngineLogState& State() {
  static EngineLogState* state = new EngineLogState();  // engine threads may log at exit
  return *state;
}

using Fd = platform::UniqueFd;

// One folder below an open parent, never through a link at its name; it must end up the
// owner's (the console user's, else ours) and writable by nobody else.
int MakeFolderAt(int parent, const char* name, uid_t uid, gid_t gid) {
  // An existing entry passes here; the open below then refuses it if it is a link or not a folder.
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -1;
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (ok && (info.st_uid != uid || info.st_gid != gid)) {
    ok = fchown(fd, uid, gid) == 0;
  }
  // The mask 07777 takes in the set-id and sticky bits, so a folder at 01755 is also set to 0755.
  if (ok && (info.st_mode & 07777) != 0755) ok = fchmod(fd, 0755) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool MakeFolders(const std::string& logs, uid_t uid, gid_t gid) {
  Fd current(open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() == -1) return false;
  int parent = dup(current.get());
  for (const char* name : kFolders) {
    // owner closes the parent when the round ends, while the new folder stays open as the next
    // parent. The duplicate made above leaves current its own descriptor to close.
    Fd owner(parent);
    parent = MakeFolderAt(owner.get(), name, uid, gid);
    if (parent == -1) return false;
  }
  ::close(parent);
  return true;
}

// The engine log folder, made for the console user: as that user where this thread can take
// its file ids, else by us and given to the user.
bool MakeEngineLogFolder(std::string& folder) {
  std::string logs;
  if (!quenta::GetUserLogsFolder(logs)) return false;
  auto console = platform::ConsoleUser();
  const uid_t uid = console ? console->uid : geteuid();
  const gid_t gid = console ? console->gid : getegid();
  bool made = false;
  {
    // The scope destroys switcher before the second attempt starts.
    LoginUserSwitcher switcher;
    if (switcher.Ok()) made = MakeFolders(logs, uid, gid);
  }
  // Also tried when the first walk stopped part-way: folders it made are opened again and their
  // owner and mode checked.
  if (!made && !MakeFolders(logs, uid, gid)) return false;
  folder = logs;
  for (const char* name : kFolders) folder += std::string("/") + name;
  return true;
}

}  // namespace

bool SetUpEngineLog() {
  EngineLogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.logger) return true;
  std::string folder;
  // The early returns leave the state empty, so a later call can start again from nothing.
  if (!MakeEngineLogFolder(folder)) return false;
  auto target = std::make_unique<quenta::LogTargetDefault>(kLoggerName);
  if (!target->SetLogFile(kLogFileName, folder.c_str())) return false;
  target->SetLogLevel(30);
  auto logger = std::make_unique<quenta::Logger>(kLoggerName);
  // The registry gets a plain pointer; the state must keep the target alive until
  // TearDownEngineLog has removed it.
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), target.get());
  state.target = std::move(target);
  state.logger = std::move(logger);
  SetEngineLogger(state.logger.get());
  return true;
}

void TearDownEngineLog() {
  EngineLogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.logger) return;
  SetEngineLogger(nullptr);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), state.target.get());
  state.target.reset();
  state.logger.reset();
}

std::string EngineLogPath() {
  EngineLogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.target ? state.target->GetPath() : std::string();
}

}  // namespace dle
