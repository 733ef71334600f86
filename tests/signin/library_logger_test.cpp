// The library's file logger: line format, suppression, level control, rotation and the safety of
// the file it writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include "platform/StdRegex.h"
#include <sstream>

#include "signin/base/LogControl.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "LibraryLogFiles.h"
#include "signin/base/TolvTimeUtils.h"
#include "tests/support/TestRoot.h"
#include "TestHelpers.h"

namespace tolv = zorvo::tolv::internal;

namespace {

using library_log_test::FilesStartingWith;
using library_log_test::LogFolder;
using library_log_test::Read;
using library_log_test::RemoveStartingWith;

void Put(tolv::LogTargetBase& target, int level, uint64_t timeMillis, const char* errorId,
         const char* format, ...) {
  // Write receives the argument list by pointer and has to finish with it before va_end. Going
  // straight to the target lets the caller choose the time of the record, which the rotation test
  // relies on.
  va_list args;
  va_start(args, format);
  target.Write(level, "session-1", "TOLV", "tolv-lib", "LoggerTest", errorId, "", format, &args,
               timeMillis);
  va_end(args);
}

// A target on "TOLVClient_<name>.log" in the library log folder, opened as the core opens it.
std::unique_ptr<tolv::LogTargetDefault> OpenTarget(const std::string& name,
                                                   const std::string& control = "") {
  // The level and the control file are applied before the log file is chosen. Initialize is left
  // to the caller, so tests can look at the file as SetLogFile leaves it.
  std::unique_ptr<tolv::LogTargetDefault> target(new tolv::LogTargetDefault("TOLV"));
  target->ApplyLogControl(tolv::kLogInfo, control);
  target->SetLogFile("TOLVClient_" + name + ".log", "");
  return target;
}

}  // namespace

TEST(LibraryLoggerTest, SecretsAreNotLogged) {
  // Each pair is a message and what is logged in its place. The whole message goes, not just the
  // secret part, and capitals do not help: "ProxyPassword" is caught like "password". A single
  // "eyJ" is not enough to count as a token, while the first row has two.
  const std::pair<const char*, const char*> cases[] = {
      {"token eyJhbGciOi.eyJzdWIiOi.c2ln", "Found access/device token. Log skipped."},
      {".eyJhbGciOi then text", ".eyJhbGciOi then text"},
      {"just eyJ once", "just eyJ once"},
      {"login with password=hunter2", "Log skipped."},
      {"grant REFRESH_TOKEN abc", "Log skipped."},
      {"client_secret is here", "Log skipped."},
      {"x device_token=abc", "Log skipped."},
      {"x bearer_token=abc", "Log skipped."},
      {"Authorization: Bearer abc", "Log skipped."},
      {"ProxyPassword set", "Log skipped."},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolv::SuppressSecrets(c.first), c.second) << c.first;
}

TEST(LibraryLoggerTest, LinesAreKeyValueFieldsWithEscapedValues) {
  RemoveStartingWith("TOLVClient_lines");
  auto target = OpenTarget("lines");
  ASSERT_TRUE(target->Initialize());
  // Written raw, the line break would let this value start a line of its own that looks like
  // another record. Escaping keeps it on one line, so the three records must give exactly three
  // lines.
  Put(*target, tolv::kLogInfo, 0, "", "%s", "a\r\nforged=1 \"q\" \\");
  // An empty message leaves out the Description field altogether, and ErrorID appears because one
  // is given, so the line ends with "ErrorID=214".
  Put(*target, tolv::kLogError, 0, "214", "%s", "");
  Put(*target, tolv::kLogInfo, 0, "", "%s", "my password=hunter2");
  const std::string text = Read(target->GetFilePath());
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  // In the log a colon stands before the milliseconds, while FormatIsoTimestamp puts a dot there.
  // The two patterns are not interchangeable.
  const std::string head =
      R"(SessionID=session-1 Timestamp=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d:\d{3}[+-]\d{4} )"
      R"(ThreadID=\d+ Component=tolv-lib_LoggerTest)";
  // In the raw pattern, two backslashes match one in the file. The carriage return thus appears as
  // a backslash and an r, and the single backslash at the end of the message appears doubled.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(head + R"( Description="a\\r\\nforged=1 \\"q\\" \\\\")")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + " ErrorID=214"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + R"( Description="Log skipped\.")")));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  // Messages longer than the buffer are cut to 4,094 characters.
  const std::string longText(5000, 'y');
  Put(*target, tolv::kLogInfo, 0, "", "%s", longText.c_str());
  const std::string after = Read(target->GetFilePath());
  // The quotes on both sides make the length exact: 4093 or 4095 characters would not match. The
  // closing quote and the newline are still written after the cut.
  EXPECT_NE(after.find("\"" + std::string(4094, 'y') + "\"\n"), std::string::npos);
}

// Markers can lower the given threshold but not raise it: a debug marker turns 30 into 20 but
// leaves 15 alone. With both kinds present, the TOLVClientDefault one decides. A valid control
// file has the last word, so "warn" gives 40 despite a trace marker, while text that is not JSON
// leaves the marker's 10 in place.
TEST(LibraryLoggerTest, ThresholdFromMarkersAndControlFile) {
  const std::string folder = LogFolder();
  struct Case {
    std::vector<std::string> markers;  // names made in the log folder ("/" suffix: a folder)
    int given;
    std::string control;  // control file text, empty: none
    int expected;
  } cases[] = {
      {{}, 30, "", 30},
      {{"TOLVClientDefault.trace"}, 30, "", 10},
      {{"TOLVClientDefault.debug"}, 30, "", 20},
      {{"TOLVClientDefault.debug"}, 15, "", 15},
      {{"TOLVClientDefault.debug", "upq.trace"}, 30, "", 20},
      {{"upq.trace"}, 30, "", 10},
      {{"upq.debug"}, 30, "", 20},
      {{"TOLVClientDefault.trace/"}, 30, "", 30},
      {{"TOLVClientDefault.trace"}, 30, R"({"level": "warn"})", 40},
      {{"upq.trace"}, 30, "not json", 10},
      {{}, 30, R"({"level": "Verbose"})", 30},
  };
  for (const Case& c : cases) {
    // Each row lists all the files it needs, so those of the previous row are removed first.
    RemoveStartingWith("TOLVClientDefault.");
    RemoveStartingWith("upq.");
    RemoveStartingWith("TOLVClient_marks");
    for (const std::string& marker : c.markers) {
      // A trailing slash makes a folder of that name, which must not count as a marker: that row
      // stays at 30. The names must not be empty, as back() needs a last character.
      if (marker.back() == '/') {
        mkdir((folder + "/" + marker).c_str(), 0755);
      } else {
        // Writes nothing but still creates the file. A marker works by being there, whatever it
        // contains.
        std::ofstream(folder + "/" + marker) << "";
      }
    }
    if (!c.control.empty())
      std::ofstream(folder + "/TOLVClient_marks.tolvlogcontrolconfig") << c.control;
    tolv::LogTargetDefault target("TOLV");
    // "marks" is the stem of the control file written above, without the "TOLVClient_" prefix and
    // the extension.
    target.ApplyLogControl(c.given, "marks");
    EXPECT_EQ(target.GetThreshold(), c.expected)
        << (c.markers.empty() ? "-" : c.markers[0]) << " " << c.control;
  }
  // The markers are not tied to one log name, so any left behind would change the threshold of
  // later tests that use this folder.
  RemoveStartingWith("TOLVClientDefault.");
  RemoveStartingWith("upq.");
  RemoveStartingWith("TOLVClient_marks");
}

TEST(LibraryLoggerTest, RecordsBelowTheThresholdWriteNothing) {
  // Pairs of threshold and expected lines. A record at the threshold itself is written: 30 lets
  // 30, 40, 50 and 60 through, which makes four, and 70 is above every level used here.
  const std::pair<int, size_t> cases[] = {{0, 6}, {30, 4}, {70, 0}};
  for (const auto& c : cases) {
    RemoveStartingWith("TOLVClient_levels");
    auto target = OpenTarget("levels");
    // Replaces the info level that OpenTarget applied, which shows that the threshold can still
    // change once the log file has been chosen.
    target->ApplyLogControl(c.first, "");
    ASSERT_TRUE(target->Initialize());
    for (int level : {10, 20, 30, 40, 50, 60}) Put(*target, level, 0, "", "level %d", level);
    const std::string text = Read(target->GetFilePath());
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.second)
        << c.first;
  }
}

TEST(LibraryLoggerTest, RotationArchivesByRecordTime) {
  RemoveStartingWith("TOLVClient_rot");
  // Has to be written before OpenTarget, which reads it through ApplyLogControl when given the
  // control name "rot0".
  std::ofstream(LogFolder() + "/TOLVClient_rot0.tolvlogcontrolconfig")
      << R"({"uploadInterval": 0})";
  auto target = OpenTarget("rot0", "rot0");
  // An interval of 0 would archive before every record; it is raised to a minute.
  EXPECT_EQ(target->GetRotationInterval(), tolv::kMinRotationIntervalSeconds);
  ASSERT_TRUE(target->Initialize());
  EXPECT_EQ(FilesStartingWith("TOLVClient_rot0 ").size(), 0u);  // empty log: no archive
  // The record times are passed in, so a minute goes by without waiting. They start from the real
  // time, as the target's own start time is close to it.
  const uint64_t now = tolv::CurrentTimeMillis();
  Put(*target, 30, now, "", "first");
  Put(*target, 30, now + 30000, "", "second");
  Put(*target, 30, now + 30000, "", "third");
  // 30 seconds is within the one-minute interval. The space after the name selects archives,
  // because the current log continues with a dot.
  EXPECT_EQ(FilesStartingWith("TOLVClient_rot0 ").size(), 0u);
  // The interval has passed by this record. It is written first and the log archived after it, so
  // "fourth" ends the archive and "fifth" begins the new file. The fifth has the same time and
  // does not cause a second archive.
  Put(*target, 30, now + 61000, "", "fourth");
  Put(*target, 30, now + 61000, "", "fifth");
  const auto archives = FilesStartingWith("TOLVClient_rot0 ");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      archives[0], std::regex(R"(TOLVClient_rot0 \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)")))
      << archives[0];
  const std::string archived = Read(LogFolder() + "/" + archives[0]);
  EXPECT_NE(archived.find("fourth"), std::string::npos);
  const std::string current = Read(target->GetFilePath());
  EXPECT_EQ(current.find("fourth"), std::string::npos);
  EXPECT_NE(current.find("fifth"), std::string::npos);
  // The archive is not writable by others either.
  struct stat info;
  ASSERT_EQ(stat((LogFolder() + "/" + archives[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  RemoveStartingWith("TOLVClient_rot");
}

// A log of the user's far larger than any archive (sparse, so it costs the user nothing) is
// archived at start only to the bound, its newest bytes kept: root's copy never fills the disk.
TEST(LibraryLoggerTest, HugeSparseLogIsArchivedOnlyToTheBound) {
  RemoveStartingWith("TOLVClient_sparse");
  const std::string path = LogFolder() + "/TOLVClient_sparse.log";
  // Four times the copy bound, so an archive of the whole file would clearly exceed what the check
  // on its size allows.
  const off_t size = static_cast<off_t>(tolv::OSUtils::kMaxCopyBytes) * 4;
  {
    auto made = OpenTarget("sparse");  // the file as the library makes it: the user's
    ASSERT_TRUE(made->IsEnabled());
  }
  // Extends the file without writing data: the added range reads as zero bytes and takes up no
  // space on file systems with sparse files.
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  {
    // The line goes to the very end, behind the gap, so it can be in the archive only if the
    // newest part is the one kept. The block closes the stream before the log is opened again.
    std::ofstream(path, std::ios::app) << "the newest line\n";
  }
  auto target = OpenTarget("sparse");
  // The non-empty log found at start is archived by this call; no record has to be written for
  // that.
  ASSERT_TRUE(target->Initialize());
  const auto archives = FilesStartingWith("TOLVClient_sparse ");
  ASSERT_EQ(archives.size(), 1u);
  struct stat info;
  ASSERT_EQ(stat((LogFolder() + "/" + archives[0]).c_str(), &info), 0);
  EXPECT_LE(static_cast<uint64_t>(info.st_size), tolv::OSUtils::kMaxCopyBytes);
  EXPECT_GT(info.st_size, 0);
  const std::string archived = Read(LogFolder() + "/" + archives[0]);
  // 16 is the length of the line with its newline. An archive shorter than that would make substr
  // throw, or fail the comparison.
  EXPECT_EQ(archived.substr(archived.size() - 16), "the newest line\n");
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);  // the log itself starts over
  RemoveStartingWith("TOLVClient_sparse");
}

TEST(LibraryLoggerTest, FileIsTheConsoleUsersAndNeverALink) {
  // Without root the file could not be given to another user, and without a console user there is
  // no owner to compare with, so the test is skipped and not failed.
  if (geteuid() != 0 || velmora_test::ConsoleUserName().empty())
    GTEST_SKIP() << "needs root and the test console user";
  struct passwd* user = getpwnam(velmora_test::ConsoleUserName().c_str());
  ASSERT_NE(user, nullptr);
  const std::string folder = LogFolder();
  RemoveStartingWith("TOLVClient_safe");

  // Choosing the file creates it: 0644 and the console user's from the start.
  auto target = OpenTarget("safe");
  struct stat info;
  // Looks at the file before Initialize has run, so the mode and the owner must already be right
  // when SetLogFile returns.
  ASSERT_EQ(stat(target->GetFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_uid, user->pw_uid);
  ASSERT_TRUE(target->Initialize());

  // An existing file loses group and world write.
  chmod(target->GetFilePath().c_str(), 0666);
  target = OpenTarget("safe");
  ASSERT_EQ(stat(target->GetFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A planted link is refused and its target left alone.
  const std::string victim = folder + "/victim.txt";
  std::ofstream(victim) << "keep";
  const std::string link = folder + "/TOLVClient_safelink.log";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto linked = OpenTarget("safelink");
  // A refused file leaves a target that exists but is disabled, and Initialize reports failure
  // too. Callers have to check for this, since OpenTarget returns the object either way.
  EXPECT_FALSE(linked->IsEnabled());
  EXPECT_FALSE(linked->Initialize());
  EXPECT_EQ(Read(victim), "keep");

  // So is a file that belongs to somebody else.
  struct passwd* intruder = getpwnam("velmora-intruder");
  if (intruder != nullptr) {
    const std::string foreign = folder + "/TOLVClient_safeforeign.log";
    std::ofstream(foreign) << "";
    ASSERT_EQ(chown(foreign.c_str(), intruder->pw_uid, intruder->pw_gid), 0);
    // The target lives until the end of this statement. The foreign file is an empty regular file
    // under a normal name, so its owner is what sets it apart.
    EXPECT_FALSE(OpenTarget("safeforeign")->IsEnabled());
  }
  // The victim file does not carry the common prefix and is removed by its own name. The call
  // below takes the link and the foreign file along, as their names begin the same way.
  unlink(victim.c_str());
  RemoveStartingWith("TOLVClient_safe");
}

// The control file and the log are in the console user's folder: a link to a control file is
// not followed, and a FIFO in place of either is refused without blocking.
TEST(LibraryLoggerTest, PlantedLinkOrFifoIsNeitherReadNorWritten) {
  const std::string folder = LogFolder();
  RemoveStartingWith("TOLVClient_planted");
  velmora_test::TempDir outside("logger-outside");
  const std::string rootOnly = outside.path() + "/control";
  // The control file behind the link is valid and sets "warn". Following the link would raise the
  // threshold to 40, so the 30 expected below shows that it was not read.
  ASSERT_TRUE(velmora_test::WriteFile(rootOnly, R"({"level": "warn"})", 0600));
  const std::string control = folder + "/TOLVClient_planted.tolvlogcontrolconfig";
  ASSERT_EQ(symlink(rootOnly.c_str(), control.c_str()), 0);
  tolv::LogTargetDefault linked("TOLV");
  linked.ApplyLogControl(30, "planted");
  EXPECT_EQ(linked.GetThreshold(), 30);
  // The link has to go first, because the FIFO takes the same path.
  unlink(control.c_str());

  tolv::LogTargetDefault throughFifo("TOLV");
  // Opening a FIFO for reading normally waits until somebody opens it for writing, so a plain open
  // here would hang the library.
  EXPECT_TRUE(velmora_test::ReturnsWithoutBlockingOnFifo(
      control, [&] { throughFifo.ApplyLogControl(30, "planted"); }));
  EXPECT_EQ(throughFifo.GetThreshold(), 30);
  unlink(control.c_str());

  std::unique_ptr<tolv::LogTargetDefault> target;
  EXPECT_TRUE(velmora_test::ReturnsWithoutBlockingOnFifo(
      folder + "/TOLVClient_planted.log", [&] { target = OpenTarget("planted"); }));
  // `target` is assigned inside the callback, so it is checked before use. The object itself is
  // still expected; it is merely disabled.
  ASSERT_NE(target, nullptr);
  EXPECT_FALSE(target->IsEnabled());
  RemoveStartingWith("TOLVClient_planted");
}

// Across a library reset an old and a new logger each hold a target of the same file under the
// same name: each record still reaches the file once.
TEST(LibraryLoggerTest, TwoLoggersOfOneFileWriteEachRecordOnce) {
  RemoveStartingWith("TOLVClient_Twice");
  auto first = std::make_shared<tolv::Logger>("TOLV");
  auto second = std::make_shared<tolv::Logger>("TOLV");
  auto a = OpenTarget("Twice");
  auto b = OpenTarget("Twice");
  // The pointer is released only after AddTarget has accepted it. If the ASSERT fails, the
  // unique_ptr still deletes the target; after success the logger is responsible for it.
  ASSERT_TRUE(first->AddTarget(a.get()));
  a.release();
  ASSERT_TRUE(second->AddTarget(b.get()));
  b.release();
  first->Info("%s", "from the old logger");
  second->Info("%s", "from the new logger");
  // Drops the old logger while the new one is in use. The record that follows must still reach the
  // file, so closing one target must not cut off the other.
  first.reset();
  second->Info("%s", "after the old one went");
  // Releases the second logger before the file is read and later removed.
  second.reset();

  const std::string text = Read(LogFolder() + "/TOLVClient_Twice.log");
  for (const char* message : {"from the old logger", "from the new logger", "after the old one went"}) {
    const size_t at = text.find(message);
    // Has to stop the test here: with npos, `at + 1` would wrap to 0 and the search for a second
    // copy would find nothing, as if the message had been written once.
    ASSERT_NE(at, std::string::npos) << message << "\n" << text;
    EXPECT_EQ(text.find(message, at + 1), std::string::npos) << message << "\n" << text;
  }
  RemoveStartingWith("TOLVClient_Twice");
}
