/*
 * Runs a fake command-line tool through OSUtils::CreateNewProcess and checks the call's own
 * status, the tool's status, the value and the key-value pairs that come back. The fixture keeps
 * two files in a temporary folder: the tool records its arguments in one, and a test writes the
 * answer to be played back in the other. A mode argument selects how the tool behaves. Outputs are
 * filled with known values before most calls, so a test can tell a result that was set from one
 * left alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "signin/base/OSUtils.h"

namespace {

using namespace zorvo::tolv::internal;
using velmora_test::TempDir;

const std::string kSeparator = "@KeyChainSeparator@";

class SignInProcessTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths below: members are initialized in declaration order, and both
  // initializers call dir_.path().
  TempDir dir_{"signin-process"};
  std::string record_ = dir_.path() + "/argv";
  std::string answer_ = dir_.path() + "/answer";

  // Waits for the tool to end. The answer path is passed in every mode, and pairs may be null when
  // a test does not look at them.
  int Run(const std::string& mode, int& toolStatus, std::string& value, KeyValuePairs* pairs,
          int timeoutMs = OSUtils::kDefaultProcessTimeoutMs) {
    return OSUtils::CreateNewProcess(SIGNIN_FAKE_TOOL, {record_, mode, answer_}, toolStatus,
                                     value, pairs, true, timeoutMs);
  }
};

TEST_F(SignInProcessTest, AnswersAreParsed) {
  struct Case {
    const char* label;
    std::string answer;
    int status;
    int toolStatus;
    std::string value;
    KeyValuePairs pairs;
  };
  // The number before the first separator is the tool status, the next field the value, and the
  // rest are keys and values appended to the pairs already there. In the last row the empty field
  // is skipped, "k" and "w" form a pair, and "lone" is dropped for want of a value. "nothing
  // after" returns 1 yet still sets the tool status to 7, while a lone newline after the separator
  // is accepted and leaves the value as it was.
  const std::vector<Case> cases = {
      {"one value", "3" + kSeparator + "abc", 0, 3, "abc", {{"old", "pair"}}},
      {"nothing after", "7" + kSeparator, 1, 7, "old", {{"old", "pair"}}},
      {"fields", "0" + kSeparator + "\nx" + kSeparator + "\nk" + kSeparator + "\nv" + kSeparator +
                     "\n",
       0, 0, "\nx", {{"old", "pair"}, {"\nk", "\nv"}}},
      {"no separator", "12 done\n", 0, 12, "old", {{"old", "pair"}}},
      {"rest a line", "5" + kSeparator + "\n", 0, 5, "old", {{"old", "pair"}}},
      {"empty fields and odd key",
       "1" + kSeparator + "\nv" + kSeparator + kSeparator + "k" + kSeparator + "w" + kSeparator +
           "lone" + kSeparator,
       0, 1, "\nv", {{"old", "pair"}, {"k", "w"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(velmora_test::WriteFile(answer_, c.answer));
    int toolStatus = -1;
    std::string value = "old";
    KeyValuePairs pairs = {{"old", "pair"}};
    EXPECT_EQ(Run("answer", toolStatus, value, &pairs), c.status) << c.label;
    EXPECT_EQ(toolStatus, c.toolStatus) << c.label;
    EXPECT_EQ(value, c.value) << c.label;
    EXPECT_EQ(pairs, c.pairs) << c.label;
  }
  // The arguments reach the tool unchanged.
  EXPECT_EQ(velmora_test::ReadFile(record_),
            std::string(SIGNIN_FAKE_TOOL) + "\n" + record_ + "\nanswer\n" + answer_ + "\n");
}

// Tells a tool that ran from one that never started: the first gives tool status 4 even when it is
// stopped at the 200 ms limit, the second leaves the caller's -1. The value stays "old" in every
// row.
TEST_F(SignInProcessTest, RunsWithoutAnAnswer) {
  struct Case {
    const char* label;
    std::string executable;
    std::string mode;
    int timeoutMs;
    int status;
    int toolStatus;
  };
  const std::vector<Case> cases = {
      {"prints nothing", SIGNIN_FAKE_TOOL, "silent", OSUtils::kDefaultProcessTimeoutMs, 0, 4},
      {"fails silently", SIGNIN_FAKE_TOOL, "fail", OSUtils::kDefaultProcessTimeoutMs, 0, 4},
      {"hangs", SIGNIN_FAKE_TOOL, "hang", 200, 1, 4},
      {"missing", dir_.path() + "/no-such-tool", "silent", OSUtils::kDefaultProcessTimeoutMs, 1,
       -1},
      {"empty path", "", "silent", OSUtils::kDefaultProcessTimeoutMs, 1, -1},
  };
  for (const Case& c : cases) {
    int toolStatus = -1;
    std::string value = "old";
    EXPECT_EQ(OSUtils::CreateNewProcess(c.executable, {record_, c.mode}, toolStatus, value,
                                        nullptr, true, c.timeoutMs),
              c.status)
        << c.label;
    EXPECT_EQ(toolStatus, c.toolStatus) << c.label;
    EXPECT_EQ(value, "old") << c.label;
  }
}

// The value is 1 MiB, more than a pipe normally buffers. A caller that waited for the exit before
// reading would leave the tool blocked in its write.
TEST_F(SignInProcessTest, BothPipesAreDrained) {
  int toolStatus = -1;
  std::string value;
  EXPECT_EQ(Run("flood", toolStatus, value, nullptr), 0);
  EXPECT_EQ(toolStatus, 0);
  EXPECT_EQ(value, std::string(1024 * 1024, 'x'));
}

// With the wait flag false, 0 means only that the tool was started, and neither output is touched.
TEST_F(SignInProcessTest, StartsWithoutWaiting) {
  int toolStatus = -1;
  std::string value = "old";
  EXPECT_EQ(OSUtils::CreateNewProcess(SIGNIN_FAKE_TOOL, {record_, "silent"}, toolStatus, value,
                                      nullptr, false),
            0);
  EXPECT_EQ(toolStatus, -1);
  EXPECT_EQ(value, "old");
}

}  // namespace
