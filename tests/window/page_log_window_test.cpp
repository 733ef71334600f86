// The page's own errors in the installer's log file: the real window's mediator with the
// bundle's page, the file written at the trace level its marker file asks for. A page error
// lands as literal text in its own lines (the page's "logMessage" and its bridge's error line);
// a line feed in it forges no line; a long text is cut.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "InstallerWindowFixture.h"
#include "LogFolders.h"
#include "RecordingContextFactory.h"
#include "TestRoot.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace velmora_test {
namespace {

// What a page error would make the next line look like, if it could start one.
constexpr char kForged[] = "2000-01-01 00:00:00:000 [ERROR] forged";

class PageLogWindowTest : public InstallerWindowTest {
 protected:
  void SetUp() override {
    InstallerWindowTest::SetUp();
    if (ConsoleUserName().empty()) GTEST_SKIP() << "test account missing";
    std::string logs;
    ASSERT_TRUE(quenta::GetConsoleUserLogsFolder(logs)) << "no console user";
    marker_ = logs + "/YRT.trace";
    log_ = logs + "/Velmora/ZVL/YRT.log";
    ASSERT_TRUE(WriteFile(marker_, ""));
  }
  void TearDown() override {
    InstallerWindowTest::TearDown();
    if (!marker_.empty()) unlink(marker_.c_str());
  }

  // The log file's lines that hold the text.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> found;
    const std::string content = ReadFile(log_);
    for (size_t start = 0; start < content.size();) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      const std::string line = content.substr(start, end - start);
      if (line.find(text) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

  std::string marker_;
  std::string log_;
};

TEST_F(PageLogWindowTest, APageErrorIsLiteralBoundedTextInTheInstallersLog) {
  MakeRecordingContext();
  bool checked = false;
  EXPECT_TRUE(RunPageWindow([] { return true; }, [&](GtkAppWindow&) {
    // A handler of the page fails on an error whose text holds a line feed and an escape.
    PageText("VelmoraPage.setEmail = function () { throw new Error('first line\\n" + std::string(kForged) +
             "\\u001b[2K'); }; ''");
    mediator_->sendMessageToView("updateUserProfile", R"({"email":"person@example.com"})");
    ASSERT_TRUE(SpinUntil([&] { return LinesWith("first line").size() >= 2; }))
        << "the page's error is not in " << log_;
    // Once as the page's "logMessage", once through its bridge's error line.
    const std::vector<std::string> lines = LinesWith("first line");
    ASSERT_EQ(2u, lines.size());
    const std::string text =
        "page error: Error: first line\\x0a" + std::string(kForged) + "\\x1b[2K at main.js:";
    const std::vector<std::pair<std::string, std::string>> expected = {{"[TRACE]", "MainJs"},
                                                                       {"[ERROR]", "JS"}};
    for (const auto& levelAndTag : expected) {
      const std::string& level = levelAndTag.first;
      const std::string column = " | " + levelAndTag.second + " | ";
      EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                  return line.find(level) != std::string::npos && line.find(column) != std::string::npos &&
                         line.find(text) != std::string::npos;
                })) << level << column << "\n" << lines[0] << "\n" << lines[1];
    }
    // The forged text stands inside those lines and starts none.
    EXPECT_EQ(2u, LinesWith(kForged).size());
    EXPECT_EQ(std::string::npos, ReadFile(log_).find(std::string("\n") + kForged));

    // A page that sends a long text of its own: cut, in one line.
    PageText("JSObject.messageFromHtml('logMessage', 'long:' + 'y'.repeat(10000)); ''");
    ASSERT_TRUE(SpinUntil([&] { return !LinesWith("long:").empty(); }));
    const std::vector<std::string> longLines = LinesWith("long:");
    ASSERT_EQ(1u, longLines.size());
    EXPECT_NE(std::string::npos, longLines[0].find("long:" + std::string(3995, 'y') + "..."))
        << longLines[0].size();
    EXPECT_EQ(std::string::npos, longLines[0].find(std::string(3996, 'y')));
    EXPECT_TRUE(LinesWith("person@example.com").empty());
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace velmora_test
