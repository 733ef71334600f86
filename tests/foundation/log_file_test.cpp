/*
 * Exercises a file log target against real files, covering line layout, masking, thresholds,
 * rotation, cleanup and the ownership of what it creates. The usual path is to construct a target,
 * point it at YRT.log, register it under the name a Logger also uses, log, unregister it and then
 * read the file back. Targets live on the stack while the registry is shared, so each test that
 * registers one removes it before the target goes out of scope. Tests that depend on dates give
 * the target a fixed clock, which makes the names of rotated copies predictable. Files are handed
 * to other accounts with chown, so the process needs root rights.
 */
#include "LogTargetDefault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <optional>
#include "platform/StdRegex.h"
#include <string>
#include <thread>
#include <vector>

#include "LogFolders.h"
#include "LogLines.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "LoginUserSwitcher.h"
#include "TestHelpers.h"
#include "platform/Users.h"

namespace {

using log_lines::Fields;
using log_lines::Lines;

using quenta::LogTargetDefault;
using velmora_test::Exists;
using velmora_test::FolderEntries;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

// 10 * 1024 * 1024 bytes. The rotation test expects a file of exactly this size to rotate and one
// a byte smaller to stay.
constexpr off_t kTenMiB = 10485760;
const std::string kStars(78, '*');

// The message is the last of eleven fields, at index 10. A line with another field count comes
// back whole behind a marker, so a failed comparison prints the line itself instead of reading
// past the end of the vector.
std::string MessageOf(const std::string& line) {
  auto fields = Fields(line);
  return fields.size() == 11 ? fields[10] : std::string("<malformed> ") + line;
}

// Keeps file order and adds one entry for each line, malformed ones included, so comparing the
// result with a list also checks the number of lines.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : Lines(ReadFile(path))) messages.push_back(MessageOf(line));
  return messages;
}

// An empty name yields no account without asking the user database.
std::optional<platform::UserInfo> Account(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return platform::LookupUserByName(name);
}

std::optional<platform::UserInfo> ConsoleAccount() {
  return Account(velmora_test::ConsoleUserName());
}

// 2026-12-13 10:30:15 local time.
time_t FixedNow() {
  // tm counts years from 1900 and months from 0, so 126 is 2026 and 11 is December. With tm_isdst
  // at -1, mktime works out daylight saving itself, and the local time comes out the same in any
  // time zone.
  struct tm parts = {};
  parts.tm_year = 126;
  parts.tm_mon = 11;
  parts.tm_mday = 13;
  parts.tm_hour = 10;
  parts.tm_min = 30;
  parts.tm_sec = 15;
  parts.tm_isdst = -1;
  return mktime(&parts);
}

// Sparse, so that files at the size limits cost nothing to make.
void MakeSizedFile(const std::string& path, off_t size, uid_t uid, gid_t gid) {
  // O_NOFOLLOW makes the open fail if a link already stands at the path, so the size and owner
  // below cannot land on some other file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A fatal assertion in a void helper returns from the helper only; the calling test carries on
  // with the failure recorded.
  ASSERT_NE(-1, fd) << path;
  // Growing an empty file this way leaves a hole that reads as zero bytes, which the header test
  // relies on when it searches a copy for the last zero.
  EXPECT_EQ(0, ftruncate(fd, size));
  EXPECT_EQ(0, fchown(fd, uid, gid));
  close(fd);
}

// Uses lstat, so a link is reported as a link and not as the file it points to. If the call fails,
// the test is marked failed and a zeroed struct comes back.
struct stat StatOf(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
  return info;
}

// Looks the semaphore set up without creating it, since the flags hold no IPC_CREAT. ftok needs an
// existing file, so the result is also false when the path is gone; check it while the log file
// still exists. The project number 11 is part of the key and has to match the one the set was made
// with.
bool LockSetExists(const std::string& path) {
  const key_t key = ftok(path.c_str(), 11);
  return key != -1 && semget(key, 0, 0) != -1;
}

// The attribute lets the compiler check the arguments against the format: parameter 3 is the
// format and the variadic ones begin at 4. It sits on a separate declaration because GCC does not
// accept it after the declarator of a definition.
bool LogAt(LogTargetDefault& target, int64_t timeMs, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Calls the target directly, past Logger and registry, so the test picks the time of the line in
// milliseconds. The level 30 prints as [INFO], and the fixed columns are the ones the header test
// looks for again.
bool LogAt(LogTargetDefault& target, int64_t timeMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = target.Log(30, "c1", "Admin", "YRTB", "Tag", "", "", format, args, timeMs, true);
  va_end(args);
  return result;
}

// Gives each test a folder of its own, named after the test, and the account of the console user,
// who is expected to own the files the target makes.
class LogFileTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, which is why the bodies may dereference
  // console_ without a check.
  void SetUp() override {
    console_ = ConsoleAccount();
    if (!console_) GTEST_SKIP() << "the test console user is missing";
  }

  std::string LogPath() const { return folder_ + "/YRT.log"; }

  // A target on YRT.log in the test's folder, registered under the test's name.
  bool AddTarget(LogTargetDefault& target, const std::string& folder) {
    // The file must be set first; if that fails, && stops before the target reaches the registry.
    return target.SetLogFile("YRT.log", folder.c_str()) &&
           quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target);
  }

  // Members are initialised in the order they are declared, so dir_ has to stay above folder_,
  // which is taken from it.
  velmora_test::TempDir dir_{"log-file-" + velmora_test::CurrentTestName()};
  const std::string folder_ = dir_.path();
  std::optional<platform::UserInfo> console_;
};

TEST_F(LogFileTest, LineHasElevenFieldsWithLevelMillisecondsThreadAndUser) {
  LogTargetDefault target("LineFormat");
  ASSERT_TRUE(AddTarget(target, folder_));
  quenta::Logger logger("LineFormat", "first", "Admin", "YRTB", "ApplicationContext");
  // The bar inside the message must not open a twelfth field: everything after the tenth separator
  // belongs to the message.
  logger.Info("hello %d | world", 42);
  logger.Warn(nullptr, "warned");
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));
  // The log file still exists at this point, so a false result means the set is gone and not that
  // ftok found no file.
  EXPECT_FALSE(LockSetExists(LogPath())) << "the last close removes the lock set";

  const auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(2u, lines.size());
  const auto fields = Fields(lines[0]);
  ASSERT_EQ(11u, fields.size()) << lines[0];
  EXPECT_TRUE(std::regex_match(fields[0],
                               std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3})")))
      << fields[0];
  // Fields 1 to 10, as field 0 is the time checked above. The thread id can be compared because
  // the lines were logged from this very thread.
  const std::vector<std::string> expected = {
      "[INFO]", "first", "Admin", "YRTB", "ApplicationContext", "", "",
      std::to_string(static_cast<int32_t>(syscall(SYS_gettid))),
      std::to_string(static_cast<unsigned>(geteuid())), "hello 42 | world"};
  EXPECT_EQ(expected, std::vector<std::string>(fields.begin() + 1, fields.end()));
  EXPECT_EQ("[WARN]", Fields(lines[1])[1]);
  EXPECT_EQ("warned", MessageOf(lines[1]));
}

TEST_F(LogFileTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  LogTargetDefault target("Threads");
  ASSERT_TRUE(AddTarget(target, folder_));
  quenta::Logger logger("Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int n = 0; n < kLines; ++n) logger.Info("thread %d line %04d %s", t, n, "tail");
    });
  }
  // All writers must have finished before the target is taken out of the registry, or late lines
  // would be missing from the count.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));

  // One counter for each thread and line number, 4 by 500. If all of them end at 1, none of the
  // 2000 lines was lost or written twice, while the pattern rejects lines torn or mixed with
  // others.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines));
  const std::regex whole(R"(thread (\d) line (\d{4}) tail)");
  for (const auto& message : Messages(LogPath())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, whole)) << message;
    ++seen[std::stoi(match[1])][std::stoi(match[2])];
  }
  for (const auto& lines : seen) EXPECT_EQ(std::vector<int>(kLines, 1), lines);
}

TEST_F(LogFileTest, TimeStampIsCLocaleDateTimeAndThreeDigitMilliseconds) {
  LogTargetDefault target("TimeStamp");
  // Line times are milliseconds since the epoch, so adding 7 must print as 007 and adding 999 must
  // stay within the same second.
  const int64_t at = static_cast<int64_t>(FixedNow()) * 1000;
  EXPECT_EQ("12/13/26 10:30:15:007",
            Fields(target.FormatLine(at + 7, 30, "", "", "", "", "", "", "m"))[0]);
  EXPECT_EQ("12/13/26 10:30:15:999",
            Fields(target.FormatLine(at + 999, 30, "", "", "", "", "", "", "m"))[0]);
  // Null columns print empty, so every line has the same separators.
  EXPECT_EQ(11u, Fields(target.FormatLine(at, 10, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, ""))
                     .size());
}

TEST_F(LogFileTest, LongMessageKeepsItsFirst4094Bytes) {
  LogTargetDefault target("LongMessage");
  ASSERT_TRUE(AddTarget(target, folder_));
  quenta::Logger logger("LongMessage");
  // 5000 bytes in two letters, so the result shows which end was cut: the 4094 kept bytes are all
  // 4000 of a and the first 94 of b.
  const std::string big = std::string(4000, 'a') + std::string(1000, 'b');
  logger.Info("%s", big.c_str());
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));
  const auto messages = Messages(LogPath());
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(big.substr(0, 4094), messages[0]);
}

TEST_F(LogFileTest, TokenMessageIsReplacedAtDebugThresholdAndAbsentAtInfo) {
  const struct {
    int threshold;
    std::vector<std::string> expected;
  } cases[] = {
      {20, {"[WARN]|Found access/device token. Log skipped.", "[DEBUG]|only eyJ here"}},
      {30, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    // The cases share one path, so lines left by the previous case would be counted again.
    RemoveTree(LogPath());
    LogTargetDefault target("Token");
    // AddTarget does not fit here, because the threshold is set between choosing the file and
    // registering the target.
    ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
    target.SetLogLevel(c.threshold);
    // Makes sure the requested threshold took effect, as marker files in the logs folder can lower
    // it.
    ASSERT_EQ(c.threshold, target.GetLevel());
    ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
    quenta::Logger logger("Token");
    logger.Debug("bearer %s", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln");
    logger.Debug("only eyJ here");
    ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));
    std::vector<std::string> got;
    for (const auto& line : Lines(ReadFile(LogPath()))) {
      got.push_back(Fields(line)[1] + "|" + MessageOf(line));
    }
    EXPECT_EQ(c.expected, got);
  }
}

TEST_F(LogFileTest, CredentialsAreMaskedInEveryForm) {
  // The table covers XML elements, JSON members, JSON escaped inside a JSON string, and attributes
  // in either kind of quotes. Keys match in any letter case and keep their spelling. Values of any
  // length become four stars, but empty ones stay empty. Text without a closing tag is left alone,
  // and so is a longer name that merely contains a key, such as mypassword.
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {"<PassWord>Secret</PassWord>", "<PassWord>****</PassWord>"},
      {"<password>a</password> and <password>b</password>",
       "<password>****</password> and <password>****</password>"},
      {"<proxyUser>bob</proxyUser><user>al</user><proxy-password>x</proxy-password>",
       "<proxyUser>****</proxyUser><user>****</user><proxy-password>****</proxy-password>"},
      {"<password></password>", "<password></password>"},
      {"</password>middle<password>s</password>", "</password>middle<password>****</password>"},
      {"</password>only a closing tag", "</password>only a closing tag"},
      {"<password>never closed", "<password>never closed"},
      {R"({"password":"s3\"cret","x":1})", R"({"password":"****","x":1})"},
      {R"({"proxyPassword" : "abc", "PROXYUSER":"bob"})",
       R"({"proxyPassword" : "****", "PROXYUSER":"****"})"},
      {R"({"password":""})", R"({"password":""})"},
      {R"({"body":"{\"password\": \"s\",\"user\":\"\"}"})",
       R"({"body":"{\"password\": \"****\",\"user\":\"\"}"})"},
      {R"(<proxy password="abc" user='bob' Proxypass = "z"/>)",
       R"(<proxy password="****" user='****' Proxypass = "****"/>)"},
      {R"(mypassword="kept" username=plain password="")",
       R"(mypassword="kept" username=plain password="")"},
      {R"({"appid":"VelmoraInstaller","accessToken":"Bearer opaque-123","env":"stage"})",
       R"({"appid":"VelmoraInstaller","accessToken":"****","env":"stage"})"},
      {R"({"Authorization" : "Bearer abc.def"})", R"({"Authorization" : "****"})"},
      {"<accessToken>opaque</accessToken>", "<accessToken>****</accessToken>"},
      {"nothing to hide", "nothing to hide"},
  };
  LogTargetDefault target("Masking");
  for (const auto& c : cases) {
    // FormatLine is called before a file is set, so masking belongs to building the line and needs
    // no open log.
    EXPECT_EQ(c.expected, MessageOf(target.FormatLine(0, 30, "", "", "", "", "", "", c.message)))
        << c.message;
  }

  // And on its way into the file.
  ASSERT_TRUE(AddTarget(target, folder_));
  quenta::Logger logger("Masking");
  logger.Info("proxy %s", "<PROXYPASSWORD>hunter2</PROXYPASSWORD>");
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));
  EXPECT_EQ(std::vector<std::string>{"proxy <PROXYPASSWORD>****</PROXYPASSWORD>"},
            Messages(LogPath()));
}

TEST_F(LogFileTest, FileIsRotatedAtTenMebibytesAndNotOneByteBelow) {
  // A file far past the limit (a user's sparse one) is copied only to the limit.
  const struct {
    off_t size;
    // The third size is 83886081 bytes, eight times the limit plus one.
    bool rotated;
  } cases[] = {{kTenMiB, true}, {kTenMiB - 1, false}, {kTenMiB * 8 + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string folder = folder_ + "/" + std::to_string(c.size);
    MakeFolders(folder);
    const std::string live = folder + "/YRT.log";
    const std::string copy = folder + "/YRT 2026-12-13 10-30-15.log";
    // The live file belongs to root on purpose: the copy must still end up with the console user.
    MakeSizedFile(live, c.size, 0, 0);

    LogTargetDefault target("Rotation");
    // The clock is set before the target opens, since opening can rotate and the copy's name
    // carries this time.
    target.SetClockForTesting(FixedNow());
    ASSERT_TRUE(target.SetLogFile("YRT.log", folder.c_str()));
    ASSERT_TRUE(target.Open());  // the first size check
    EXPECT_EQ(c.rotated, Exists(copy));
    // After a rotation the live file is there but empty; without one its size is untouched.
    EXPECT_EQ(c.rotated ? 0 : c.size, StatOf(live).st_size);
    if (c.rotated) {
      const struct stat info = StatOf(copy);
      EXPECT_EQ(kTenMiB, info.st_size);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(0644u, info.st_mode & 07777);
      EXPECT_EQ(console_->uid, info.st_uid);
    }
    EXPECT_TRUE(target.Close());
  }
}

TEST_F(LogFileTest, HeaderBlockPrecedesTheLineAfterARotation) {
  // The desktop app's bundle, so the header carries its version.
  const std::string utilities = velmora_test::TempRoot() + "/Applications/Utilities/Zorvo Velmora";
  MakeFolders(utilities + "/ZVL/Velmora.app/Contents");
  ASSERT_TRUE(WriteFile(utilities + "/ZVL/Velmora.app/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                        "<dict>\n<key>CFBundleShortVersionString</key><string>7.1.0</string>\n"
                        "</dict>\n</plist>\n"));
  LogTargetDefault target("Header");
  // The target already exists when the bundle is deleted, so the 7.1.0 expected in the header can
  // only come from a read made during construction.
  RemoveTree(utilities);
  const time_t now = FixedNow();
  target.SetClockForTesting(now);
  ASSERT_TRUE(AddTarget(target, folder_));
  ASSERT_EQ(0, truncate(LogPath().c_str(), kTenMiB));  // grown behind the target's back

  // The check comes once 900 seconds of line time have passed since the last one.
  ASSERT_TRUE(LogAt(target, (static_cast<int64_t>(now) + 1000) * 1000, "first"));
  const std::string copy = folder_ + "/YRT 2026-12-13 10-30-15.log";
  EXPECT_FALSE(Exists(copy));
  ASSERT_TRUE(LogAt(target, (static_cast<int64_t>(now) + 1001) * 1000, "second"));
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));

  ASSERT_TRUE(Exists(copy));
  // The copy holds the limit's worth of the file's last bytes: the line after the zeros.
  const std::string copiedText = ReadFile(copy);
  EXPECT_EQ(static_cast<size_t>(kTenMiB), copiedText.size());
  // The file was 10 MiB of zeros plus one line. Keeping the last 10 MiB drops as many leading
  // zeros as the line has bytes, and the text after the last zero is that whole line.
  const auto copied = Lines(copiedText.substr(copiedText.rfind('\0') + 1));
  ASSERT_EQ(1u, copied.size());
  EXPECT_EQ("first", MessageOf(copied[0]));

  const auto& entries = target.GetHeader().entries;
  const std::vector<std::string> expected = {kStars,
                                             "ZVL Version: 7.1.0",
                                             "Bit: 64",
                                             "OS Locale: " + entries.at("OS Locale: "),
                                             "OS Name: Mac OS 10.15.7",
                                             "OS Version: 10.15.7",
                                             kStars,
                                             "second"};
  const auto lines = Lines(ReadFile(LogPath()));
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(MessageOf(line));
  EXPECT_EQ(expected, messages);
  // Header lines carry the level and the columns of the line that brought about the rotation, so
  // filtering by a column finds them too.
  for (const auto& line : lines) {
    const auto fields = Fields(line);
    ASSERT_EQ(11u, fields.size());
    const std::vector<std::string> columns(fields.begin() + 1, fields.begin() + 6);
    EXPECT_EQ((std::vector<std::string>{"[INFO]", "c1", "Admin", "YRTB", "Tag"}), columns)
        << line;
  }
}

TEST_F(LogFileTest, KeepMarkerKeepsRotatedCopiesOnlyWhenItSaysExactlyKeeplogs) {
  const struct {
    const char* name;
    const char* content;
    bool readOnly;  // root's, 0444, read by a writer that is the console user
    bool kept;
  } cases[] = {
      {"exact", "keeplogs", false, true},
      {"line-feed", "keeplogs\n", false, false},
      {"read-only", "keeplogs", true, true},
  };
  // Twelve days before the fixed clock, so this copy is due for deletion unless the marker keeps
  // it.
  const std::string old = "/YRT 2026-12-01 08-00-00.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_ + "/" + c.name;
    MakeFolders(folder);
    // The console user needs to own the folder to create and delete entries in it, which the
    // read-only case does without root rights.
    ASSERT_EQ(0, chown(folder.c_str(), console_->uid, console_->gid));
    MakeSizedFile(folder + "/YRT.log", kTenMiB, console_->uid, console_->gid);
    ASSERT_TRUE(WriteFile(folder + old, "old\n"));
    ASSERT_EQ(0, chown((folder + old).c_str(), console_->uid, console_->gid));
    ASSERT_TRUE(WriteFile(folder + "/upq.trace", c.content, c.readOnly ? 0444 : 0644));

    LogTargetDefault target("Keep");
    target.SetClockForTesting(FixedNow());
    if (c.readOnly) {
      // The switcher lives for this block, so both choosing the file and the rotation inside Open
      // happen while the process acts as the console user.
      LoginUserSwitcher asConsoleUser;
      ASSERT_TRUE(asConsoleUser.Switched());
      ASSERT_TRUE(target.SetLogFile("YRT.log", folder.c_str()));
      ASSERT_TRUE(target.Open());
    } else {
      ASSERT_TRUE(target.SetLogFile("YRT.log", folder.c_str()));
      ASSERT_TRUE(target.Open());
    }
    // The marker decides only about old copies; the full file is rotated in each case.
    EXPECT_TRUE(Exists(folder + "/YRT 2026-12-13 10-30-15.log"));
    EXPECT_EQ(c.kept, Exists(folder + old));
    EXPECT_TRUE(target.Close());
  }
}

TEST_F(LogFileTest, CleanupDeletesOnlyExactRotatedNamesOfOldDays) {
  velmora_test::TempDir outside("log-file-outside");
  ASSERT_TRUE(WriteFile(outside.path() + "/target.log", "not ours\n"));

  const std::vector<std::string> deleted = {
      "YRT 2026-12-11 08-00-00.log",  // the day before yesterday
      "YRT 2026-12-12 09-00-00.log",  // yesterday, but two newer copies exist
      "YRT 2026-12-12 23-00-00.log",
  };
  // Copies of the current day stay, and so do names that differ from the pattern in one digit, in
  // the extension or after it.
  const std::vector<std::string> keptFiles = {
      "YRT 2026-12-13 01-00-00.log", "YRT 2026-12-13 05-00-00.log", "YRT.log", "YRT.log.bak",
      "YRT 2026-12-1x 00-00-00.log", "YRT 2026-12-11 08-00-00.txt", "other.log",
  };
  for (const auto& name : deleted) ASSERT_TRUE(WriteFile(folder_ + "/" + name, "x\n"));
  for (const auto& name : keptFiles) ASSERT_TRUE(WriteFile(folder_ + "/" + name, "x\n"));
  // Matching the prefix is not enough: this folder must survive along with its contents, even the
  // file inside whose name is that of an old copy.
  MakeFolders(folder_ + "/YRT x");
  ASSERT_TRUE(WriteFile(folder_ + "/YRT x/YRT 2020-01-01 00-00-00.log", "planted\n"));
  ASSERT_TRUE(WriteFile(folder_ + "/YRT x/other.txt", "planted\n"));
  // A folder and a link, both with exact names of old copies. Only regular files may be deleted,
  // so both stay.
  MakeFolders(folder_ + "/YRT 2026-12-10 00-00-00.log");
  ASSERT_EQ(0, symlink((outside.path() + "/target.log").c_str(),
                       (folder_ + "/YRT 2026-01-01 00-00-00.log").c_str()));

  LogTargetDefault target("Cleanup");
  target.SetClockForTesting(FixedNow());
  ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
  target.CleanupOldLogs(2);

  std::vector<std::string> expected = keptFiles;
  expected.insert(expected.end(), {"YRT x", "YRT 2026-12-10 00-00-00.log",
                                   "YRT 2026-01-01 00-00-00.log"});
  // FolderEntries is compared as an ordered list, so the expected names are sorted as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, FolderEntries(folder_));
  EXPECT_EQ((std::vector<std::string>{"YRT 2020-01-01 00-00-00.log", "other.txt"}),
            FolderEntries(folder_ + "/YRT x"));
  EXPECT_EQ("not ours\n", ReadFile(outside.path() + "/target.log"));
}

TEST_F(LogFileTest, MarkerFilesInTheLogsFolderSetTheThreshold) {
  std::string logs;
  ASSERT_TRUE(quenta::GetConsoleUserLogsFolder(logs));
  const struct {
    std::vector<std::string> markers;  // a trailing "/" makes a folder
    int requested;
    int expected;
  } cases[] = {
      {{"YRT.trace", "upq.debug"}, 30, 10},
      {{"YRT.debug"}, 10, 10},
      {{"YRT.debug"}, 30, 20},
      {{"upq.debug"}, 30, 20},
      {{"upq.debug"}, 10, 10},
      {{"upq.trace"}, 40, 10},
      {{"YRT.debug", "upq.trace"}, 30, 20},  // the log's own marker decides first
      {{}, 30, 30},
      {{"QUENTA.trace"}, 30, 30},  // another log's marker
      {{"YRT.trace/"}, 30, 30},    // a folder is no marker
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& marker : c.markers) {
      names += marker + " ";
      if (marker.back() == '/') {
        MakeFolders(logs + "/" + marker);
      } else {
        // The marker is empty, so its existence alone counts, unlike upq.trace beside the log,
        // whose content is compared.
        ASSERT_TRUE(WriteFile(logs + "/" + marker, ""));
      }
    }
    SCOPED_TRACE(names + std::to_string(c.requested));
    LogTargetDefault target("Markers");
    // The file comes before the level because the log's own markers are named after it, YRT and
    // not the target's name.
    ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
    target.SetLogLevel(c.requested);
    EXPECT_EQ(c.expected, target.GetLevel());
    // The folder is shared by all cases, so a marker left behind would change the next result.
    for (const auto& marker : c.markers) RemoveTree(logs + "/" + marker);
  }

  // Beside the log file a marker counts for nothing.
  ASSERT_TRUE(WriteFile(folder_ + "/YRT.trace", ""));
  LogTargetDefault target("Markers");
  ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
  target.SetLogLevel(30);
  EXPECT_EQ(30, target.GetLevel());
}

TEST_F(LogFileTest, FileNameWithAFolderPartMakesTheTargetUnusable) {
  LogTargetDefault target("Unusable");
  EXPECT_FALSE(target.SetLogFile("a/b.log", folder_.c_str()));
  EXPECT_FALSE(target.IsUsable());
  EXPECT_FALSE(target.Open());
  EXPECT_FALSE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
  // The name is turned down before anything is created, so not even the folder a appears.
  EXPECT_EQ((std::vector<std::string>{}), FolderEntries(folder_));
}

TEST_F(LogFileTest, DefaultFoldersAndFileBelongToTheConsoleUser) {
  std::string logs;
  ASSERT_TRUE(quenta::GetUserLogsFolder(logs));
  EXPECT_EQ(velmora_test::TempRoot() + "/Users/" + console_->name + "/Library/Logs", logs);
  const struct {
    const char* name;
    bool rootsVelmoraFirst;  // a Velmora folder of root's (0700) is already there
  } cases[] = {{"fresh", false}, {"root's Velmora", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so the second one meets only the folder it makes
    // itself.
    RemoveTree(logs + "/Velmora");
    if (c.rootsVelmoraFirst) {
      ASSERT_EQ(0, mkdir((logs + "/Velmora").c_str(), 0700));
    }

    LogTargetDefault target("DefaultFolder");
    // A null folder selects the default one below the user's logs folder.
    ASSERT_TRUE(target.SetLogFile("YRT.log", nullptr));
    EXPECT_EQ(logs + "/Velmora/ZVL/YRT.log", target.GetPath());
    const struct {
      std::string path;
      mode_t mode;
    } expected[] = {
        {logs, 0700 | S_IFDIR},
        {logs + "/Velmora", 0755 | S_IFDIR},
        {logs + "/Velmora/ZVL", 0755 | S_IFDIR},
        {logs + "/Velmora/ZVL/YRT.log", 0644 | S_IFREG},
    };
    // The file is checked before the target is registered or opened, so SetLogFile alone has to
    // create the folders and the file. In the second case it must also turn root's 0700 folder
    // into one of the console user with 0755.
    for (const auto& e : expected) {
      const struct stat info = StatOf(e.path);
      // The mask keeps type and permission bits together, so a link or a folder in the wrong place
      // fails as well as a wrong mode.
      EXPECT_EQ(e.mode, info.st_mode & (S_IFMT | 07777)) << e.path;
      EXPECT_EQ(console_->uid, info.st_uid) << e.path;
      EXPECT_EQ(console_->gid, info.st_gid) << e.path;
    }
    ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
    quenta::Logger logger("DefaultFolder");
    logger.Info("in place");
    ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target));
    EXPECT_EQ(std::vector<std::string>{"in place"}, Messages(target.GetPath()));
  }
  RemoveTree(logs + "/Velmora");
}

TEST_F(LogFileTest, LinkAtTheLogPathIsReplacedByANewFile) {
  velmora_test::TempDir outside("log-file-link-target");
  const std::string target = outside.path() + "/target.txt";
  // The mode 0600 differs from the log's 0644, so a change of mode made through the link would
  // show below.
  ASSERT_TRUE(WriteFile(target, "untouched\n", 0600));
  ASSERT_EQ(0, symlink(target.c_str(), LogPath().c_str()));

  LogTargetDefault log("Link");
  ASSERT_TRUE(AddTarget(log, folder_));
  quenta::Logger logger("Link");
  logger.Info("into the new file");
  ASSERT_TRUE(quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &log));

  const struct stat info = StatOf(LogPath());
  // StatOf does not follow links, so a regular file here means the link itself is gone.
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ(console_->uid, info.st_uid);
  EXPECT_EQ(std::vector<std::string>{"into the new file"}, Messages(LogPath()));
  EXPECT_EQ("untouched\n", ReadFile(target));
  EXPECT_EQ(0600u, StatOf(target).st_mode & 07777);
}

TEST_F(LogFileTest, UnsafeEntriesAtTheLogPathAreRefused) {
  auto intruder = Account("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "velmora-intruder is missing";
  MakeFolders(folder_ + "/real");
  // Each case puts one entry in place of the log file: a second name for another file, a file of a
  // third account, and two things that are not regular files.
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> plant;
  } cases[] = {
      {"hard link",
       [](const std::string& folder) {
         ASSERT_TRUE(WriteFile(folder + "/other.log", "x\n"));
         ASSERT_EQ(0, link((folder + "/other.log").c_str(), (folder + "/YRT.log").c_str()));
       }},
      {"another user's file",
       [&](const std::string& folder) {
         MakeSizedFile(folder + "/YRT.log", 0, intruder->uid, intruder->gid);
       }},
      {"FIFO",
       [](const std::string& folder) {
         // Opening a FIFO for writing normally blocks until a reader comes, so the refusal must
         // not depend on such an open; otherwise the test would hang.
         ASSERT_EQ(0, mkfifo((folder + "/YRT.log").c_str(), 0644));
       }},
      {"folder", [](const std::string& folder) { MakeFolders(folder + "/YRT.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_ + "/" + c.name;
    MakeFolders(folder);
    c.plant(folder);
    LogTargetDefault target("Unsafe");
    EXPECT_FALSE(target.SetLogFile("YRT.log", folder.c_str()));
    // A refused file leaves the target without one, so a later Open has to fail too.
    EXPECT_FALSE(target.Open());
  }

  // A linked folder on the way.
  ASSERT_EQ(0, symlink((folder_ + "/real").c_str(), (folder_ + "/linked").c_str()));
  LogTargetDefault target("Unsafe");
  EXPECT_FALSE(target.SetLogFile("YRT.log", (folder_ + "/linked").c_str()));
  EXPECT_FALSE(Exists(folder_ + "/real/YRT.log"));
}

TEST_F(LogFileTest, WorldWritableLogOfTheConsoleUserIsTightenedTo0644) {
  MakeSizedFile(LogPath(), 0, console_->uid, console_->gid);
  // A file of the console user is accepted in spite of its mode; SetLogFile corrects the mode
  // itself, with no Open needed.
  ASSERT_EQ(0, chmod(LogPath().c_str(), 0666));
  LogTargetDefault target("Tighten");
  ASSERT_TRUE(target.SetLogFile("YRT.log", folder_.c_str()));
  EXPECT_EQ(0644u, StatOf(LogPath()).st_mode & 07777);
}

}  // namespace
