/*
 * Tests the path of a log line from a Logger, LibLog or the program callback through the registry
 * to the targets filed under the logger's name. An in-memory target stands at the end of that path
 * and keeps what arrives, so the tests can compare levels, columns and message text. The fixture
 * registers one such target per test under a name of its own. The module callback and the program
 * logger are process-wide, so they are reset after each test. The last tests run several threads
 * to check that columns stay with their caller and that targets can come and go during logging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCallback.h"
#include "LogCapture.h"
#include "LogLevel.h"
#include "LogTargetBase.h"
#include "Logger.h"

namespace {

// Owns copies of the texts, since the pointers handed to Log need not outlive the call. The
// members follow the order of Log's parameters, which the braced push_back in MemoryTarget relies
// on.
struct Line {
  int level;
  std::string c1, c2, c3, c4, t1, t2, message;
};

// Records every line it accepts; counts opens and closes.
class MemoryTarget : public quenta::LogTargetBase {
 public:
  // The name decides which loggers reach the target, so it must be set before registration.
  // Passing false for openSucceeds simulates a target whose Open fails.
  explicit MemoryTarget(const char* name, bool openSucceeds = true) : openSucceeds_(openSucceeds) {
    SetName(name);
  }
  bool OpenFile(std::ofstream&) override { return true; }
  // Counts attempts, including failed ones.
  bool Open() override {
    ++opens;
    opened_ = openSucceeds_;
    return openSucceeds_;
  }
  bool Close() override {
    ++closes;
    opened_ = false;
    return true;
  }
  // The format is argument 9 because the implicit object counts as argument 1. The 0 says the
  // values come as a va_list, so just the format string is checked.
  bool Log(int level, const char* c1, const char* c2, const char* c3, const char* c4,
           const char* t1, const char* t2, const char* format, va_list args, int64_t,
           bool) override __attribute__((format(printf, 9, 0))) {
    // A filtered line is reported as success, not as a failure. The threshold is inclusive: at 40,
    // a line of level 30 is dropped and one of 40 is kept.
    if (level < level_) return true;
    char buffer[4096];
    // Messages longer than 4095 characters are cut to fit, with the terminator always written.
    vsnprintf(buffer, sizeof buffer, format, args);
    // Counted before the keepLines check and outside the mutex, so the total is right even when no
    // lines are stored; that is why it is atomic.
    ++count;
    if (!keepLines) return true;
    std::lock_guard<std::mutex> guard(mutex);
    // Building a std::string from a null pointer is undefined, so the column texts must arrive
    // here non-null. Callers may pass null to Logger, and the tests expect an empty column then.
    lines.push_back({level, c1, c2, c3, c4, t1, t2, buffer});
    return true;
  }
  bool WriteHeader(int, const char*, const char*, const char*, const char*,
                   const quenta::LogHeader*, bool) override {
    return true;
  }
  // Returns a copy taken under the mutex, so a test can walk the result while other threads still
  // log.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }

  int opens = 0;
  int closes = 0;
  // A plain bool that Log reads without the mutex, so set it before any other thread can reach the
  // target.
  bool keepLines = true;
  std::atomic<long> count{0};
  std::mutex mutex;
  std::vector<Line> lines;

 private:
  bool openSucceeds_;
};

// One module callback line as "level|module|tag|text 1|text 2|message".
std::string Columns(const velmora_test::LogLine& line) {
  return std::to_string(line.level) + "|" + line.module + "|" + line.tag + "|" + line.text1 + "|" +
         line.text2 + "|" + line.message;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = quenta::GetLoggerRegistry();
    // The running test's name goes into the logger name, for example
    // "test_logger_ThresholdFiltersLines", so tests do not receive each other's lines.
    name = std::string("test_logger_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    target = new MemoryTarget(name.c_str());
    target->SetLogLevel(quenta::LOG_TRACE);
    // Registration opens the target and takes its reference count to 1; several tests build on
    // that starting state.
    ASSERT_TRUE(quenta::AddLogTarget(registry, target));
  }
  void TearDown() override {
    // Must come before the delete, because the registry works with the pointer it was given. The
    // two resets below drop pointers to loggers that lived in the test body.
    quenta::RemoveLogTarget(registry, target);
    delete target;
    quenta::SetModuleLogCallback(nullptr, nullptr);
    quenta::SetProgramLogger(nullptr);
  }

  quenta::LoggerRegistry* registry = nullptr;
  std::string name;
  MemoryTarget* target = nullptr;
};

TEST(LogLevelTest, PrintedNames) {
  const std::pair<int, const char*> table[] = {{10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"},
                                               {40, "WARN"},  {50, "ERROR"}, {60, "FATAL"},
                                               {70, "NONE"},  {35, "ALL"},   {0, "ALL"}};
  // A number that is not one of the seven exact levels prints as "ALL", even one between two
  // levels, such as 35.
  for (const auto& [level, text] : table) EXPECT_STREQ(quenta::LogLevelName(level), text) << level;
}

TEST_F(LoggerTest, ContextColumnsAndNullTexts) {
  quenta::Logger logger(name.c_str(), "c1", nullptr, "mod", "Cls");
  logger.Warn(nullptr, "value %d", 7);
  // Three calls, two lines: a null text makes the tagged call write nothing, whereas the untagged
  // Warn above writes its line with an empty column.
  logger.WarnTagged("Tag", nullptr, "dropped %d", 1);
  // Level 55 matches no named level and must reach the target unchanged.
  logger.Log(55, nullptr, "t2", "%s", "plain");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 40);
  EXPECT_EQ(lines[0].c1, "c1");
  EXPECT_EQ(lines[0].c2, "");
  EXPECT_EQ(lines[0].c3, "mod");
  EXPECT_EQ(lines[0].c4, "Cls");
  EXPECT_EQ(lines[0].t1, "");
  EXPECT_EQ(lines[0].message, "value 7");
  EXPECT_EQ(lines[1].level, 55);
  EXPECT_EQ(lines[1].t2, "t2");
}

TEST_F(LoggerTest, TaggedCallShowsTagForOneLineOnly) {
  quenta::Logger logger(name.c_str(), "", "", "mod", "Own");
  logger.InfoTagged("Other", "first");
  logger.Info("second");
  // A null tag suppresses the line altogether, so four calls give three lines. The second line
  // shows that the tag "Other" did not stick to the logger.
  logger.InfoTagged(nullptr, "no tag, no line");
  logger.ErrorTagged("E", "why", "third");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].c4, "Other");
  EXPECT_EQ(lines[1].c4, "Own");
  EXPECT_EQ(lines[2].c4, "E");
  EXPECT_EQ(lines[2].t1, "why");
  EXPECT_EQ(lines[2].level, 50);
}

TEST_F(LoggerTest, LevelsOfTheShortcutOperations) {
  quenta::Logger logger(name.c_str());
  logger.Trace("a");
  logger.Debug("b");
  logger.Info("c");
  logger.Error("", "d");
  logger.Fatal("", "e");
  logger.DebugTagged("T", "f");
  logger.TraceTagged("T", "g");
  logger.FatalTagged("T", "x", "h");
  logger.Log(20, "", "", nullptr);  // a null format writes nothing
  // Compared in call order. Nine calls give eight levels because the one with the null format
  // leaves no line.
  std::vector<int> levels;
  for (const auto& line : target->Lines()) levels.push_back(line.level);
  EXPECT_EQ(levels, (std::vector<int>{10, 20, 30, 50, 60, 20, 10, 60}));
}

TEST_F(LoggerTest, SetModuleAndClassTagIgnoreNull) {
  quenta::Logger logger(name.c_str(), "", "", "m1", "k1");
  logger.SetModule(nullptr);
  logger.SetClassTag("k2");
  logger.Info("x");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].c3, "m1");
  EXPECT_EQ(lines[0].c4, "k2");
}

TEST_F(LoggerTest, UnknownLoggerNameWritesNothing) {
  quenta::Logger logger("no_such_logger_name");
  logger.Info("lost");
  EXPECT_TRUE(target->Lines().empty());
}

// The fixture has already added the target once, so this second call brings opens to 2 while the
// reference count stays at 1. A logged line therefore arrives once, not twice.
TEST_F(LoggerTest, AddingTwiceOpensTwiceRegistersOnce) {
  EXPECT_TRUE(quenta::AddLogTarget(registry, target));
  EXPECT_EQ(target->opens, 2);
  EXPECT_EQ(target->GetRefCount(), 1);
  quenta::Logger logger(name.c_str());
  logger.Info("once");
  EXPECT_EQ(target->Lines().size(), 1u);
}

TEST_F(LoggerTest, RemoveClosesAtZeroAndReportsMissingTargets) {
  MemoryTarget stranger(name.c_str());
  // Three outcomes are told apart here: a name with an entry that lacks the target gives false, a
  // name without any entry gives true, and a null target gives false.
  EXPECT_FALSE(quenta::RemoveLogTarget(registry, &stranger));  // entry exists, target not in it
  MemoryTarget unnamed("no_entry_for_this_name");
  EXPECT_TRUE(quenta::RemoveLogTarget(registry, &unnamed));
  EXPECT_FALSE(quenta::RemoveLogTarget(registry, nullptr));
  EXPECT_FALSE(quenta::AddLogTarget(registry, nullptr));

  EXPECT_TRUE(quenta::RemoveLogTarget(registry, target));
  EXPECT_EQ(target->closes, 1);
  EXPECT_EQ(target->GetRefCount(), 0);
  quenta::Logger logger(name.c_str());
  logger.Info("after removal");
  EXPECT_TRUE(target->Lines().empty());
  // Puts the fixture's starting state back, so that TearDown removes a registered target.
  ASSERT_TRUE(quenta::AddLogTarget(registry, target));  // for TearDown
}

TEST_F(LoggerTest, TargetThatCannotOpenIsNotRegistered) {
  // Lives on the stack, so it must not stay in the registry. The fixture's target under the same
  // name still gets its line, which shows that the failed addition left the entry usable.
  MemoryTarget broken(name.c_str(), false);
  EXPECT_FALSE(quenta::AddLogTarget(registry, &broken));
  EXPECT_EQ(broken.GetRefCount(), 0);
  quenta::Logger logger(name.c_str());
  logger.Info("x");
  EXPECT_TRUE(broken.lines.empty());
  EXPECT_EQ(target->Lines().size(), 1u);
}

TEST_F(LoggerTest, ThresholdFiltersLines) {
  target->SetLogLevel(quenta::LOG_WARN);
  quenta::Logger logger(name.c_str());
  logger.Info("below");
  logger.Warn("", "at");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "at");
}

TEST_F(LoggerTest, LibraryRoutePrefersCallerLoggerThenCallbackThenFallback) {
  quenta::Logger logger(name.c_str(), "", "", "m", "c");
  // With a caller's logger the tag lands in the second text column and the logger's own class tag
  // stays. On the callback route below, the same argument arrives as the tag and the module is
  // "QuentaUtils".
  quenta::LibLog(&logger, 30, "QuentaEvents", "via %s", "logger");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].t1, "");
  EXPECT_EQ(lines[0].t2, "QuentaEvents");

  {
    // The block bounds the capture's lifetime, so it is gone before the fallback route is set up.
    velmora_test::LogCapture capture(&logger);
    quenta::LibLog(nullptr, 50, "StringUtils", "%s %d", "value", 3);
    // A percent sign in outside text stays text.
    quenta::LibLog(nullptr, 40, "StringUtils", "%s", "100%s");
    const auto captured = capture.lines();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(Columns(captured[0]), "50|QuentaUtils|StringUtils|||value 3");
    EXPECT_EQ(Columns(captured[1]), "40|QuentaUtils|StringUtils|||100%s");
  }

  // No callback but a fallback logger: the line goes to the target again, with its tag in the
  // second text column as on the first route.
  quenta::SetModuleLogCallback(nullptr, &logger);
  quenta::LibLog(nullptr, 40, "Fallback", "fallback %d", 1);
  lines = target->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].t2, "Fallback");
  EXPECT_EQ(lines[1].message, "fallback 1");

  quenta::SetModuleLogCallback(nullptr, nullptr);
  quenta::LibLog(nullptr, 40, "Nowhere", "x");
  // With neither callback nor fallback the line is dropped, so the count stays at 2.
  EXPECT_EQ(target->Lines().size(), 2u);
}

// Whoever logs an address, in whichever column and by whichever route, every target gets it
// redacted: no caller has to remember to.
TEST_F(LoggerTest, AddressesReachTheTargetsRedacted) {
  quenta::Logger logger(name.c_str());
  logger.Info("head call to %s then %s", "http://127.0.0.1:8/f.bin?h=1&token=T1;password=T2",
              "https://u:T3@h/x");
  // Puts a marked value in both text columns and in the message, behind a query, a relative path
  // and a fragment, because each column has to be redacted by itself.
  logger.Log(40, "https://h/p?code=T4", "/next?access_token=T5", "redirected to %s",
             "/moved#client_secret=T6");
  quenta::LibLog(&logger, 30, "Tag", "%s", "device_token=T7");
  quenta::SetProgramLogger(&logger);
  quenta::ProgramLogCallback(30, "Module", "Tag", "", "", "to %s", "https://h/?token=T8");
  const auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // A masked value ends at the next separator, here ";" or a space, and the text around it
  // survives. The parameter h=1 and the user name before the colon stay readable.
  EXPECT_EQ(lines[0].message, "head call to http://127.0.0.1:8/f.bin?h=1&token=****;password=**** "
                              "then https://u:****@h/x");
  EXPECT_EQ(lines[1].t1, "https://h/p?code=****");
  EXPECT_EQ(lines[1].t2, "/next?access_token=****");
  EXPECT_EQ(lines[1].message, "redirected to /moved#client_secret=****");
  EXPECT_EQ(lines[2].message, "device_token=****");
  EXPECT_EQ(lines[3].message, "to https://h/?token=****");
}

TEST_F(LoggerTest, ProgramCallbackWithoutLoggerWritesNothing) {
  // Returns 0 just as it does when a line is written, so the result does not tell a caller whether
  // anything was logged.
  EXPECT_EQ(quenta::ProgramLogCallback(30, "YRTB", "Cls", "", "", "x"), 0);
  EXPECT_TRUE(target->Lines().empty());
}

TEST_F(LoggerTest, ProgramCallbackFillsColumns) {
  quenta::Logger logger(name.c_str(), "", "Setup", "Setup", "ApplicationContext");
  quenta::SetProgramLogger(&logger);
  EXPECT_EQ(quenta::ProgramLogCallback(30, "YRTB", "WorkflowManager", "ignored", "InitError",
                                       "code %d", 81),
            0);
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The second column still comes from the logger, while module and tag replace its third and
  // fourth for this line. The module is repeated in the last text column, and "InitError" fills
  // the first.
  EXPECT_EQ(lines[0].c2, "Setup");
  EXPECT_EQ(lines[0].c3, "YRTB");
  EXPECT_EQ(lines[0].c4, "WorkflowManager");
  EXPECT_EQ(lines[0].t1, "InitError");
  EXPECT_EQ(lines[0].t2, "YRTB");
  EXPECT_EQ(lines[0].message, "code 81");
}

// The program logger is also used straight, by connectors given it: their lines keep the
// logger's own columns, not those of the last line the callback logged for another caller.
TEST_F(LoggerTest, ProgramCallbackLeavesTheLoggersOwnColumns) {
  quenta::Logger logger(name.c_str(), "", "Setup", "Setup", "ApplicationContext");
  quenta::SetProgramLogger(&logger);
  quenta::ProgramLogCallback(50, "YRTB", "JS", "", "", "%s", "a page error");
  logger.Error("", "%s", "a connector's line");
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].c3 + "/" + lines[0].c4, "YRTB/JS");
  EXPECT_EQ(lines[1].c3 + "/" + lines[1].c4, "Setup/ApplicationContext");
}

// Every line must carry its own caller's module and class tag, whatever the interleaving.
TEST_F(LoggerTest, ProgramCallbackNeverMixesCallersColumns) {
  quenta::Logger logger(name.c_str(), "", "Setup", "Setup", "ApplicationContext");
  quenta::SetProgramLogger(&logger);
  // 8 threads of 300 lines make 2400, so a lost line shows in the count.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each message repeats its caller's module and tag, such as "M3/T3". A line can thus be
      // checked against its own columns, whatever order the threads ran in.
      std::string module = "M" + std::to_string(t), tag = "T" + std::to_string(t);
      for (int i = 0; i < kLines; ++i)
        quenta::ProgramLogCallback(30, module.c_str(), tag.c_str(), "", "", "%s/%s",
                                   module.c_str(), tag.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = target->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) EXPECT_EQ(line.c3 + "/" + line.c4, line.message);
}

// Registrations from one thread while others dispatch must neither crash nor lose the
// steady target's lines.
TEST_F(LoggerTest, RegistrationWhileDispatching) {
  // The writers loop without a limit, so storing their lines would grow memory for the whole run;
  // the counter is enough. It is set before the threads start, which makes the unlocked read in
  // Log sound.
  target->keepLines = false;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      quenta::Logger logger(name.c_str());
      while (!stop.load()) {
        logger.Info("line");
        std::this_thread::yield();
      }
    });
  }
  // Registrations start only once the writers are dispatching.
  while (target->count.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) {
    auto* extra = new MemoryTarget(name.c_str());
    extra->keepLines = false;
    ASSERT_TRUE(quenta::AddLogTarget(registry, extra));
    ASSERT_TRUE(quenta::RemoveLogTarget(registry, extra));
    // Deleting straight after removal requires that no dispatch still uses the target once
    // RemoveLogTarget has returned. The 100 rounds against four busy writers put that rule under
    // load.
    delete extra;
  }
  // Must precede the joins, since the writers run until they see it.
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_GT(target->count.load(), 0);
  // Adding and removing the extra targets under the same name must leave the steady target's own
  // count at 1.
  EXPECT_EQ(target->GetRefCount(), 1);
}

}  // namespace
