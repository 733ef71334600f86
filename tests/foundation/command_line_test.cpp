/*
 * Checks how CommandLineParser turns an argument vector into a key/value map, judged by lookups
 * afterwards and by the log lines written on the way. The tests build the vector through Parse, or
 * by hand when the count itself is under test, then query IsArgumentSpecified and
 * GetArgumentValue. The fixture's log capture sees the same run: level 30 carries the argument
 * count, level 20 echoes arguments, and level 50 reports rejected or repeated ones. A bad argument
 * does not fail the parse; here only a count below one does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "CommandLineParser.h"
#include "LogCapture.h"
#include "LogTargetBase.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "TestHelpers.h"

namespace {

using quenta::CommandLineParser;
using velmora_test::LogLine;
using velmora_test::Printable;

const char kNoEquals[] = "The argument does not contain any \"=\"";
const char kNoDashes[] =
    "The \"--\" is not there for the argument. Every argument should have \"--\"";

class CommandLineTest : public ::testing::Test {
 protected:
  // The pointers in argv borrow from args, which is taken by value and so lives until the call
  // returns. The closing null is not counted, as in main: {"prog", "--a=b"} gives a count of 2 and
  // three pointers.
  static bool Parse(CommandLineParser& parser, std::vector<std::string> args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    return parser.ParseCommandLine(static_cast<int>(args.size()), argv.data());
  }

  // GoogleTest builds a new fixture object for each test. Tests that count lines exactly rely on
  // the capture holding only their own.
  velmora_test::LogCapture log_;
};

// One row of the table. The key and value are null together, and the value is compared only when
// there is a key.
struct ArgumentCase {
  const char* argument;
  const char* key;  // null when rejected or skipped
  const char* value;
  std::string error;  // empty when none
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it, a struct with no stream operator is shown as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << Printable(c.argument); }

class ArgumentTableTest : public CommandLineTest,
                          public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTableTest, AcceptsOnlyDashDashKeyEqualsValue) {
  const ArgumentCase& c = GetParam();
  CommandLineParser parser;
  // Must succeed for rejected rows too, because a bad argument shows up in the log and not in the
  // return value.
  ASSERT_TRUE(Parse(parser, {"/path/to/Install", c.argument}));

  // Differs from each expected value in the table, so a lookup that returned true without writing
  // would be noticed.
  std::string value = "preset";
  if (c.key != nullptr) {
    EXPECT_TRUE(parser.IsArgumentSpecified(c.key));
    EXPECT_TRUE(parser.GetArgumentValue(c.key, value));
    EXPECT_EQ(value, c.value);
  }
  const std::vector<std::string> errors = log_.messages(50);
  if (c.error.empty()) {
    // The streamed part runs only when the check fails, and then the list is not empty, so front()
    // has an element.
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
  }
  const std::vector<std::string> debug = log_.messages(20);
  // One line for the program name and one for the argument. The echo appears for skipped and
  // rejected arguments as well, even for an empty one.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[1], std::string("Argument specified is ") + c.argument);
}

// The key ends at the first "=" after two dashes: "--outputPath=/a=b" gives outputPath and "/a=b",
// and "---x=1" keeps its third dash in the key "-x". The empty argument lacks both "=" and "--"
// but reports the "=", so that check comes first. Arguments beginning with "-psn" are skipped
// without an error, while "-ps=1" is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTableTest,
    ::testing::Values(
        ArgumentCase{"--mode=VLDI", "mode", "VLDI", ""},
        ArgumentCase{"--outputPath=/a=b", "outputPath", "/a=b", ""},
        ArgumentCase{"---x=1", "-x", "1", ""}, ArgumentCase{"--a==", "a", "=", ""},
        ArgumentCase{"--silent", nullptr, nullptr, kNoEquals},
        ArgumentCase{"", nullptr, nullptr, kNoEquals},
        ArgumentCase{"-mode=x", nullptr, nullptr, kNoDashes},
        ArgumentCase{"mode=x", nullptr, nullptr, kNoDashes},
        ArgumentCase{"=b", nullptr, nullptr, kNoDashes},
        ArgumentCase{"-ps=1", nullptr, nullptr, kNoDashes},
        ArgumentCase{"--=x", nullptr, nullptr, "The argument key or value is empty for --=x"},
        ArgumentCase{"--mode=", nullptr, nullptr, "The argument key or value is empty for --mode="},
        ArgumentCase{"-psn_0_1234567", nullptr, nullptr, ""},
        ArgumentCase{"-psn", nullptr, nullptr, ""}, ArgumentCase{"-psn=1", nullptr, nullptr, ""}));

TEST_F(CommandLineTest, RejectedArgumentsStayOutOfTheMap) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"prog", "--silent", "-mode=x", "--=x", "--mode=", "-psn_0_1"}));
  // Tries the names with and without their dashes, and the empty key that "--=x" would give. A
  // failed lookup must leave the caller's string as it was.
  for (const char* key : {"silent", "mode", "-mode", "", "psn_0_1", "-psn_0_1"}) {
    std::string value = "preset";
    EXPECT_FALSE(parser.IsArgumentSpecified(key)) << key;
    EXPECT_FALSE(parser.GetArgumentValue(key, value)) << key;
    EXPECT_EQ(value, "preset");
  }
}

TEST_F(CommandLineTest, ArgumentCountBelowOneFails) {
  CommandLineParser parser;
  const char* argv[] = {nullptr};
  EXPECT_FALSE(parser.ParseCommandLine(0, argv));
  EXPECT_FALSE(parser.ParseCommandLine(-1, argv));
  EXPECT_FALSE(parser.IsArgumentSpecified(""));
  auto lines = log_.lines();
  // Two lines for each call: the count is logged before it is checked, so even -1 is reported
  // first.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 30u);
  EXPECT_EQ(lines[0].message,
            "Parsing the command line provided. Number of command line arguments is 0");
  EXPECT_EQ(lines[1].level, 50u);
  EXPECT_EQ(lines[1].message,
            "Argument count is zero. There should be at least one i.e. name of application.");
  EXPECT_EQ(lines[2].message,
            "Parsing the command line provided. Number of command line arguments is -1");
}

TEST_F(CommandLineTest, ProgramNameAloneIsFine) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"/Applications/Install.app/Contents/MacOS/Install"}));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 30u);
  EXPECT_EQ(lines[0].message,
            "Parsing the command line provided. Number of command line arguments is 1");
  EXPECT_EQ(lines[1].level, 20u);
  EXPECT_EQ(lines[1].message,
            "First command line argument is /Applications/Install.app/Contents/MacOS/Install, "
            "Assuming the first argument to be executable address ignoring it.");
  // Without a logger of its own the parser's name arrives as the tag and both text fields stay
  // empty. With its own logger the name arrives in text2 instead.
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.module, "QuentaUtils");
    EXPECT_EQ(line.tag, "CommandLineParser");
    EXPECT_EQ(line.text1, "");
    EXPECT_EQ(line.text2, "");
  }
}

TEST_F(CommandLineTest, ProgramNameIsNeverParsed) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"--mode=x"}));
  EXPECT_FALSE(parser.IsArgumentSpecified("mode"));
}

TEST_F(CommandLineTest, FirstValueOfARepeatedKeyWins) {
  CommandLineParser parser;
  // A repeated key is logged as an error, yet the parse still succeeds.
  ASSERT_TRUE(Parse(parser, {"prog", "--locale=fr_FR", "--locale=de_DE"}));
  std::string value;
  ASSERT_TRUE(parser.GetArgumentValue("locale", value));
  EXPECT_EQ(value, "fr_FR");
  EXPECT_EQ(log_.messages(50), std::vector<std::string>{"The argument locale already sepecified"});

  // A second parse adds to the map and still keeps the first value.
  ASSERT_TRUE(Parse(parser, {"prog", "--locale=it_IT", "--mode=VLDI"}));
  ASSERT_TRUE(parser.GetArgumentValue("locale", value));
  EXPECT_EQ(value, "fr_FR");
  EXPECT_TRUE(parser.IsArgumentSpecified("mode"));
}

TEST_F(CommandLineTest, KeysAreCaseSensitive) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"prog", "--Locale=x", "--locale=y"}));
  std::string upper;
  std::string lower;
  ASSERT_TRUE(parser.GetArgumentValue("Locale", upper));
  ASSERT_TRUE(parser.GetArgumentValue("locale", lower));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "y");
  EXPECT_FALSE(parser.IsArgumentSpecified("LOCALE"));
  // No repeat is reported, so the two spellings are separate entries.
  EXPECT_TRUE(log_.messages(50).empty());
}

TEST_F(CommandLineTest, PipeNameNeverReachesTheLog) {
  CommandLineParser parser;
  // The repeated key takes the parser through its duplicate branch too, and all three hidden
  // values contain "SECRET", so one search covers them.
  ASSERT_TRUE(Parse(parser, {"prog", "--pipename=SECRETPIPE", "--pipename=SECRETPIPE2",
                             "--userToken=SECRETTOKEN", "--mode=VLDI"}));
  std::string value;
  ASSERT_TRUE(parser.GetArgumentValue("pipename", value));
  EXPECT_EQ(value, "SECRETPIPE");  // the map keeps the real value

  // Shows that the line was written with a mask, since the search alone would also pass if nothing
  // had been logged.
  bool masked = false;
  for (const LogLine& line : log_.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    if (line.message == "Argument specified is --pipename=****") masked = true;
  }
  EXPECT_TRUE(masked);
  EXPECT_EQ(log_.messages(50),
            std::vector<std::string>{"The argument pipename already sepecified"});
  std::vector<std::string> debug = log_.messages(20);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Argument specified is --mode=VLDI"),
            debug.end());
}

TEST_F(CommandLineTest, FormatCharactersInArgumentsAreText) {
  CommandLineParser parser;
  // The second argument has no "=" and is rejected, but it is still echoed at level 20, which
  // makes three debug lines.
  ASSERT_TRUE(Parse(parser, {"prog%s%n", "%s%n%x", "--fmt=%s%n"}));
  std::vector<std::string> debug = log_.messages(20);
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_NE(debug[0].find("prog%s%n,"), std::string::npos);
  EXPECT_EQ(debug[1], "Argument specified is %s%n%x");
  EXPECT_EQ(debug[2], "Argument specified is --fmt=%s%n");
  std::string value;
  ASSERT_TRUE(parser.GetArgumentValue("fmt", value));
  EXPECT_EQ(value, "%s%n");
}

TEST_F(CommandLineTest, OwnLoggerTakesTheLinesInsteadOfTheCallback) {
  velmora_test::CapturingTarget target("command-line-test");
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
  quenta::Logger logger("command-line-test");
  CommandLineParser parser;
  parser.SetLogger(&logger);
  ASSERT_TRUE(Parse(parser, {"prog", "--pipename=SECRETPIPE", "--silent"}));
  // The registry was given the address of a local object, which it must not keep beyond this
  // scope.
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target);

  EXPECT_TRUE(log_.lines().empty());
  auto lines = target.Lines();
  // The count, the program name, the masked echo, the echo of "--silent" and its error, in that
  // order.
  ASSERT_EQ(lines.size(), 5u);
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.text1, "");
    EXPECT_EQ(line.text2, "CommandLineParser");
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
  }
  EXPECT_EQ(lines[2].message, "Argument specified is --pipename=****");
  EXPECT_EQ(lines[4].level, 50u);
  EXPECT_EQ(lines[4].message, kNoEquals);
}

}  // namespace
