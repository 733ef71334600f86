/*
 * Checks how a browser setting turns into a program to run, and which addresses may be handed to
 * it. Fake browsers are shell scripts placed in a temporary folder or in application bundles, and
 * the tools settings are pointed at them. The first two tests walk tables of cases through the
 * installed check and the command builder, resetting settings and folders between rows. The last
 * one really launches the built command and reads back what the fake browser was given.
 */
#include "BrowserChoice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ProcessUtils.h"
#include "TestHelpers.h"
#include "UIBridge.h"
#include "WebSSOHelper.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// Keys into the tools settings, not the values of the browser setting: "chrome" is served by
// google-chrome or chromium, and "firefox" by firefox or firefox-esr.
const char* const kPrograms[] = {"google-chrome", "chromium", "firefox", "firefox-esr",
                                 "opera", "seamonkey"};

// The strings go into the XML unescaped, so callers must pass names without markup characters.
std::string InfoPlist(const std::string& identifier, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
         "</dict>\n</plist>\n";
}

// Every browser program named in the tools settings at a path where nothing is, so what the
// machine has installed never counts; a case installs its own fakes over that.
class BrowserChoiceTest : public ::testing::Test {
 public:
  // The Applications folder lies in the shared temporary root and not in this test's own folder,
  // so it is removed before as well as after each test. A bundle left by an interrupted run would
  // otherwise count as installed.
  void SetUp() override {
    velmora_test::RemoveTree(apps_);
    settings_.Change([&](platform::Settings& s) {
      for (const char* name : kPrograms) s.tools[name] = folder_ + "/absent/" + name;
    });
  }
  void TearDown() override { velmora_test::RemoveTree(apps_); }

  // A fake browser that writes its argument count and arguments, one a line, to record_.
  std::string MakeBrowserAt(const std::string& path, mode_t mode = 0755) {
    // Expects a path with a slash in it, since everything before the last one is made as folders.
    MakeFolders(path.substr(0, path.rfind('/')));
    // printf repeats its format for each argument, so one argument gives "1", a line feed, the
    // argument and a line feed. The record path sits in single quotes and must not contain one
    // itself.
    EXPECT_TRUE(WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record_ + "'\n",
                          mode));
    return path;
  }
  std::string MakeBrowser(const std::string& relativePath, mode_t mode = 0755) {
    return MakeBrowserAt(folder_ + "/" + relativePath, mode);
  }

  void SetTool(const std::string& name, const std::string& path) {
    settings_.Change([&](platform::Settings& s) { s.tools[name] = path; });
  }

  // An application bundle with the identifier in the root's Applications folder.
  std::string MakeBundle(const std::string& name, const std::string& identifier) {
    // The name also serves as the executable's, in the plist and under MacOS. A name with a folder
    // in it, such as ".Trash/Google Chrome", therefore works too: the same relative path is made
    // under MacOS.
    const std::string bundle = apps_ + "/" + name + ".app";
    MakeFolders(bundle + "/Contents/MacOS");
    EXPECT_TRUE(WriteFile(bundle + "/Contents/Info.plist", InfoPlist(identifier, name)));
    return MakeBrowserAt(bundle + "/Contents/MacOS/" + name);
  }

  velmora_test::ScopedSettings settings_;
  velmora_test::TempDir dir_{"browser-choice-" + std::to_string(getpid()) + "-" +
                             velmora_test::CurrentTestName()};
  // Members are initialised in the order they are declared, so dir_ must stay above folder_, and
  // folder_ above record_.
  const std::string folder_ = dir_.path();
  const std::string record_ = folder_ + "/arguments";
  const std::string apps_ = velmora_test::TempRoot() + "/Applications";
};

TEST_F(BrowserChoiceTest, BrowserIsSupportedAndInstalledOrSaysWhy) {
  struct Case {
    const char* name;
    const char* setting;
    std::function<void(BrowserChoiceTest&)> install;
    bool installed;
    // The text error must hold after the call. A successful check has to leave the caller's string
    // alone, so those rows expect the preset "stale".
    const char* error;  // "stale": left as it was
  };
  const Case cases[] = {
      {"setting compared without case", "Chrome",
       [](BrowserChoiceTest& t) { t.SetTool("google-chrome", t.MakeBrowser("bin/google-chrome")); },
       true, "stale"},
      {"second program of a browser", "chrome",
       [](BrowserChoiceTest& t) { t.SetTool("chromium", t.MakeBrowser("bin/chromium")); }, true,
       "stale"},
      {"bundle with its executable", "seamonkey",
       [](BrowserChoiceTest& t) { t.MakeBundle("SeaMonkey", "org.mozilla.SeaMonkey"); }, true,
       "stale"},
      {"not in the table", "edge",
       [](BrowserChoiceTest& t) { t.SetTool("edge", t.MakeBrowser("bin/edge")); }, false,
       "browser-not-supported"},
      {"empty setting", "", [](BrowserChoiceTest&) {}, false, "browser-not-supported"},
      {"a name that only holds a supported one", "chrome ", [](BrowserChoiceTest&) {}, false,
       "browser-not-supported"},
      {"supported, no program here", "safari", [](BrowserChoiceTest&) {}, false,
       "browser-not-installed"},
      {"only in trash folders", "firefox",
       [](BrowserChoiceTest& t) {
         // Both programs of this browser go into a trash folder, each of a different layout. If
         // one were left out, the row would not show that both layouts are recognised.
         t.SetTool("firefox", t.MakeBrowser("home/.local/share/Trash/files/firefox"));
         t.SetTool("firefox-esr", t.MakeBrowser("Volume/.Trashes/501/firefox-esr"));
       },
       false, "browser-not-installed"},
      {"reached through a link into the trash", "firefox",
       [](BrowserChoiceTest& t) {
         const std::string thrown = t.MakeBrowser("home/.Trash/firefox");
         MakeFolders(t.folder_ + "/bin");
         // The link itself lies in an ordinary bin folder, so the browser is refused only if the
         // link is followed to where the file really is.
         EXPECT_EQ(symlink(thrown.c_str(), (t.folder_ + "/bin/firefox").c_str()), 0);
         t.SetTool("firefox", t.folder_ + "/bin/firefox");
       },
       false, "browser-not-installed"},
      {"not executable", "opera",
       [](BrowserChoiceTest& t) { t.SetTool("opera", t.MakeBrowser("bin/opera", 0644)); }, false,
       "browser-not-installed"},
      {"a folder, not a program", "opera",
       [](BrowserChoiceTest& t) {
         // A folder normally has execute permission too, so testing that permission alone would
         // accept it.
         MakeFolders(t.folder_ + "/bin/opera");
         t.SetTool("opera", t.folder_ + "/bin/opera");
       },
       false, "browser-not-installed"},
      {"bundle thrown away", "chrome",
       [](BrowserChoiceTest& t) {
         // The identifier is the right one and the executable is there; the .Trash folder in the
         // path is all that rules this bundle out.
         t.MakeBundle(".Trash/Google Chrome", "com.google.Chrome");
       },
       false, "browser-not-installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scopes the tool paths to one case, so the next starts again from the absent ones of SetUp.
    // The bin and Applications folders are emptied for the same reason.
    velmora_test::ScopedSettings scope;
    velmora_test::RemoveTree(folder_ + "/bin");
    velmora_test::RemoveTree(apps_);
    c.install(*this);
    NullWebSSOHelper helper;
    helper.browser = c.setting;
    std::string error = "stale";
    EXPECT_EQ(checkBrowserInstalled(&helper, error), c.installed);
    EXPECT_EQ(error, c.error);

    // The window toolkit's bridge asks the same question unless it overrides it.
    std::string reason = "stale";
    // Run with its own "stale" string, so the bridge has to set or leave the reason itself and
    // can't pass on the result of the call above.
    EXPECT_EQ(NullUIBridge().checkBrowserInstalled(&helper, reason), c.installed);
    EXPECT_EQ(reason, c.error);
  }
}

TEST_F(BrowserChoiceTest, CommandIsTheFirstInstalledProgramAndAPlainWebAddress) {
  // Both programs of "chrome" are installed once, before the loop, so most rows are decided by the
  // address or the setting. That is also why the loop clears only the Applications folder and not
  // bin.
  const std::string chrome = MakeBrowser("bin/google-chrome");
  const std::string chromium = MakeBrowser("bin/chromium");
  SetTool("google-chrome", chrome);
  SetTool("chromium", chromium);
  // Has a query and a fragment, since the address must come through unchanged as the command's
  // second item.
  const std::string address = "https://sso.example.com/signin?ctx=1#top";
  struct Case {
    const char* name;
    const char* setting;
    std::string address;
    std::function<void(BrowserChoiceTest&)> change;
    std::vector<std::string> command;  // empty: refused
  };
  const Case cases[] = {
      {"first program", "Chrome", address, [](BrowserChoiceTest&) {}, {chrome, address}},
      {"plain http", "chrome", "http://127.0.0.1:8080/p", [](BrowserChoiceTest&) {},
       {chrome, "http://127.0.0.1:8080/p"}},
      {"first one missing", "chrome", address,
       [](BrowserChoiceTest& t) { t.SetTool("google-chrome", t.folder_ + "/absent/chrome"); },
       {chromium, address}},
      {"bundle before programs", "chrome", address,
       [](BrowserChoiceTest& t) { t.MakeBundle("Google Chrome", "com.google.Chrome"); },
       {velmora_test::TempRoot() + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        address}},
      {"not supported", "edge", address, [](BrowserChoiceTest&) {}, {}},
      {"not installed", "firefox", address, [](BrowserChoiceTest&) {}, {}},
      {"white space", "chrome", "https://sso.example.com/a b", [](BrowserChoiceTest&) {}, {}},
      {"line feed", "chrome", "https://sso.example.com/a\nb", [](BrowserChoiceTest&) {}, {}},
      {"control byte", "chrome", std::string("https://sso.example.com/\x01"),
       [](BrowserChoiceTest&) {}, {}},
      {"non-ASCII", "chrome", "https://s\xc3\xa9.example.com/", [](BrowserChoiceTest&) {}, {}},
      {"file scheme", "chrome", "file:///etc/passwd", [](BrowserChoiceTest&) {}, {}},
      {"script scheme", "chrome", "javascript:alert(1)", [](BrowserChoiceTest&) {}, {}},
      {"an option, not an address", "chrome", "--remote-debugging-port=9222",
       [](BrowserChoiceTest&) {}, {}},
      {"empty", "chrome", "", [](BrowserChoiceTest&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::ScopedSettings scope;
    velmora_test::RemoveTree(apps_);
    c.change(*this);
    NullWebSSOHelper helper;
    helper.browser = c.setting;
    // A refused address must not touch the caller's command. Starting from an empty vector would
    // not show the difference between left alone and cleared.
    const std::vector<std::string> untouched = {"untouched"};
    std::vector<std::string> command = untouched;
    EXPECT_EQ(openUrlInNamedBrowser(&helper, c.address, command), !c.command.empty());
    EXPECT_EQ(command, c.command.empty() ? untouched : c.command);
  }
}

// Goes one step further than the table above: it runs the command to show that no shell gets to
// read the address on the way.
TEST_F(BrowserChoiceTest, HostileAddressReachesTheBrowserAsOneArgument) {
  SetTool("firefox", MakeBrowser("bin/firefox"));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A shell that expanded the address would create a file named x in its working directory. These
  // are the likely places: the test's own directory, the temporary folder and the browser's
  // folder.
  const std::vector<std::string> traps = {std::string(cwd) + "/x", folder_ + "/x",
                                          folder_ + "/bin/x"};
  // Checked beforehand, so that a file found after the launch can only have come from it.
  for (const std::string& trap : traps) ASSERT_FALSE(velmora_test::Exists(trap)) << trap;

  // The address contains no white space, which would get it refused before the launch; ${IFS}
  // would become white space only inside a shell. The quotes, backticks and $( ) each mean
  // something to a shell.
  const std::string address = "https://sso.example.com/p?q=\"a\"`touch${IFS}x`$(touch${IFS}x)";
  NullWebSSOHelper helper;
  helper.browser = "firefox";
  std::vector<std::string> command;
  ASSERT_TRUE(openUrlInNamedBrowser(&helper, address, command));
  // Without at least the program, command[0] and begin() + 1 below would be out of range.
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command.size(), 2u);

  int64_t errorCode = 0;
  // Starts at -1, so the 0 expected later has to come from the finished process.
  int64_t exitStatus = -1;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(command[0], {command.begin() + 1, command.end()},
                                          errorCode, true, exitStatus, false, false, nullptr));
  EXPECT_EQ(exitStatus, 0);
  // The leading 1 is the argument count. An address split in two would give 2, and an expanded one
  // would differ in its text.
  EXPECT_EQ(ReadFile(record_), "1\n" + address + "\n");
  for (const std::string& trap : traps) {
    EXPECT_FALSE(velmora_test::Exists(trap)) << trap;
    // Cleans up after a failure, since a leftover file would make the next run stop at the check
    // before the launch.
    unlink(trap.c_str());
  }
}

}  // namespace
