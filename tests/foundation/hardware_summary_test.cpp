// The machine description handed to the compatibility script, its file and its marker.
#include <ftw.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "HardwareSummary.h"
#include "LogCallback.h"
#include "LogTargetBase.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "TestRoot.h"
#include "platform/Display.h"
#include "platform/Users.h"

namespace {

using velmora_test::RemoveTree;
using velmora_test::WriteFile;
using velmora_test::ReadFile;

// One captured log call, reduced to the parts the tests compare. CaptureLog drops its other string
// arguments, so no test can depend on them.
struct LogLine {
  uint64_t level;
  std::string tag;
  std::string text;
};

// Guards g_logged. The mutex is not recursive, so code holding it must not call Logged(),
// HasLine() or anything that logs through CaptureLog.
std::mutex g_logLock;
// Kept outside the fixture because the callback is a plain function with no fixture pointer, and
// because ArmListsNoInstructionSets uses it without the fixture. It survives from test to test, so
// whoever reads it has to clear it first.
std::vector<LogLine> g_logged;

// The attribute makes the compiler check callers: the format is parameter 6 and its values start
// at parameter 7. Both numbers must move if the parameter list changes.
int64_t CaptureLog(uint64_t level, const char*, const char* tag, const char*, const char*,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));
// Formats into a fixed buffer, so a message longer than 4095 characters is cut off rather than
// overrunning it. Formatting is done before the lock is taken, which keeps the locked part to the
// push. The tag is turned into a std::string and so must not be null.
int64_t CaptureLog(uint64_t level, const char*, const char* tag, const char*, const char*,
                   const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(g_logLock);
  g_logged.push_back({level, tag, buffer});
  return 0;
}

std::string FixtureBase(const std::string& name) {
  return std::string(HARDWARE_FIXTURES) + "/" + name;
}

// Gives uid_t(-1) for an unknown account. chown reads that value as "leave the owner as it is", so
// the tests that hand a folder or file to another account assert against it first; otherwise the
// chown would succeed and change nothing.
uid_t UidOf(const char* name) {
  struct passwd* user = getpwnam(name);
  return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
}

// False means the text did not parse. The parser's error text is dropped, which is why several
// callers print the summary itself on failure.
bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &out, &errors);
}

// Every leaf of the summary is a string.
bool AllLeavesAreStrings(const Json::Value& value) {
  // Objects and arrays go through the same loop, since iterating a Json::Value yields the member
  // values of either. An empty container passes; a number, boolean or null anywhere below makes
  // the whole answer false.
  if (value.isObject() || value.isArray()) {
    for (const Json::Value& member : value)
      if (!AllLeavesAreStrings(member)) return false;
    return true;
  }
  return value.isString();
}

// Gives each test an empty log folder and an empty capture list. Creating files for other owners
// needs the right to chown, so these tests expect to run as root.
class HardwareSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velmora_test::ConsoleUserName().empty()) GTEST_SKIP() << "test account missing";
    std::string logs;
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::UserLogs, logs));
    folderA_ = logs + "/Velmora";
    folderB_ = folderA_ + "/ZVL";
    // Leftovers of an interrupted run would change the outcome: an old marker replaces the
    // summary, and an old folder may have another owner or mode.
    RemoveTree(folderA_);
    consoleUid_ = UidOf(velmora_test::ConsoleUserName().c_str());
    {
      // Cleared before the callback is installed, so that lines from an earlier test cannot
      // satisfy HasLine().
      std::lock_guard<std::mutex> guard(g_logLock);
      g_logged.clear();
    }
    quenta::SetModuleLogCallback(&CaptureLog, nullptr);
  }
  void TearDown() override {
    // The callback is set for the module, not for this fixture, so it has to be taken out before
    // the next test runs.
    quenta::SetModuleLogCallback(nullptr, nullptr);
    RemoveTree(folderA_);
  }

  // Folder B made the way an earlier run leaves it: the console user's, 0755.
  void MakeLogFolder() {
    // An ASSERT inside this helper ends the helper, not the test that called it. A and then B is
    // the required order, because mkdir does not create parents.
    ASSERT_EQ(mkdir(folderA_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folderB_.c_str(), 0755), 0);
    // The uid is passed as the group id too. The checks in this file look at the owner and the
    // mode bits, not at the group number.
    ASSERT_EQ(chown(folderA_.c_str(), consoleUid_, consoleUid_), 0);
    ASSERT_EQ(chown(folderB_.c_str(), consoleUid_, consoleUid_), 0);
  }

  std::string Marker() const { return folderB_ + "/HWCheckMarker.trace"; }
  std::string ConfigFile() const { return folderB_ + "/hardwareConfig.json"; }

  // Returns a filtered copy made under the lock, so callers can loop over it freely. Lines with
  // another tag are left out.
  std::vector<LogLine> Logged() {
    std::lock_guard<std::mutex> guard(g_logLock);
    std::vector<LogLine> lines;
    for (const LogLine& line : g_logged)
      if (line.tag == "HardwareUtils") lines.push_back(line);
    return lines;
  }
  // Compares the level and the complete text, so a changed word, space or level in the logged line
  // makes this false.
  bool HasLine(uint64_t level, const std::string& text) {
    for (const LogLine& line : Logged())
      if (line.level == level && line.text == text) return true;
    return false;
  }

  // Folder B lies inside folder A, so removing A clears both.
  std::string folderA_;
  std::string folderB_;
  uid_t consoleUid_ = 0;
};

TEST_F(HardwareSummaryTest, SummaryOfThisMachine) {
  // Starts with text that is not JSON, so the parse below fails if the call returns true without
  // replacing it.
  std::string summary = "before";
  bool partial = false;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, &partial));

  // One compact line ending in a line feed.
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary.back(), '\n');
  // The first line feed must also be the last character. In a 10-character summary it has to be at
  // index 9; one at index 4 would mean the JSON was spread over several lines.
  EXPECT_EQ(summary.find('\n'), summary.size() - 1);
  Json::Value root;
  ASSERT_TRUE(ParseJson(summary, root)) << summary;
  ASSERT_TRUE(root.isObject());
  EXPECT_TRUE(AllLeavesAreStrings(root)) << summary;

  const Json::Value& os = root["os"];
  EXPECT_EQ(os["type"].asString(), "mac");
  EXPECT_EQ(os["version"].asString(), "10.15.7");
  EXPECT_EQ(os["name"].asString(), "Mac OS 10.15.7");
  EXPECT_EQ(os["architecture"].asString(), "64");
#if defined(__x86_64__)
  EXPECT_EQ(os["osArch"].asString(), "OS_ARCH_X64");
#endif

  const Json::Value& volumes = root["volumes"];
  ASSERT_TRUE(volumes.isArray());
  ASSERT_GE(volumes.size(), 1u);
  int primaries = 0;
  for (const Json::Value& volume : volumes) {
    EXPECT_FALSE(volume["name"].asString().empty());
    // stod throws when the text does not start with a number, and the test framework reports that
    // as a failure. The bounds are only a plausibility check, as the real value depends on the
    // machine.
    double free = std::stod(volume["freeSpaceInGB"].asString());
    EXPECT_GE(free, 0.0);
    EXPECT_LT(free, 1e7);
    if (volume["isPrimary"].asString() == "true") ++primaries;
  }
  EXPECT_EQ(primaries, 1);

  long ram = std::stol(root["ramInGB"].asString());
  // The lower bound is the memory the system reports, rounded down to whole units of 2^30 bytes:
  // 4194304 pages of 4096 bytes are 2^34 bytes, and shifting by 30 gives 16. It is a minimum, not
  // an equality, so a larger figure is accepted.
  EXPECT_GE(ram, static_cast<long>((static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                    sysconf(_SC_PAGESIZE)) >> 30));
  EXPECT_LT(ram, 1 << 20);

  const Json::Value& processor = root["processor"];
  ASSERT_TRUE(processor.isObject());
  int cores = std::stoi(processor["numberOfCores"].asString());
  EXPECT_GE(cores, 1);
  // Compared with configured rather than online processors, so a processor that is switched off
  // does not break the test. Physical cores may be fewer than this number.
  EXPECT_LE(cores, sysconf(_SC_NPROCESSORS_CONF));
  // The frequency may be absent; its range is checked when the summary has it.
  if (processor.isMember("frequencyInGHz")) {
    double ghz = std::stod(processor["frequencyInGHz"].asString());
    EXPECT_GT(ghz, 0.0);
    EXPECT_LT(ghz, 20.0);
  }
#if defined(__x86_64__)
  ASSERT_TRUE(processor["instructionSet"].isArray());
  EXPECT_GE(processor["instructionSet"].size(), 3u);  // MMX, SSE, SSE2 at least
  // The order of the list is part of the contract: MMX comes first whatever else the processor
  // offers.
  EXPECT_EQ(processor["instructionSet"][0].asString(), "HW_MMX");
  // The CPUID vendor text is three registers of four bytes, hence always 12 characters.
  EXPECT_EQ(processor["vendorName"].asString().size(), 12u);
#endif
  EXPECT_EQ(root["dpiRatio"].asString(), "1.000000");
  EXPECT_FALSE(root.isMember("zvlVersion"));  // nothing installed under the test root
  // The call returned true and still set this flag, so a value that could not be gathered does not
  // count as failure. Callers who care have to look at the flag.
  EXPECT_TRUE(partial);

  // The copy on disk, and who owns it.
  EXPECT_EQ(ReadFile(ConfigFile()), summary);
  struct stat info;
  // lstat rather than stat: a symbolic link at this name would otherwise be reported as the file
  // it points to.
  ASSERT_EQ(lstat(ConfigFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask keeps the set-id and sticky bits along with the permissions, so a stray special bit
  // fails the comparison as well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, consoleUid_);
  // SetUp removed both folders, so these are the ones the call made, and each must end up with the
  // console user although another account ran it.
  for (const std::string& folder : {folderA_, folderB_}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, consoleUid_);
  }
  // No temporary file is left behind.
  std::vector<std::string> files;
  FileUtils::ListFiles(folderB_, files, false);
  EXPECT_EQ(files.size(), 1u);

  EXPECT_TRUE(HasLine(30, "Inside HardwareUtils::FetchHardwareSummary"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched current OS version"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched OS bitness"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched OS Architecture"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched free space on HD"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched system drive"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched machine RAM"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched CPU details"));
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched machine DPI"));
  // Without this directory there is no graphics information, and the keys must then be missing
  // rather than empty. Where it exists the result depends on the hardware, so nothing is asserted.
  if (access("/sys/class/drm", F_OK) != 0) {
    EXPECT_TRUE(HasLine(50, "In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed"));
    EXPECT_FALSE(root.isMember("displays"));
    EXPECT_FALSE(root.isMember("openGLVersion"));
  }
}

TEST_F(HardwareSummaryTest, CallerLoggerTakesTheLines) {
  velmora_test::CapturingTarget target("hardware-summary-test");
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
  quenta::Logger logger("hardware-summary-test");
  std::string summary;
  EXPECT_TRUE(HardwareUtils::FetchHardwareSummary(summary, &logger, nullptr));
  // The registry was given the address of a local object, so it is removed before any ASSERT below
  // can leave the function.
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target);
  const auto lines = target.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 30u);
  EXPECT_EQ(lines[0].text2, "HardwareUtils");
  EXPECT_EQ(lines[0].message, "Inside HardwareUtils::FetchHardwareSummary");
  // Only the instruction-set detection keeps to the module callback.
  for (const LogLine& line : Logged())
    EXPECT_NE(line.text.find("SIMD instructions"), std::string::npos) << line.text;
}

TEST_F(HardwareSummaryTest, DesktopAppVersionAndScreenScale) {
  std::string utilities;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities));
  const std::string contents = utilities + "/ZVL/Velmora.app/Contents";
  // Creates each parent in turn, starting at 1 to skip the leading slash. For "/a/b" the first
  // round finds the slash at 2 and makes "/a", the second finds none, makes "/a/b" and ends. The
  // result of mkdir is ignored because the upper folders usually exist already.
  for (size_t pos = 1; pos != std::string::npos;) {
    size_t next = contents.find('/', pos);
    mkdir(contents.substr(0, next).c_str(), 0755);
    pos = next == std::string::npos ? next : next + 1;
  }
  WriteFile(contents + "/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
            "<string>3.4.5</string></dict></plist>\n");
  // This setting outlives the call, and SummaryOfThisMachine expects a ratio of 1.000000, so it is
  // put back right after the summary is taken.
  platform::SetScreenScaleFactor(2.0);
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  platform::SetScreenScaleFactor(1.0);
  // The installed app must go as well, since SummaryOfThisMachine expects no zvlVersion.
  RemoveTree(utilities + "/ZVL");
  Json::Value root;
  ASSERT_TRUE(ParseJson(summary, root));
  EXPECT_EQ(root["zvlVersion"].asString(), "3.4.5");
  EXPECT_EQ(root["dpiRatio"].asString(), "2.000000");
  EXPECT_TRUE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched ZVL path"));
}

TEST_F(HardwareSummaryTest, SafeMarkerReplacesTheSummary) {
  // The marker is looked for in folder B, which SetUp has removed, so the folder has to exist
  // before a marker can be written.
  MakeLogFolder();
  velmora_test::CapturingTarget target("hardware-program-log");
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
  quenta::Logger program("hardware-program-log");
  quenta::SetProgramLogger(&program);

  // The expected text shows that the marker is returned as it is, without being parsed as JSON or
  // given a line feed. The UTF-16 case passes a length of 6 because the text contains zero bytes,
  // at which a plain C string would end; the mark is dropped and "hi" comes back as UTF-8.
  struct Case {
    const char* name;
    std::string bytes;
    bool rootOwned;
    std::string expected;
  } cases[] = {
      {"user's text that is not JSON", "not { json", false, "not { json"},
      {"root's file", "{\"os\":{}}", true, "{\"os\":{}}"},
      {"UTF-16 with a mark", std::string("\xFF\xFE" "h\0i\0", 6), false, "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Marker(), c.bytes);
    ASSERT_EQ(chmod(Marker().c_str(), 0644), 0);
    // Both accepted owners are covered: root and the console user. The mode stays 0644, so
    // ownership is what varies here.
    ASSERT_EQ(chown(Marker().c_str(), c.rootOwned ? 0 : consoleUid_, 0), 0);
    std::string summary = "old";
    bool partial = false;
    EXPECT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, &partial));
    EXPECT_EQ(summary, c.expected);
    // A summary taken from the marker counts as complete, even though no value was gathered.
    EXPECT_FALSE(partial);
    EXPECT_NE(access(ConfigFile().c_str(), F_OK), 0);  // nothing gathered, nothing written
  }
  quenta::SetProgramLogger(nullptr);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target);
  const auto lines = target.Lines();
  // One line for each of the three cases. They arrive through the program logger under their own
  // tag, not through the module callback that HasLine() reads.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, 30u);
    EXPECT_EQ(line.text2, "YRTB");
    EXPECT_EQ(line.message, "Loading local file HWCheckMarker.trace...");
  }
  EXPECT_FALSE(HasLine(20, "HardwareUtils::FetchHardwareSummary | fetched current OS version"));
}

TEST_F(HardwareSummaryTest, UnsafeMarkerIsIgnored) {
  MakeLogFolder();
  // A regular file owned by the console user, so the link itself is the sole reason for turning
  // the marker down.
  const std::string elsewhere = folderA_ + "/real-marker";
  WriteFile(elsewhere, "from a link");
  ASSERT_EQ(chown(elsewhere.c_str(), consoleUid_, consoleUid_), 0);
  const uid_t intruder = UidOf("velmora-intruder");

  // Every case differs from an acceptable marker in one respect. An ASSERT inside make() leaves
  // just the lambda, so the loop body goes on after a failed setup.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), Marker().c_str()), 0); }},
      {"world-writable",
       [&] {
         WriteFile(Marker(), "open to all");
         ASSERT_EQ(chown(Marker().c_str(), consoleUid_, consoleUid_), 0);
         // The mode is set explicitly because the one given at creation is reduced by the umask,
         // which would normally strip the very write bits this case needs.
         ASSERT_EQ(chmod(Marker().c_str(), 0666), 0);
       }},
      {"group-writable",
       [&] {
         WriteFile(Marker(), "open to the group");
         ASSERT_EQ(chown(Marker().c_str(), consoleUid_, consoleUid_), 0);
         ASSERT_EQ(chmod(Marker().c_str(), 0664), 0);
       }},
      {"a foreign owner",
       [&] {
         ASSERT_NE(intruder, static_cast<uid_t>(-1));
         WriteFile(Marker(), "someone else's");
         ASSERT_EQ(chown(Marker().c_str(), intruder, intruder), 0);
         ASSERT_EQ(chmod(Marker().c_str(), 0644), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(mkdir(Marker().c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a link, a file or a folder here, so the removal must cope
    // with all three.
    RemoveTree(Marker());
    // With the old copy gone, the comparison further down proves that this round wrote the file.
    unlink(ConfigFile().c_str());
    c.make();
    {
      // Otherwise the warning from the previous case would be found again and hide a missing one.
      std::lock_guard<std::mutex> guard(g_logLock);
      g_logged.clear();
    }
    std::string summary;
    ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
    Json::Value root;
    ASSERT_TRUE(ParseJson(summary, root)) << summary;
    EXPECT_EQ(root["os"]["type"].asString(), "mac");
    EXPECT_EQ(ReadFile(ConfigFile()), summary);
    bool warned = false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason after the prefix differs from case to case and is not compared.
    for (const LogLine& line : Logged())
      if (line.level == 40 &&
          line.text.rfind("HardwareUtils::FetchHardwareSummary | Ignoring HWCheckMarker.trace: ",
                          0) == 0)
        warned = true;
    EXPECT_TRUE(warned);
  }
  RemoveTree(Marker());
}

TEST_F(HardwareSummaryTest, LogFolderIsCheckedBeforeWriting) {
  // Left open to everyone by an earlier version: its owner closes it and writes.
  MakeLogFolder();
  // The parts of this test build on each other: the file written here is the one whose mode is
  // loosened next, and then the one replaced by a link.
  ASSERT_EQ(chmod(folderB_.c_str(), 0777), 0);
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  struct stat info;
  ASSERT_EQ(lstat(folderB_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(ConfigFile()), summary);

  // An earlier file that others could write is replaced by a 0644 one.
  ASSERT_EQ(chmod(ConfigFile().c_str(), 0666), 0);
  // Keeping the old file and rewriting its contents would leave it at 0666; the check below
  // demands the mode of a new file.
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  ASSERT_EQ(lstat(ConfigFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // A link at the file's name is replaced, its target left alone.
  const std::string target = folderA_ + "/target";
  WriteFile(target, "keep");
  unlink(ConfigFile().c_str());
  ASSERT_EQ(symlink(target.c_str(), ConfigFile().c_str()), 0);
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  // Writing through the link would have put the JSON into this file.
  EXPECT_EQ(ReadFile(target), "keep");
  ASSERT_EQ(lstat(ConfigFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  // Someone else's folder: the summary is returned, nothing is written into it.
  const uid_t intruder = UidOf("velmora-intruder");
  ASSERT_NE(intruder, static_cast<uid_t>(-1));
  unlink(ConfigFile().c_str());
  ASSERT_EQ(chown(folderB_.c_str(), intruder, intruder), 0);
  // Emptied so that the check below sees text from this call and not from the one before.
  summary.clear();
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  EXPECT_FALSE(summary.empty());
  EXPECT_NE(access(ConfigFile().c_str(), F_OK), 0);
  EXPECT_TRUE(HasLine(50, "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed"));

  // A link in place of the folder is not followed.
  RemoveTree(folderB_);
  const std::string other = folderA_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // The target has the right owner and mode, so being reached through a link is all that can keep
  // the file from being written there.
  ASSERT_EQ(chown(other.c_str(), consoleUid_, consoleUid_), 0);
  ASSERT_EQ(symlink(other.c_str(), folderB_.c_str()), 0);
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  EXPECT_NE(access((other + "/hardwareConfig.json").c_str(), F_OK), 0);
}

TEST_F(HardwareSummaryTest, FolderThatCannotBeMadeLeavesTheSummaryWhole) {
  // A regular file at A makes it impossible for anyone, root included, to create B beneath it.
  WriteFile(folderA_, "a file where the folder belongs");
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr, nullptr));
  Json::Value root;
  EXPECT_TRUE(ParseJson(summary, root));
  // The message names the inner folder that was wanted, not the file that stands in the way.
  EXPECT_TRUE(HasLine(50, "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path " +
                              folderB_));
  unlink(folderA_.c_str());
}

TEST(HardwareHelpersTest, VideoMemoryTable) {
  // Number and unit must be separated by exactly one space. MB text is passed on unread, so even
  // "lots" is kept, and "7 TB" likewise yields 7. GB is multiplied by 1000, not 1024: 1.25 gives
  // 1250. KB is divided by 1000 and keeps six decimals: 512 gives 0.512000. For GB and KB, signs,
  // hex, infinity and a second dot are refused.
  struct Case {
    const char* text;
    bool ok;
    const char* megabytes;
  } cases[] = {
      {"1536 MB", true, "1536"},  {"512 MB", true, "512"},     {"2 GB", true, "2000"},
      {"1.5 GB", true, "1500"},   {"1.25 GB", true, "1250"},   {"0.1 GB", true, "100"},
      {"512 KB", true, "0.512000"}, {"7 TB", true, "7"},       {"lots MB", true, "lots"},
      {"", false, ""},            {"1536", false, ""},         {"1536  MB", false, ""},
      {"1 5 GB", false, ""},      {"many GB", false, ""},      {"-1 GB", false, ""},
      {"1.2.3 GB", false, ""},    {"0x10 GB", false, ""},      {"inf KB", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A refused text must leave the caller's string alone, which this value makes visible.
    std::string out = "untouched";
    EXPECT_EQ(HardwareUtils::ConvertVRAMToMB(c.text, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.megabytes : "untouched");
  }
}

TEST(HardwareHelpersTest, ResolutionTable) {
  // The separator is an x with a space on both sides, and text after the height is allowed when it
  // is a refresh rate but not when it is a third number. Half a match does not count: "1920 x "
  // leaves the width at 0 too.
  struct Case {
    const char* text;
    const char* width;
    const char* height;
  } cases[] = {
      {"2560 x 1600", "2560", "1600"},
      {"1920 x 1080 @ 60.00Hz", "1920", "1080"},
      {"1920x1080", "0", "0"},
      {"x 1080", "0", "0"},
      {" x 1080", "0", "0"},
      {"1920 x ", "0", "0"},
      {"1 x 2 x 3", "0", "0"},
      {"", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string width = "0", height = "0";
    HardwareUtils::ParseResolution(c.text, width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(HardwareHelpersTest, DisplayEntriesFromFixtureDevices) {
  std::vector<platform::GpuDevice> devices;
  ASSERT_TRUE(platform::ReadGpuDevices(&devices, FixtureBase("amd-desktop")));
  std::vector<std::map<std::string, std::string>> entries;
  HardwareUtils::BuildDisplayEntries(devices, entries);
  using Entry = std::map<std::string, std::string>;
  // Entries are per display, not per device: the first card has two displays and its name and
  // memory are repeated, the second has none and adds one, making three. Whole maps are compared,
  // so an unexpected key fails as well as a wrong value.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (Entry{{"gpuModelName", "AMD [1002:731f]"}, {"vRAMInMB", "8192"},
                               {"widthInPixels", "3840"}, {"heightInPixels", "2160"},
                               {"isPrimary", "true"}}));
  EXPECT_EQ(entries[1], (Entry{{"gpuModelName", "AMD [1002:731f]"}, {"vRAMInMB", "8192"},
                               {"widthInPixels", "1920"}, {"heightInPixels", "1080"},
                               {"isPrimary", "false"}}));
  // A device without displays still gives one entry with the defaults.
  EXPECT_EQ(entries[2], (Entry{{"gpuModelName", "NVIDIA [10de:1c03]"}, {"widthInPixels", "0"},
                               {"heightInPixels", "0"}, {"isPrimary", "false"}}));

  // A device without a model name gets no gpuModelName key, its memory goes through the GB
  // conversion, and a resolution that cannot be read leaves both sizes at 0.
  platform::GpuDevice bare;
  bare.vram = "2 GB";
  platform::DisplayInfo odd;
  odd.resolution = "wide";
  bare.displays.push_back(odd);
  entries.clear();
  HardwareUtils::BuildDisplayEntries({bare}, entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Entry{{"vRAMInMB", "2000"}, {"widthInPixels", "0"},
                               {"heightInPixels", "0"}, {"isPrimary", "false"}}));
}

TEST(HardwareHelpersTest, NumbersAsTheSummaryWritesThem) {
  // Memory is counted in units of 2^30 bytes and rounded down: 17179869184 is exactly 16 of them,
  // and one byte less gives 15.
  EXPECT_EQ(HardwareUtils::RAMInGBFromBytes(17179869184ull), "16");
  EXPECT_EQ(HardwareUtils::RAMInGBFromBytes(17179869183ull), "15");
  EXPECT_EQ(HardwareUtils::RAMInGBFromBytes(0), "0");
  // Disk space uses units of 10^9 bytes and is rounded to two decimals: 123456789012 bytes are
  // 123.456..., written as 123.46.
  EXPECT_EQ(HardwareUtils::FreeSpaceInGB(1000000000ull), "1.00");
  EXPECT_EQ(HardwareUtils::FreeSpaceInGB(123456789012ull), "123.46");
  EXPECT_EQ(HardwareUtils::FreeSpaceInGB(0), "0.00");
  EXPECT_EQ(quenta::OSArchitectureMap.at(0), "OS_ARCH_X86");
  EXPECT_EQ(quenta::OSArchitectureMap.at(1), "OS_ARCH_X64");
  EXPECT_EQ(quenta::OSArchitectureMap.at(2), "OS_ARCH_ARM64");
  // An unknown architecture number has no fallback entry, so callers using at() must expect the
  // exception.
  EXPECT_THROW(quenta::OSArchitectureMap.at(3), std::out_of_range);
}

TEST(HardwareHelpersTest, OnlyOnePrimaryVolume) {
  const std::string volumes = velmora_test::TempRoot() + "/Volumes";
  mkdir(volumes.c_str(), 0755);
  mkdir((volumes + "/Macintosh HD").c_str(), 0755);
  // One name is the beginning of the other, so a prefix or substring comparison would select the
  // wrong volume or both.
  mkdir((volumes + "/Macintosh HD 2").c_str(), 0755);
  const std::vector<std::string> names = {"Macintosh HD", "Macintosh HD 2"};
  EXPECT_EQ(HardwareUtils::PrimaryVolumeName(names, "Macintosh HD 2"), "Macintosh HD 2");
  EXPECT_EQ(HardwareUtils::PrimaryVolumeName(names, "Macintosh HD"), "Macintosh HD");
  // A drive that is not in the list gives an empty name, not the first volume.
  EXPECT_EQ(HardwareUtils::PrimaryVolumeName(names, "Main"), "");

  // In the summary: the system drive joins the list under its name and is the only primary.
  std::map<std::string, std::string> freeSpace;
  ASSERT_TRUE(quenta::GetFreeSpaceOnHD(freeSpace));
  std::string drive;
  ASSERT_TRUE(quenta::GetSystemDrive(drive));
  EXPECT_EQ(freeSpace.count("Macintosh HD"), 1u);
  EXPECT_EQ(freeSpace.count("Macintosh HD 2"), 1u);
  // The system drive's name must be a key as well, whether or not it is one of the folders made
  // above.
  EXPECT_EQ(freeSpace.count(drive), 1u);
  // rmdir refuses a folder that is not empty, so the two children have to go before their parent.
  rmdir((volumes + "/Macintosh HD").c_str());
  rmdir((volumes + "/Macintosh HD 2").c_str());
  rmdir(volumes.c_str());  // only when nothing else is left in it
}

// A CPUID source from a table of leaves.
struct FakeCpu {
  // Keyed by leaf and sub-leaf together, so that 7.0 and 7.1 can answer differently.
  std::map<std::pair<uint32_t, uint32_t>, platform::CpuidRegisters> leaves;
  HardwareUtils::CpuidReader Reader() const {
    // The reader keeps a pointer to this object instead of a copy of the table: the object must
    // outlive it, and later changes to leaves show through.
    return [this](uint32_t leaf, uint32_t sub, platform::CpuidRegisters* out) {
      auto it = leaves.find({leaf, sub});
      // A leaf that is not in the table counts as unreadable, and the caller's registers stay as
      // they were.
      if (it == leaves.end()) return false;
      *out = it->second;
      return true;
    };
  }
};

// Takes the registers in the order EAX, EBX, ECX, EDX. The vendor text is read in the order EBX,
// EDX, ECX, so its parts look swapped when passed here.
platform::CpuidRegisters Regs(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  platform::CpuidRegisters regs;
  regs.eax = eax;
  regs.ebx = ebx;
  regs.ecx = ecx;
  regs.edx = edx;
  return regs;
}

TEST(HardwareHelpersTest, InstructionSetsFromCpuid) {
  // "GenuineIntel": EBX "Genu", EDX "ineI", ECX "ntel".
  const platform::CpuidRegisters intel = Regs(0, 0x756e6547, 0x6c65746e, 0x49656e69);
  FakeCpu cpu;
  cpu.leaves[{0, 0}] = intel;
  cpu.leaves[{0, 0}].eax = 5;  // below 7: leaf 7 is not read even though it answers
  // ECX bits 0 and 28 are SSE3 and AVX, EDX bits 23 and 26 are MMX and SSE2. The SSE bit, 25, is
  // left clear, so HW_SSE must be missing although SSE2 is present.
  cpu.leaves[{1, 0}] = Regs(0, 0, (1u << 0) | (1u << 28), (1u << 23) | (1u << 26));
  cpu.leaves[{7, 0}] = Regs(0, 1u << 5, 0, 0);
  // EAX holds the highest extended leaf, which here just reaches the one set on the next line.
  cpu.leaves[{0x80000000u, 0}] = Regs(0x80000001u, 0, 0, 0);
  // ECX bit 5 gives HW_ABM and EDX bit 29 gives HW_x64. In the expected list x64 comes first, so
  // the order is a fixed one and not that of the registers.
  cpu.leaves[{0x80000001u, 0}] = Regs(0, 0, 1u << 5, 1u << 29);
  std::vector<std::string> names;
  std::string vendor;
  ASSERT_TRUE(HardwareUtils::DetectInstructionSets(cpu.Reader(), names, vendor));
  // Each register is read lowest byte first: 0x756e6547 holds 47 65 6e 75, which is "Genu".
  EXPECT_EQ(vendor, "GenuineIntel");
  EXPECT_EQ(names, (std::vector<std::string>{"HW_MMX", "HW_SSE2", "HW_SSE3", "HW_AVX", "HW_x64",
                                             "HW_ABM"}));

  // Leaf 7 and its sub-leaf 1: BF16 comes from 7.1 EAX bit 5 only.
  cpu.leaves[{0, 0}].eax = 7;
  // EBX bits 5 and 16 are AVX2 and AVX512_F, ECX bit 1 is VBMI and EDX bit 2 is 4VNNIW, so one
  // leaf exercises three registers.
  cpu.leaves[{7, 0}] = Regs(0, (1u << 5) | (1u << 16), 1u << 1, 1u << 2);
  cpu.leaves[{7, 1}] = Regs(1u << 5, 0, 0, 0);
  // The names of the first round are still in the vector; the exact comparison shows that they are
  // replaced, not added to.
  ASSERT_TRUE(HardwareUtils::DetectInstructionSets(cpu.Reader(), names, vendor));
  EXPECT_EQ(names, (std::vector<std::string>{"HW_MMX", "HW_SSE2", "HW_SSE3", "HW_AVX", "HW_AVX2",
                                             "HW_AVX512_F", "HW_AVX512_VBMI", "HW_AVX512_4VNNIW",
                                             "HW_AVX512_BF16", "HW_x64", "HW_ABM"}));

  // Neither leaf 1 nor 0x80000001 can be read.
  FakeCpu bare;
  bare.leaves[{0, 0}] = intel;
  // Leaf 0 still answers, so the vendor is filled in although the call fails. Callers cannot take
  // false to mean that both outputs are empty.
  EXPECT_FALSE(HardwareUtils::DetectInstructionSets(bare.Reader(), names, vendor));
  EXPECT_EQ(vendor, "GenuineIntel");
  EXPECT_TRUE(names.empty());
  FakeCpu none;
  EXPECT_FALSE(HardwareUtils::DetectInstructionSets(none.Reader(), names, vendor));
  // The vendor left by the previous call must be cleared when leaf 0 cannot be read.
  EXPECT_TRUE(vendor.empty());
}

TEST(HardwareHelpersTest, ArmListsNoInstructionSets) {
  {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logged.clear();
  }
  quenta::SetModuleLogCallback(&CaptureLog, nullptr);
  // Old contents in both outputs show that the Arm path empties them instead of returning early.
  std::vector<std::string> names = {"stale"};
  std::string vendor = "stale";
  // 2 is the number OSArchitectureMap gives for OS_ARCH_ARM64. Having nothing to list there counts
  // as success.
  EXPECT_TRUE(HardwareUtils::GetSIMDInstructionSets(2, names, vendor));
#if defined(__x86_64__)
  // Architecture 1 is x64 and reads the real processor, so this part is built for that platform
  // alone.
  std::vector<std::string> native;
  std::string nativeVendor;
  EXPECT_TRUE(HardwareUtils::GetSIMDInstructionSets(1, native, nativeVendor));
  EXPECT_FALSE(native.empty());
#endif
  quenta::SetModuleLogCallback(nullptr, nullptr);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(vendor.empty());
  // Taken after the calls above, because CaptureLog locks the same mutex and would wait forever if
  // it were held here.
  std::lock_guard<std::mutex> guard(g_logLock);
  ASSERT_GE(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].level, 30u);
  EXPECT_EQ(g_logged[0].tag, "HardwareUtils");
  // The space at the start belongs to the logged text.
  EXPECT_EQ(g_logged[0].text, " Fetching SIMD instructions for Arm Architecture is not supported");
#if defined(__x86_64__)
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[1].text, "Detecting CPU SIMD instructions for Non Arm Architecture");
#endif
}

}  // namespace
