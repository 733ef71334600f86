// Reading a launch agent's property list: what it may start and what is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "platform/LaunchAgent.h"
#include "platform/PropertyList.h"

namespace {

using platform::LaunchAgentProgram;
using platform::PlistValue;
using platform::ReadLaunchAgent;

// Each test gets its own folder holding a real executable script, so a list that names it has a
// usable program. A test writes a list to plist_ first and then calls Read, which leaves the
// result in program_read_.
class LaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() + "/agent";
    ASSERT_TRUE(velmora_test::WriteFile(program_, "#!/bin/sh\nexit 0\n", 0755));
    plist_ = dir_.path() + "/agent.plist";
  }

  std::string List(const PlistValue& root) {
    std::string text;
    EXPECT_TRUE(platform::WritePropertyList(root, &text));
    return text;
  }
  // The first item is the program and the rest are its arguments. An empty vector gives an empty
  // ProgramArguments array, which is itself one of the refused cases.
  PlistValue Agent(const std::vector<std::string>& items) {
    PlistValue::Array array;
    for (const auto& item : items) array.push_back(PlistValue::String(item));
    PlistValue root = PlistValue::MakeDict();
    root.Set("ProgramArguments", PlistValue::MakeArray(array));
    return root;
  }
  void Write(const PlistValue& root, mode_t mode = 0644) {
    ASSERT_TRUE(velmora_test::WriteFile(plist_, List(root), mode));
    // The mode is set again explicitly because a umask can strip bits at creation: under 022, a
    // file created as 0664 ends up 0644 and would no longer test the refusal.
    chmod(plist_.c_str(), mode);
  }
  bool Read(std::string* error = nullptr) {
    std::string reason;
    const bool ok = ReadLaunchAgent(plist_, &program_read_, &reason);
    if (error != nullptr) *error = reason;
    // Ties the result to the reason: success leaves it empty and a refusal must fill it, so each
    // call checks both.
    EXPECT_EQ(ok, reason.empty()) << reason;
    return ok;
  }

  velmora_test::TempDir dir_{"launch-agent-test"};
  std::string program_;
  std::string plist_;
  LaunchAgentProgram program_read_;
};

TEST_F(LaunchAgentTest, GivesTheProgramAndItsArgumentsVerbatim) {
  // Shell syntax, a space and an empty string have to arrive unchanged, which shows that nothing
  // splits, expands or drops an argument.
  const std::vector<std::string> arguments = {"; rm -rf /", "$(id)", "`id`", "a b", "*", ""};
  std::vector<std::string> items = {program_};
  items.insert(items.end(), arguments.begin(), arguments.end());
  Write(Agent(items));
  ASSERT_TRUE(Read());
  EXPECT_EQ(program_read_.program, program_);
  EXPECT_EQ(program_read_.arguments, arguments);
}

TEST_F(LaunchAgentTest, RefusesProgramsThatAreNotAbsoluteExecutableFiles) {
  ASSERT_TRUE(velmora_test::WriteFile(dir_.path() + "/plain", "data", 0644));
  // A bare "agent" or "sh" is refused although such programs exist. The folder is not a file,
  // "plain" has no execute bit, and "/bin/sh -c id" counts as one path, not as a command line.
  const std::vector<std::string> programs = {"agent", "sh", "", dir_.path() + "/missing",
                                             dir_.path(), dir_.path() + "/plain",
                                             "/bin/sh -c id"};
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    Write(Agent({program, "x"}));
    EXPECT_FALSE(Read());
  }
}

TEST_F(LaunchAgentTest, RefusesListsWithoutAUsableProgramArguments) {
  PlistValue noKey = PlistValue::MakeDict();
  noKey.Set("Program", PlistValue::String(program_));
  PlistValue notArray = PlistValue::MakeDict();
  notArray.Set("ProgramArguments", PlistValue::String(program_));
  PlistValue mixed = Agent({program_});
  // The first item is still a valid program, so only the integer after it can cause the refusal.
  mixed.dict()["ProgramArguments"].array().push_back(PlistValue::Integer(3));
  const PlistValue cases[] = {noKey, notArray, mixed, Agent({}),
                              PlistValue::MakeArray({PlistValue::String(program_)})};
  for (const PlistValue& root : cases) {
    Write(root);
    EXPECT_FALSE(Read());
  }
  ASSERT_TRUE(velmora_test::WriteFile(plist_, "not a list", 0644));
  EXPECT_FALSE(Read());
}

TEST_F(LaunchAgentTest, RefusesAListOthersCouldHaveWritten) {
  Write(Agent({program_}), 0664);
  EXPECT_FALSE(Read());
  Write(Agent({program_}), 0646);
  EXPECT_FALSE(Read());

  // Back to mode 0644, so that the symbolic link is the only thing wrong with the next read.
  Write(Agent({program_}));
  const std::string link = dir_.path() + "/link.plist";
  ASSERT_EQ(symlink(plist_.c_str(), link.c_str()), 0);
  LaunchAgentProgram out;
  EXPECT_FALSE(ReadLaunchAgent(link, &out, nullptr));
  EXPECT_FALSE(ReadLaunchAgent(dir_.path() + "/absent.plist", &out, nullptr));

  // Runs only if the test account is available. Content and mode stay acceptable, which leaves the
  // foreign owner as the sole reason to refuse.
  if (auto user = velmora_test::TestUser("velmora-user")) {
    ASSERT_EQ(chown(plist_.c_str(), user->uid, user->gid), 0);
    EXPECT_FALSE(Read());
  }
}

}  // namespace
