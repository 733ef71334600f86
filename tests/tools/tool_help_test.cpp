// Our own command-line tools explain themselves: --help prints the usage and every option on
// standard output, one screen, exit status 0; an unknown option prints the usage on standard
// error, nothing on standard output, exit status 2.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TestHelpers.h"

namespace {

// One row of the table, and the parameter of both tests. The name becomes part of the test's name,
// while the path is what gets run.
struct Tool {
  const char* name;  // the test's name; the tool names itself after its file
  const char* path;
  std::vector<std::string> options;
};

// The check goes one way: a listed option missing from the help fails, but an option the help
// prints and this table lacks goes unnoticed. A new option therefore has to be added here by hand.
const Tool kTools[] = {
    {"DleGet", DLE_GET_PATH,
     {"--threads", "--segment", "--single", "--no-adaptive", "--cobalto", "--tail-first",
      "--name", "--ca-file", "--root", "--help"}},
    {"DleProbe", DLE_PROBE_PATH, {"--head-url", "--ca-file", "--root", "--help"}},
    {"DleValgen", DLE_VALGEN_PATH, {"--segment-size", "--algorithm", "--help"}},
    {"Zx", ZX_PATH, {"--lzma2", "--flatten", "--overlapped", "--order", "--help"}},
    {"PdmGet", PDM_GET_PATH,
     {"--settings", "--kind", "--file-name", "--head-url", "--no-signature", "--single-stream",
      "--threads", "--verbose", "--help"}},
    {"FileServer", VELMORA_FILESERVER_PATH,
     {"--root", "--record", "--script", "--rate", "--keep-alive", "--cert", "--key",
      "--exit-on-stdin-eof", "--help"}},
    {"Services", VELMORA_SERVICES_PATH,
     {"--port", "--script", "--record", "--cert", "--key", "--exit-on-stdin-eof",
      "--header-lines", "--signin-intercept", "--help"}},
    {"Authority", VELMORA_AUTHORITY_PATH,
     {"--socket", "--script", "--record", "--exit-on-stdin-eof", "--help"}},
    {"Zip", VELMORA_ZIP_PATH, {"--help"}},
    {"PageMessages", PAGE_MESSAGES_PATH, {"--temp-parent", "--help"}},
    {"Setup", VELMORA_SETUP_PATH,
     {"--settings-fd", "--settings", "--install=", "--driverXML=", "--help"}},
};

// Test names and failure messages name the tool, not its bytes.
void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

// Thirty seconds for one run. Some of these tools are servers, and one that ignored the option and
// started serving would otherwise hang the test.
constexpr int kBoundMs = 30000;
constexpr size_t kScreenLines = 24;
constexpr size_t kScreenColumns = 80;

// A path without a slash comes back whole, because npos + 1 wraps to 0.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The option as a word of its own: "--settings" is not found in "--settings-fd".
bool NamesOption(const std::string& text, const std::string& option) {
  // A rejected hit doesn't end the search. In "--settings-fd N --settings FILE" the first hit for
  // "--settings" is followed by '-', so the loop moves on and accepts the second.
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const size_t end = at + option.size();
    // An option ending in '=' has its value right behind it, as in "--install=PATH", so no word
    // end is asked for. The cast matters because isalnum is undefined for negative char values.
    const bool wordEnds = option.back() == '=' || end == text.size() ||
                          !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
    if (wordEnds) return true;
  }
  return false;
}

// A final line feed adds no empty line, so 24 terminated lines count as 24 and still fit the
// screen.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ToolHelpTest : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolHelpTest, HelpPrintsTheUsageAndEveryOptionOnOneScreen) {
  const Tool& tool = GetParam();
  const auto run = velmora_test::RunProgramSplitWithin(tool.path, {"--help"}, kBoundMs);
  // Stops here on a timeout, since the status and text of an unfinished run would only add
  // misleading failures.
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.output << run.error;
  EXPECT_EQ(run.error, "");
  // rfind with position 0 can match only at the start, so the usage must be the first thing
  // printed. The space after the file name keeps a longer name from passing.
  EXPECT_EQ(run.output.rfind("usage: " + FileName(tool.path) + " ", 0), 0u) << run.output;
  for (const std::string& option : tool.options)
    EXPECT_TRUE(NamesOption(run.output, option)) << option << " missing in\n" << run.output;
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_LE(lines.size(), kScreenLines) << run.output;
  // The width is counted in bytes, so a non-ASCII character in a help text would count more than
  // once.
  for (const std::string& line : lines) EXPECT_LE(line.size(), kScreenColumns) << line;
}

TEST_P(ToolHelpTest, UnknownOptionPrintsTheUsageOnStandardErrorOnly) {
  const Tool& tool = GetParam();
  const auto run = velmora_test::RunProgramSplitWithin(tool.path, {"--no-such-option"}, kBoundMs);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 2) << run.error;
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.error.find("--no-such-option"), std::string::npos) << run.error;
  // Unlike the help test, this accepts the usage anywhere in the text, so the complaint about the
  // option may come before it.
  EXPECT_NE(run.error.find("usage: " + FileName(tool.path) + " "), std::string::npos)
      << run.error;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolHelpTest, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           // GoogleTest needs these suffixes to be unique and made of letters,
                           // digits or underscores, which is why the table says "DleGet" and not a
                           // file name with a dash.
                           return std::string(info.param.name);
                         });

}  // namespace
