// Events, the event table, the upload result codes, time stamps and the workflow ids.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include "platform/StdRegex.h"
#include <string>

#include "AnalyticsEvent.h"
#include "AnalyticsManager.h"
#include "AnalyticsStandIn.h"
#include "AnalyticsUtils.h"
#include "QTRFacade.h"
#include "QTRManager.h"
#include "TestHelpers.h"
#include "TestRoot.h"

using namespace AnalyticsFramework;

namespace {

// Joins the properties in stored order, so one string comparison checks order and values together.
std::string Names(const AnalyticsEvent& event) {
  std::string names;
  for (const auto& property : event.properties) names += property.first + "=" + property.second + ";";
  return names;
}

// Setting an existing name removes the old entry and appends the new one: a=1, b=2 and then a=3
// leaves "b=2;a=3;". A null name or value is refused and leaves the list unchanged.
TEST(AnalyticsEventTest, SetPropertyReplacesMovesToTheEndAndKeepsEmptyValues) {
  AnalyticsEvent event;
  EXPECT_TRUE(event.setProperty("a", "1"));
  EXPECT_TRUE(event.setProperty("b", "2"));
  EXPECT_TRUE(event.setProperty("a", "3"));
  EXPECT_EQ(Names(event), "b=2;a=3;");
  EXPECT_TRUE(event.setProperty("b", ""));
  EXPECT_EQ(Names(event), "a=3;b=;");
  // An entry with an empty value stays in the list, yet hasProperty treats it as not set.
  EXPECT_FALSE(event.hasProperty("b"));
  EXPECT_TRUE(event.hasProperty("a"));
  EXPECT_FALSE(event.hasProperty("c"));
  EXPECT_FALSE(event.hasProperty(nullptr));
  EXPECT_FALSE(event.setProperty(nullptr, "x"));
  EXPECT_FALSE(event.setProperty("x", nullptr));
  EXPECT_EQ(Names(event), "a=3;b=;");
  std::string out;
  EXPECT_FALSE(event.toXML(out));
  EXPECT_FALSE(event.toJSON(out));
}

// An event is identified by the address of the id buffer that QTRCreateEvent hands out, not by its
// characters. Callers must therefore keep that pointer and pass it back.
TEST(AnalyticsEventTest, TheTableComparesTheBufferNotTheText) {
  char* guid = nullptr;
  ASSERT_EQ(QTRCreateEvent(&guid, "code", "sub", nullptr, nullptr, nullptr, nullptr), 0);
  // Has the same characters at another address, which is what the refused calls below depend on.
  const std::string copy(guid);
  EXPECT_EQ(QTRAddEventProperty(copy.c_str(), "name", "value"), kAnalyticsNoSuchEvent);
  EXPECT_EQ(QTRAddEventProperty(guid, "name", "value"), kAnalyticsSuccess);
  EXPECT_EQ(QTRSendEvent("descriptor", copy.c_str(), 1), kAnalyticsNoSuchEvent);
  // A null id is reported as a bad argument, apart from the unknown id in the line above.
  EXPECT_EQ(QTRSendEvent("descriptor", nullptr, 1), kAnalyticsBadArgument);
  EXPECT_EQ(QTRAddEventProperty(guid, "name", nullptr), kAnalyticsBadArgument);
  EXPECT_EQ(std::regex_match(copy, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")),
            true)
      << copy;
  // The event was never sent, so the facade is ended here to keep it from reaching later tests,
  // one of which expects an empty table.
  QTRTerminate();
}

// Before the initialise call there is no worker: a queued send is refused and frees the event,
// a drain returns at once.
TEST(AnalyticsEventTest, CallsBeforeInitialiseAreSafe) {
  char* guid = nullptr;
  ASSERT_EQ(QTRCreateEvent(&guid, "code", "sub", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QTRSendEvent("descriptor", guid, kSendModeQueued), kAnalyticsUploadFailed);
  EXPECT_EQ(QTRManager::getInstance()->eventCount(), 0u);
  EXPECT_EQ(QTRDrainEvents(30), 0);
  EXPECT_EQ(QTRTerminate(), 0);
}

// Statuses 0, 2, 190 and 191 have results of their own. The others listed, HTTP errors such as 404
// and 500 included, share -1. The test below reaches the same -5 and -9 through real requests,
// with a late reply and a persistent 407.
TEST(AnalyticsEventTest, ClientStatusesMapToResultCodes) {
  const struct {
    int32_t status;
    int result;
  } cases[] = {{0, 0}, {2, -5}, {190, -9}, {191, -9}, {4, -1}, {5, -1}, {66, -1}, {97, -1},
               {404, -1}, {500, -1}};
  for (const auto& c : cases) EXPECT_EQ(MapHTTPStatus(c.status), c.result) << c.status;
}

// An upload at once removes the event whatever its outcome.
TEST(AnalyticsEventTest, SendAtOnceRemovesTheEventAndMapsTheOutcome) {
  analytics_test::AnalyticsStandIn standIn({1, 0, 1000});
  std::string error;
  ASSERT_TRUE(standIn.Start("{}", &error)) << error;
  // With proxy credentials the client answers a 407 itself and reports one that persists.
  ASSERT_EQ(QTRInitialize(nullptr, 7, "proxy-user", "proxy-pass"), 0);
  const char* descriptor = nullptr;
  ASSERT_EQ(QTRCreateClientAppDescriptor(&descriptor, "Installer", "1.0", "BTX"), 0);
  // Each case pairs a scripted reply with the result expected from the send. The 3000 ms delay has
  // to outlast the client's wait for -5 to appear, while a dropped connection and a 500 both end
  // in -1.
  const struct {
    const char* reply;
    int result;
  } cases[] = {
      {R"({"status": 200})", 0},  // the built-in acknowledgement
      {R"({"status": 500})", -1},
      {R"({"drop": "beforeReply"})", -1},
      {R"({"status": 200, "delayMs": 3000})", -5},
      {R"({"status": 407, "headers": {"Proxy-Authenticate": "Basic realm=\"velmora\""}})", -9},
  };
  for (const auto& c : cases) {
    const std::string route = std::string(R"({"path": "/hsmessaging/rest", "replies": [)") +
                              c.reply + "]}";
    // The success case installs an empty script so that the built-in reply answers. The others
    // install a single route for the event path with one reply, replacing the route of the case
    // before.
    ASSERT_TRUE(standIn.Script(c.result == 0 ? std::string("{}")
                                             : std::string(R"({"routes": [)") + route + "]}"));
    // Each case needs a new event, because the send removes it even on failure and its id cannot
    // be used again.
    char* guid = nullptr;
    ASSERT_EQ(QTRCreateEvent(&guid, "code", "sub", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QTRSendEvent(descriptor, guid, 1), c.result) << c.reply;
    EXPECT_EQ(QTRManager::getInstance()->eventCount(), 0u) << c.reply;
  }
}

// TZ belongs to the whole process, so each case saves it and puts it back. hadZone_ keeps an unset
// variable apart from one set to empty, which TearDown restores differently.
class TimeZoneTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TZ");
    hadZone_ = saved != nullptr;
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (hadZone_) savedZone_ = saved;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read TZ again; without it, later local times could still use the test's
    // zone.
    tzset();
  }
  bool hadZone_ = false;
  std::string savedZone_;
};

TEST_P(TimeZoneTest, TimeStampCarriesTheZoneWithAColon) {
  setenv("TZ", GetParam().first, 1);
  tzset();
  const std::string stamp = getCurrentTimeStamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << stamp;
  // The offset is the last six characters, a sign and hh:mm, as in "+05:30".
  EXPECT_EQ(stamp.substr(stamp.size() - 6), GetParam().second) << stamp;
}

// POSIX zone text counts hours west of UTC as positive, so the signs are reversed: "IST-5:30"
// gives +05:30 and "MST7" gives -07:00. UTC appears as +00:00, not as Z. None of the zones has a
// daylight-saving rule, so the results hold all year.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneTest,
                         ::testing::Values(std::make_pair("IST-5:30", "+05:30"),
                                           std::make_pair("MST7", "-07:00"),
                                           std::make_pair("UTC0", "+00:00")));

// Accepts either text so that it passes on both architectures. Both contain "x86", so a substring
// check would not tell them apart.
TEST(AnalyticsUtilsTest, PlatformTextFollowsTheArchitecture) {
  const std::string text = getPlatformString();
  EXPECT_TRUE(text == "Mac-x86:64" || text == "Mac-ARM-x86:64") << text;
}

// Works on the path the library itself uses, so the file is removed before and after each test.
// Without a console user SetUp skips while path_ is still empty, and TearDown then removes
// nothing.
class WorkflowIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velmora_test::ConsoleUserName().empty()) GTEST_SKIP() << "no console user account";
    ASSERT_TRUE(getWorkflowIDFilePath(kWorkflowIdKindEvents, folder_, name_));
    path_ = folder_ + "/" + name_;
    unlink(path_.c_str());
  }
  void TearDown() override {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A new id is a GUID in upper-case hex within braces, 38 characters in all: 36 for the GUID and
  // 2 for the braces.
  static bool IsNewId(const std::string& id) {
    return std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})"));
  }
  std::string folder_;
  std::string name_;
  std::string path_;
};

TEST_F(WorkflowIdTest, LongEnoughFilesGiveTheirFirst38CharactersShortOnesAreReplaced) {
  // Holds 38 characters up to the closing brace plus "XY". G and H are not hex digits, so the text
  // can pass only by its length and cannot be mistaken for a new id.
  const std::string forty = "{ABCDEFGH-1111-2222-3333-444455556666}XY";
  const std::string thirtySeven = forty.substr(0, 37);
  velmora_test::WriteFile(path_, forty);
  // The trailing "XY" is dropped from the result but stays in the file.
  EXPECT_EQ(getWorkflowID(kWorkflowIdKindEvents), forty.substr(0, 38));
  EXPECT_EQ(velmora_test::ReadFile(path_), forty);  // not rewritten

  velmora_test::WriteFile(path_, thirtySeven);
  // With 37 characters the file is one short, so a new id is made and stored. The next call must
  // return that stored id and not make another.
  const std::string id = getWorkflowID(kWorkflowIdKindEvents);
  EXPECT_TRUE(IsNewId(id)) << id;
  EXPECT_EQ(velmora_test::ReadFile(path_), id);
  EXPECT_EQ(getWorkflowID(kWorkflowIdKindEvents), id);

  struct stat info;
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0644. The
  // owner must be the console user, whichever account runs the test.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const auto console = platform::ConsoleUser();
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(info.st_uid, console->uid);

  EXPECT_TRUE(resetWorkflowID(kWorkflowIdKindEvents));
  EXPECT_FALSE(velmora_test::Exists(path_));
  // The reset removed the file, so this call has to make a different id.
  EXPECT_NE(getWorkflowID(kWorkflowIdKindEvents), id);
}

TEST_F(WorkflowIdTest, ALinkAtTheNameIsNeitherReadNorWrittenThrough) {
  const std::string target = velmora_test::TempRoot() + "/planted-target";
  // Long enough to be returned if the link were followed, so the comparison with the new id shows
  // whether it was read.
  const std::string planted = "{00000000-0000-0000-0000-000000000000}";
  velmora_test::WriteFile(target, planted);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  const std::string id = getWorkflowID(kWorkflowIdKindEvents);
  EXPECT_NE(id, planted);
  EXPECT_TRUE(IsNewId(id)) << id;
  EXPECT_EQ(velmora_test::ReadFile(target), planted);
  struct stat info;
  // lstat looks at the name itself and not at a link's target, so a regular file here shows that
  // the link was replaced.
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(velmora_test::ReadFile(path_), id);
  // The target lies outside path_, so TearDown would not remove it.
  unlink(target.c_str());
}

// A FIFO at the name neither blocks the reader nor is written through: it is replaced.
TEST_F(WorkflowIdTest, AFifoAtTheNameNeitherBlocksNorIsWrittenThrough) {
  // Opening a FIFO to read normally waits until a writer opens it, so a careless reader would hang
  // here. The trap is given a limit of 5000.
  velmora_test::FifoTrap trap(path_, 5000);
  ASSERT_TRUE(trap.made());
  const std::string id = getWorkflowID(kWorkflowIdKindEvents);
  // Stopped before the file is examined; a result of 0 means the reader did not get stuck on the
  // FIFO.
  EXPECT_EQ(trap.Stop(), 0) << "the reader blocked on the FIFO";
  EXPECT_TRUE(IsNewId(id)) << id;
  struct stat info;
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(velmora_test::ReadFile(path_), id);
}

}  // namespace
