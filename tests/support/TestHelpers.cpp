/*
 * Gives tests their files, settings, child processes and accounts. TempDir, ScopedSettings and
 * HeldFileLock undo their effect when destroyed. Programs are run through the platform's Spawn, or
 * by RunBounded, which collects output in unlinked files and kills a child that outlives its
 * limit. The FIFO helpers find out whether code blocks on opening one, and free it so the test can
 * go on. The account helpers need root, and TestUser returns nothing without it, so callers can
 * leave those parts out.
 */
#include "TestHelpers.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "StringUtils.h"
#include "platform/Process.h"

extern char** environ;

namespace velmora_test {

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

TempDir::TempDir(const std::string& name) : path_(TempRoot() + "/" + name) {
  RemoveTree(path_);
  MakeFolders(path_);
  // chmod as well: the umask must not decide whether the test accounts get in.
  if (chmod(path_.c_str(), 0755) != 0) ADD_FAILURE() << "cannot create " << path_;
}

TempDir::~TempDir() { RemoveTree(path_); }

ScopedSettings::ScopedSettings() : saved_(platform::GetSettings()) {}

ScopedSettings::ScopedSettings(const std::function<void(platform::Settings&)>& change)
    : ScopedSettings() {
  Change(change);
}

// The platform keeps every copy it replaced reachable, so references to older settings stay
// valid and no copy leaks.
ScopedSettings::~ScopedSettings() { platform::InstallSettings(saved_); }

void ScopedSettings::Change(const std::function<void(platform::Settings&)>& change) {
  platform::Settings changed = platform::GetSettings();
  change(changed);
  platform::InstallSettings(changed);
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? info->name() : "";
}

std::string Printable(const char* text) {
  if (text == nullptr) return "null";
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    // unsigned, so that the shift below gives 0 to 15 for bytes above 0x7F too. "a b" gives
    // "a%20b", and '%' itself becomes "%25", which keeps an escape apart from text that looks like
    // one.
    auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string("-._=:/+@,").find(static_cast<char>(c)) != std::string::npos) {
      shown += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown += '%';
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0F];
    }
  }
  return shown.empty() ? "empty" : shown;
}

bool ReadFile(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  return ReadFile(path, &content) ? content : std::string();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // O_NOFOLLOW makes the open fail when path itself is a symbolic link. A new file starts as 0600
  // at most and gets its mode from fchmod once the content is in, so the umask has no say in the
  // result.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == content.size() && fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

bool CopyFile(const std::string& source, const std::string& destination, mode_t mode) {
  std::string content;
  return ReadFile(source, &content) && WriteFile(destination, content, mode);
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string LinkTarget(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

void MakeFolders(const std::string& path) {
  // Starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b". Results are not
  // looked at, since mkdir also fails for a folder that exists already.
  for (size_t pos = 1; pos != std::string::npos;) {
    size_t next = path.find('/', pos);
    mkdir(path.substr(0, next).c_str(), 0755);
    pos = next == std::string::npos ? next : next + 1;
  }
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder after its contents, as remove needs it empty; FTW_PHYS removes links
  // themselves and not what they point to.
  if (Exists(path)) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingFolder) {
  platform::SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  request.captureOutput = true;
  request.mergeStderr = true;
  request.workingDirectory = workingFolder;
  platform::SpawnResult result;
  ProgramRun run;
  if (!platform::Spawn(request, true, &result)) return run;
  run.exited = result.exited;
  run.status = result.exitStatus;
  run.output = result.output;
  return run;
}

ProgramRun RunDiskImageTool(const std::string& tool, std::vector<std::string> arguments) {
  const std::string settings = TempRoot() + "/hdiutil-by-hand.json";
  if (!Exists(settings)) WriteFile(settings, "{\"root\": \"" + TempRoot() + "\"}\n");
  arguments.insert(arguments.begin(), {"--settings", settings});
  return RunProgram(tool, arguments);
}

namespace {

// A file of its own for a child's output, already unlinked; -1 when none could be made.
int AnonymousFile() {
  char pattern[] = "/tmp/velmora-test-output-XXXXXX";
  const int fd = mkstemp(pattern);
  // The file lives on until its last descriptor is closed, so nothing is left behind even when the
  // test crashes. A file serves here where a pipe would not: RunBounded does not read while it
  // waits, and a full pipe would block the child.
  if (fd >= 0) unlink(pattern);
  return fd;
}

std::string ReadWhole(int fd) {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  ssize_t got;
  // pread with an offset of its own, because the child's writes moved the position it shares with
  // this descriptor to the end, where read would find nothing.
  while ((got = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

// Runs the program with its standard output on out and its standard error on err, killing it
// when it outlives the bound.
void RunBounded(const std::string& path, const std::vector<std::string>& arguments, int out,
                int err, int boundMs, BoundedRun* run) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // When out and err are the same descriptor, both streams share one file position and their text
  // is kept in the order written.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      run->timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run->exited = WIFEXITED(status);
  // An exit with 3 gives 3; a child killed after the limit gives 128 + 9 = 137.
  run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

BoundedRun RunProgramWithin(const std::string& path, const std::vector<std::string>& arguments,
                            int boundMs) {
  BoundedRun run;
  const int out = AnonymousFile();
  if (out < 0) return run;
  RunBounded(path, arguments, out, out, boundMs, &run);
  run.output = ReadWhole(out);
  close(out);
  return run;
}

SplitRun RunProgramSplitWithin(const std::string& path, const std::vector<std::string>& arguments,
                               int boundMs) {
  SplitRun run;
  const int out = AnonymousFile();
  const int err = AnonymousFile();
  if (out >= 0 && err >= 0) {
    RunBounded(path, arguments, out, err, boundMs, &run);
    run.output = ReadWhole(out);
    run.error = ReadWhole(err);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return run;
}

std::string Base64Of(const std::string& bytes) {
  std::string out;
  StringUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), out, nullptr);
  return out;
}

void MakeConsoleUserHome(const std::string& root) {
  // Does nothing without root or the account. Only the last folder is handed to the user; those
  // above it keep their owner.
  if (auto user = TestUser("velmora-user")) {
    const std::string home = root + "/Users/" + user->name;
    MakeFolders(home);
    ASSERT_EQ(chown(home.c_str(), user->uid, user->gid), 0);
  }
}

bool CopyEsd(const std::string& source, const std::string& destination, const std::string& root,
             std::string* error) {
  // -a keeps links, modes and times. destination must not exist as a folder yet, or cp would put
  // the copy inside it and the settings path below would not match.
  const ProgramRun copy = RunProgram("/bin/cp", {"-a", "--", source, destination});
  if (!copy.exited || copy.status != 0) {
    *error = "cp: " + copy.output;
    return false;
  }
  const std::string settings = destination + "/Install.app/Contents/Resources/platform.json";
  std::string text = ReadFile(settings);
  const size_t key = text.find("\"root\": \"");
  if (key == std::string::npos) {
    *error = "no root in " + settings;
    return false;
  }
  // The searched text is 9 characters long, so this is the first character of the value, and the
  // replacement runs up to the closing quote.
  const size_t start = key + 9;
  text.replace(start, text.find('"', start) - start, root);
  if (!WriteFile(settings, text)) {
    *error = "cannot write " + settings;
    return false;
  }
  return true;
}

FifoTrap::FifoTrap(const std::string& path, int releaseAfterMs) : path_(path) {
  unlink(path.c_str());
  made_ = mkfifo(path.c_str(), 0644) == 0;
  if (!made_) return;
  watcher_ = std::thread([this, releaseAfterMs] {
    const auto release =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(releaseAfterMs);
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= release) {
        // Succeeds only while a reader has it open: that reader was blocked in open().
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ++released_;
          // Closing at once gives the reader an end of file. The loop goes on, so later readers
          // are freed too, and one that keeps the FIFO open is counted again on the next round.
          close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

int FifoTrap::Stop() {
  stop_ = true;
  // Joined before released_ is read, so the count is final. The joinable check allows a second
  // call and covers a FIFO that could not be made, where no thread was started.
  if (watcher_.joinable()) watcher_.join();
  return released_;
}

FifoTrap::~FifoTrap() { Stop(); }

bool PlantFifoOrLink(bool fifo, const std::string& path, const std::string& linkTarget,
                     std::unique_ptr<FifoTrap>* trap) {
  trap->reset();
  if (!fifo) return symlink(linkTarget.c_str(), path.c_str()) == 0;
  trap->reset(new FifoTrap(path, 5000));
  return (*trap)->made();
}

bool ReturnsWithoutBlockingOnFifo(const std::string& path, const std::function<void()>& call) {
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "cannot make a FIFO at " << path;
    return false;
  }
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A writer opening it is released by a reader, a reader by a writer; the reader end stays open
  // until the call ends so that a released writer's bytes are taken.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opened after reader, since a non-blocking open for writing fails while nobody reads. It wakes
  // a call blocked on opening for reading, and the close then lets that call see an end of file.
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) close(writer);
  char buffer[4096];
  // No bound here: the call may use the caller's variables, so it has to end before this function
  // returns, and the future's destructor would wait for it anyway.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (reader >= 0) {
      while (read(reader, buffer, sizeof buffer) > 0) {
      }
    }
  }
  if (reader >= 0) close(reader);
  done.get();
  return false;
}

std::optional<platform::UserInfo> TestUser(const std::string& name) {
  if (geteuid() != 0 || name.empty()) return std::nullopt;
  return platform::LookupUserByName(name);
}

void RunAsUser(const platform::UserInfo& user, const std::function<void()>& function) {
  // A thread of its own, so that the caller's ids are not changed. A failed ASSERT leaves only the
  // lambda: function is not run and the test is marked failed.
  std::thread thread([&] {
    ASSERT_TRUE(platform::SetThreadFileIds(user.uid, user.gid));
    function();
    platform::SetThreadFileIds(0, 0);
  });
  thread.join();
}

HeldFileLock::HeldFileLock(const platform::UserInfo& user, const std::string& path) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  // O_CLOEXEC keeps programs the test starts meanwhile from inheriting the write end of release,
  // which would hold the lock past the destructor's close.
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  const char* file = path.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // The child's own copy of the write end would keep its read below from ever seeing the end.
    close(release[1]);
    // Group before user: once the user id is given up, the right to change the group is gone.
    if (setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0)
      _exit(1);
    const int fd = open(file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Until the other end closes, or the test's process dies.
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  // Without this the read below would never return when the child ends without sending its byte.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char byte = 0;
  // Ends with the byte, or at the end of a process that could not take the lock.
  held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

HeldFileLock::~HeldFileLock() {
  // Closing comes first, as it is what ends the child; waiting before it would never return.
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

}  // namespace velmora_test
