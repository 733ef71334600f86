// The log file target across real processes: its System V lock set, what happens when that lock
// cannot be had, and a root process and one of the console user writing one file through a
// rotation. Every set a test makes is removed at its end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <map>
#include <optional>
#include "platform/StdRegex.h"
#include <string>
#include <vector>

#include "LogLines.h"
#include "LogTargetDefault.h"
#include "SysVSemun.h"
#include "TestHelpers.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using log_lines::Fields;
using log_lines::Lines;

using quenta::LogTargetDefault;
using velmora_test::FolderEntries;
using velmora_test::ReadFile;

using quenta::semun;
constexpr off_t kTenMiB = 10485760;
constexpr int kProbeTimeoutMs = 120000;

// Finds the lock set without creating one: semget with a count of 0 and no IPC_CREAT is a plain
// lookup. ftok builds the key from the file's device and inode and the number 11, so the log file
// must exist, and the number must match the one the log target uses. A result of -1 stands both
// for a missing file and for a missing set.
int SetIdOf(const std::string& path) {
  const key_t key = ftok(path.c_str(), 11);
  return key == -1 ? -1 : semget(key, 0, 0);
}

// Needs the log file still on disk, since the key comes from it. System V sets outlive the
// processes that made them, so one left behind would stay in the kernel after the test run.
void RemoveSetOf(const std::string& path) {
  const int id = SetIdOf(path);
  if (id != -1) semctl(id, 0, IPC_RMID);
}

// The seconds are widened to 64 bits before the multiplication. A clock of 5 s and 250 ns gives
// 5000000250.
int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The format string is argument 2 and its values start at argument 3, which lets the compiler
// check each call. The attribute sits on a separate declaration because GCC rejects it on a
// function definition.
bool LogLine(LogTargetDefault& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool LogLine(LogTargetDefault& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = target.Log(30, "", "Setup", "YRTB", "Test", "", "", format, args, 0, true);
  va_end(args);
  return result;
}

// Takes the last field of each line as its message, so Fields must yield at least one field for
// every line that Lines returns.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : Lines(ReadFile(path))) messages.push_back(Fields(line).back());
  return messages;
}

class LogIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora_test::ConsoleUserName().empty()) {
      console_ = platform::LookupUserByName(velmora_test::ConsoleUserName());
    }
    if (!console_) GTEST_SKIP() << "the test console user is missing";
    // The console user's folder, as the default log folders are.
    ASSERT_EQ(0, chown(folder_.c_str(), console_->uid, console_->gid));
  }

  // Runs after a skipped or failed test too, and before dir_ is destroyed, so the file that gives
  // the key is still there. Where no file or set exists, the lookup yields -1 and nothing is
  // removed.
  void TearDown() override { RemoveSetOf(LogPath()); }

  std::string LogPath() const { return folder_ + "/YRT.log"; }

  // An empty log file of the console user's, so its lock key is known before any target opens.
  void MakeLogFile(off_t size) {
    // O_EXCL makes this fail if the file is already there, so a test that calls it twice must
    // unlink the old file first.
    int fd = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_NE(-1, fd);
    // Growing a file this way writes no data: the added range reads as zero bytes, which a reader
    // of the log has to skip.
    EXPECT_EQ(0, ftruncate(fd, size));
    EXPECT_EQ(0, fchown(fd, console_->uid, console_->gid));
    close(fd);
  }

  velmora_test::TempDir dir_{"log-ipc-" + velmora_test::CurrentTestName()};
  // Initialised from dir_, so it must stay declared after it.
  const std::string folder_ = dir_.path();
  std::optional<platform::UserInfo> console_;
};

// Semaphore 0 counts the targets that have the file open and semaphore 1 is the lock itself, 1
// when free. The count goes 1, 2, 1 as the second target opens and closes, and the set disappears
// when the first one closes as well.
TEST_F(LogIpcTest, LockSetIsPrivateToTheConsoleUserAndGoesWithTheLastClose) {
  LogTargetDefault first("IpcOwner");
  ASSERT_TRUE(first.SetLogFile("YRT.log", folder_.c_str()));
  ASSERT_TRUE(first.Open());
  const int id = first.GetFileLockId();
  ASSERT_NE(-1, id);
  EXPECT_EQ(id, SetIdOf(LogPath()));

  struct semid_ds info = {};
  union semun arg;
  arg.buf = &info;
  ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
  EXPECT_EQ(console_->uid, info.sem_perm.uid);
  EXPECT_EQ(console_->gid, info.sem_perm.gid);
  EXPECT_EQ(0600u, info.sem_perm.mode & 0777u);
  EXPECT_EQ(2u, info.sem_nsems);
  EXPECT_EQ(1, semctl(id, 0, GETVAL)) << "one target has it open";
  EXPECT_EQ(1, semctl(id, 1, GETVAL)) << "free";

  LogTargetDefault second("IpcOwner2");
  ASSERT_TRUE(second.SetLogFile("YRT.log", folder_.c_str()));
  ASSERT_TRUE(second.Open());
  EXPECT_EQ(id, second.GetFileLockId());
  EXPECT_EQ(2, semctl(id, 0, GETVAL));

  EXPECT_TRUE(second.Close());
  EXPECT_EQ(1, semctl(id, 0, GETVAL));
  EXPECT_TRUE(first.Close());
  EXPECT_EQ(-1, SetIdOf(LogPath()));
}

TEST_F(LogIpcTest, LineIsWrittenWhenAnotherProcessKeepsTheLock) {
  LogTargetDefault target("IpcHeld");
  ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
  ASSERT_TRUE(target.Open());
  // Keeps the test short, and the value reappears in the notice searched for below, so the two
  // must change together.
  target.SetLockTimeoutMs(300);

  platform::SpawnRequest request;
  request.path = LOG_PROBE_PATH;
  request.arguments = {"hold", velmora_test::TempRoot(), console_->name, LogPath()};
  platform::PipedChild holder;
  int error = 0;
  ASSERT_TRUE(platform::SpawnPiped(request, &holder, &error)) << error;
  std::string said;
  struct pollfd ready = {holder.output, POLLIN, 0};
  // The child's word may arrive in pieces, so reading goes on until a newline. It also stops after
  // 15 seconds of silence, at end of file or on a read error, and the comparison below then fails
  // instead of the test hanging.
  while (said.find('\n') == std::string::npos && poll(&ready, 1, 15000) == 1) {
    char buffer[64];
    const ssize_t got = read(holder.output, buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ("held\n", said);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(LogLine(target, "while held %d", 1));
  EXPECT_TRUE(LogLine(target, "while held %d", 2));
  const std::string reported = testing::internal::GetCapturedStderr();

  // The pipes are closed before the wait, so the child is not left waiting on input from this
  // test.
  close(holder.input);
  close(holder.output);
  platform::SpawnResult ended;
  ASSERT_EQ(platform::WaitOutcome::Ended,
            platform::WaitForChildFor(holder.pid, kProbeTimeoutMs, &ended));
  EXPECT_EQ(0, ended.exitStatus);
  EXPECT_EQ(1, semctl(target.GetFileLockId(), 1, GETVAL)) << "given back when the holder ended";
  EXPECT_TRUE(LogLine(target, "after %d", 3));
  EXPECT_TRUE(target.Close());

  const std::string notice = "was not free within 300 ms";
  const size_t first = reported.find(notice);
  EXPECT_NE(std::string::npos, first) << reported;
  // The search resumes one character past the first hit, so a second notice would be found. If
  // there was no first hit, npos + 1 wraps to 0 and the whole text is searched again, which is
  // harmless.
  EXPECT_EQ(std::string::npos, reported.find(notice, first + 1)) << "said once: " << reported;
  EXPECT_EQ((std::vector<std::string>{"while held 1", "while held 2", "after 3"}),
            Messages(LogPath()));
}

TEST_F(LogIpcTest, LineIsWrittenWhenNoUsableLockSetCanBeMade) {
  auto intruder = platform::LookupUserByName("velmora-intruder");
  const struct {
    const char* name;
    int semaphores;
    bool intruders;
  } cases[] = {
      {"a set of one semaphore under the key", 1, false},
      {"a set of another user under the key", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The intruder account may not exist on the machine. That case is then passed over while the
    // one-semaphore case still runs.
    if (c.intruders && !intruder) continue;
    unlink(LogPath().c_str());
    MakeLogFile(0);
    // Takes the key before the target opens. The key is computed anew in each round because the
    // file is new, and IPC_EXCL proves that the set is the test's own.
    const int planted = semget(ftok(LogPath().c_str(), 11), c.semaphores, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(-1, planted);
    if (c.intruders) {
      struct semid_ds info = {};
      union semun arg;
      arg.buf = &info;
      ASSERT_EQ(0, semctl(planted, 0, IPC_STAT, arg));
      // IPC_SET writes owner, group and mode together. Starting from the IPC_STAT result keeps the
      // mode at 0600 while the owner changes.
      info.sem_perm.uid = intruder->uid;
      info.sem_perm.gid = intruder->gid;
      ASSERT_EQ(0, semctl(planted, 0, IPC_SET, arg));
    }

    LogTargetDefault target("IpcNoSet");
    ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
    testing::internal::CaptureStderr();
    // The result is kept and checked after the capture ends, so a failed check cannot return early
    // with stderr still redirected.
    const bool opened = target.Open();
    LogLine(target, "without a set %d", 1);
    LogLine(target, "without a set %d", 2);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened);
    EXPECT_EQ(-1, target.GetFileLockId());
    EXPECT_TRUE(target.Close());
    // Removed by id in each round, because the next round unlinks the file and TearDown can look
    // up just the set of the file present at the end.
    semctl(planted, 0, IPC_RMID);

    const std::string notice = "cross-process lock cannot be made";
    const size_t first = reported.find(notice);
    EXPECT_NE(std::string::npos, first) << reported;
    EXPECT_EQ(std::string::npos, reported.find(notice, first + 1)) << "said once: " << reported;
    EXPECT_EQ((std::vector<std::string>{"without a set 1", "without a set 2"}),
              Messages(LogPath()));
  }
}

TEST_F(LogIpcTest, RootAndConsoleUserProcessesShareOneFileAcrossARotation) {
  // Lines per process, 4000 in total. The message text alone is 118 characters a line, or 472000
  // bytes, which exceeds the 250000 bytes left and forces a rotation, yet stays far below the 10
  // MiB needed for a second one.
  constexpr int kLines = 2000;
  // Close enough to the limit that the file rotates after about a third of the lines.
  MakeLogFile(kTenMiB - 250000);
  const int64_t startMs = static_cast<int64_t>(time(nullptr)) * 1000;
  // Half a second ahead on the monotonic clock, which processes on one machine share. Both
  // requests carry the same moment, leaving time for both to start.
  const std::string at = std::to_string(MonotonicNs() + 500000000);
  auto request = [&](const char* tag) {
    platform::SpawnRequest r;
    r.path = LOG_PROBE_PATH;
    // A step of 1,000 seconds of line time makes every line check the size.
    r.arguments = {"write", velmora_test::TempRoot(), console_->name, folder_, "YRT.log",
                   tag, std::to_string(kLines), std::to_string(startMs), "1000000", at};
    return r;
  };
  platform::SpawnResult rootRun;
  platform::SpawnResult userRun;
  ASSERT_TRUE(platform::Spawn(request("root"), false, &rootRun));
  // The result is asserted after the root process has been waited for, so a failed start here does
  // not leave that process running behind the test.
  const bool userStarted = platform::SpawnAsUser(request("user"), *console_, false, &userRun);
  EXPECT_EQ(platform::WaitOutcome::Ended,
            platform::WaitForChildFor(rootRun.pid, kProbeTimeoutMs, &rootRun));
  ASSERT_TRUE(userStarted);
  ASSERT_EQ(platform::WaitOutcome::Ended,
            platform::WaitForChildFor(userRun.pid, kProbeTimeoutMs, &userRun));
  EXPECT_EQ(0, rootRun.exitStatus);
  EXPECT_EQ(0, userRun.exitStatus);
  EXPECT_EQ(-1, SetIdOf(LogPath())) << "the last of them removed the lock set";

  std::vector<std::string> copies;
  for (const auto& name : FolderEntries(folder_)) {
    // Matches a name such as "YRT 2031-04-05 06-07-08.log" but not the live "YRT.log".
    if (std::regex_match(name, std::regex(R"(YRT \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)")))
      copies.push_back(folder_ + "/" + name);
  }
  ASSERT_EQ(1u, copies.size()) << "one rotation";

  const std::regex probeLine(R"(probe (root|user) (\d{6}) x{100})");
  const std::string userId = std::to_string(console_->uid);
  // Counts how often each numbered line turns up, per process. The line number is the index, so
  // the probes must number their lines from 0 to 1999.
  std::map<std::string, std::vector<int>> seen = {{"root", std::vector<int>(kLines)},
                                                  {"user", std::vector<int>(kLines)}};
  int headerLines = 0;
  for (const auto& path : {copies[0], LogPath()}) {
    SCOPED_TRACE(path);
    const struct stat info = [&] {
      struct stat s = {};
      EXPECT_EQ(0, lstat(path.c_str(), &s));
      return s;
    }();
    EXPECT_EQ(0644u, info.st_mode & 07777);
    EXPECT_EQ(console_->uid, info.st_uid);

    std::string text = ReadFile(path);
    // With no leading zeros this erases nothing. If the text held zeros alone, the search would
    // give npos and the whole text would go.
    text.erase(0, text.find_first_not_of('\0'));  // the sparse start of the file
    for (const auto& line : Lines(text)) {
      const auto fields = Fields(line);
      ASSERT_EQ(11u, fields.size()) << "torn: " << line;
      std::smatch match;
      // Field 10 is the message and field 9 the id of the writing user, which has to agree with
      // the tag inside the message: "0" for root, the console user's id otherwise.
      if (std::regex_match(fields[10], match, probeLine)) {
        EXPECT_EQ(match[1] == "root" ? "0" : userId, fields[9]) << line;
        ++seen[match[1]][std::stoi(match[2])];
      } else {
        // Only the header block may stand between the probes' lines.
        ++headerLines;
        EXPECT_TRUE(fields[10] == std::string(78, '*') || fields[10].rfind("Bit: ", 0) == 0 ||
                    fields[10].rfind("OS ", 0) == 0 || fields[10].rfind("ZVL Version: ", 0) == 0)
            << "interleaved: " << line;
      }
    }
  }
  EXPECT_GE(headerLines, 6);
  for (const auto& tag : {"root", "user"}) {
    for (int n = 0; n < kLines; ++n) {
      // A count of 0 is a lost line and 2 a duplicated one. Stopping at the first mismatch per tag
      // keeps a broad failure from flooding the report.
      if (seen[tag][n] != 1) {
        ADD_FAILURE() << tag << " line " << n << " written " << seen[tag][n] << " times";
        break;
      }
    }
  }
}

}  // namespace
