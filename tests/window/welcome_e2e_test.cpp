// The built installer run as the console user on a bundle copy, under an X server of the test's
// own: its page must reach the welcome screen, show it on screen, and take key presses. The
// screenshots stay in WELCOME_E2E_OUTPUT_DIR for a look after the run.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "PageDriver.h"
#include "TestHelpers.h"
#include "XvfbDisplay.h"

namespace velmora_test {
namespace {

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// "rgb(20, 99, 216)" as CSS and ImageMagick's "srgb(20,99,216)" both.
std::optional<Rgb> ParseRgb(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos) return std::nullopt;
  Rgb colour;
  if (std::sscanf(text.c_str() + open, "(%d ,%d ,%d", &colour.r, &colour.g, &colour.b) != 3)
    return std::nullopt;
  return colour;
}

bool Near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class WelcomeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = TestUser("velmora-user");
    if (!user_) GTEST_SKIP() << "needs root and the velmora-user account";
    std::string error;
    ASSERT_TRUE(UseOwnDisplay(&error)) << error;
    output_ = WELCOME_E2E_OUTPUT_DIR;
    MakeFolders(output_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 50 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) usleep(100 * 1000);
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  // The installer bundle alone (no packages beside it) with settings of its own, and the hook
  // where the installer looks for it, owned by the user who runs it.
  void MakeBundle() {
    const std::string bundle = dir_.path() + "/bundle/Install.app";
    MakeFolders(dir_.path() + "/bundle");
    ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", INSTALL_BUNDLE_DIR, bundle}).status);
    // The bundle's product description is the demo's; its services are never needed here.
    ASSERT_TRUE(CopyFile(std::string(DEMO_ESD_DIR) + "/Install.app/Contents/Resources/config.xml",
                         bundle + "/Contents/Resources/config.xml", 0644));
    program_ = bundle + "/Contents/MacOS/Install";
    ASSERT_TRUE(Exists(program_));
    root_ = dir_.path() + "/root";
    MakeFolders(root_);
    MakeConsoleUserHome(root_);
    Json::Value settings;
    settings["root"] = root_;
    settings["consoleUser"] = user_->name;
    settings["allowTestHook"] = true;
    Json::StreamWriterBuilder writer;
    ASSERT_TRUE(WriteFile(bundle + "/Contents/Resources/platform.json",
                          Json::writeString(writer, settings)));
    const std::string support = root_ + "/Library/Application Support/Zorvo";
    MakeFolders(support);
    ASSERT_EQ(0, chmod(support.c_str(), 0755));
    ASSERT_EQ(0, chown(support.c_str(), user_->uid, user_->gid));
    const std::string hook = support + "/HTMLViewTester.dylib";
    ASSERT_TRUE(CopyFile(TESTER_HOOK_PATH, hook, 0644));
    ASSERT_EQ(0, chmod(hook.c_str(), 0644));
    ASSERT_EQ(0, chown(hook.c_str(), user_->uid, user_->gid));
    // The hook's socket, in a folder the user can write.
    const std::string sockets = dir_.path() + "/socket";
    MakeFolders(sockets);
    ASSERT_EQ(0, chown(sockets.c_str(), user_->uid, user_->gid));
    socket_ = sockets + "/tester";
  }

  // The interactive run, as the user; its output goes to the output folder.
  void Start() {
    const std::string home = root_ + "/Users/" + user_->name;
    std::vector<std::string> environment = {
        std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + home, "USER=" + user_->name,
        "LOGNAME=" + user_->name, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const std::string socketOption = "--testerSocket=" + socket_;
    const std::string console = output_ + "/installer-output.txt";
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* argv[] = {program_.c_str(), socketOption.c_str(), nullptr};
    const uid_t uid = user_->uid;
    const gid_t gid = user_->gid;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      FILE* out = std::freopen(console.c_str(), "w", stdout);
      if (out != nullptr) dup2(fileno(out), 2);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
      execve(argv[0], const_cast<char* const*>(argv), envp.data());
      _exit(121);
    }
  }

  std::string Log() const {
    return ReadFile(root_ + "/Users/" + user_->name + "/Library/Logs/Velmora/ZVL/YRT.log");
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // The installer's window: its X id, once it is there.
  std::string Window() const {
    const ProgramRun search = RunProgram("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                                              std::to_string(pid_)});
    if (search.status != 0) return "";
    return search.output.substr(0, search.output.find('\n'));
  }

  // Screen position of the window's top-left corner.
  static std::optional<std::pair<int, int>> Position(const std::string& window) {
    const ProgramRun geometry =
        RunProgram("/usr/bin/xdotool", {"getwindowgeometry", "--shell", window});
    int x = -1, y = -1;
    const size_t atX = geometry.output.find("X=");
    const size_t atY = geometry.output.find("Y=");
    if (geometry.status != 0 || atX == std::string::npos || atY == std::string::npos)
      return std::nullopt;
    x = std::atoi(geometry.output.c_str() + atX + 2);
    y = std::atoi(geometry.output.c_str() + atY + 2);
    return std::make_pair(x, y);
  }

  // The whole screen as PNG in the output folder.
  std::string Screenshot(const std::string& name) const {
    const std::string path = output_ + "/" + name + ".png";
    unlink(path.c_str());
    RunProgram("/usr/bin/import", {"-window", "root", path});
    return path;
  }

  static std::string Pixel(const std::string& png, int x, int y) {
    return Trimmed(RunProgram("/usr/bin/convert",
                              {png, "-format",
                               "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                               "info:"})
                       .output);
  }

  static int Colours(const std::string& png) {
    return std::atoi(RunProgram("/usr/bin/convert", {png, "-format", "%k", "info:"}).output.c_str());
  }

  std::optional<platform::UserInfo> user_;
  TempDir dir_{"welcome-e2e-" + std::to_string(getpid())};
  std::string output_;
  std::string program_;
  std::string root_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(WelcomeE2ETest, WelcomeShowsOnScreenAndTabEnterContinues) {
  ASSERT_NO_FATAL_FAILURE(MakeBundle());
  ASSERT_NO_FATAL_FAILURE(Start());
  PageDriver driver;
  ASSERT_TRUE(driver.connect(socket_, 30000))
      << driver.lastError() << "\n" << ReadFile(output_ + "/installer-output.txt") << Log();
  EXPECT_TRUE(driver.waitForScreen("main", "welcome", 60000))
      << driver.lastError() << "\n" << Log();
  // The page's "documentReady" started the workflow.
  EXPECT_TRUE(Logged("Performing operations for state: SHOW_WELCOME_SCREEN")) << Log();

  // Where the Continue button is in the view, and the colour the page gives it.
  const auto button = driver.run(
      "main",
      "(function () { var b = document.getElementById('continue');"
      " var r = b.getBoundingClientRect();"
      " return {x: r.left + r.width / 2, y: r.top + r.height / 2,"
      " colour: getComputedStyle(b).backgroundColor,"
      " focused: document.activeElement === b}; })()");
  ASSERT_TRUE(button) << driver.lastError();
  const auto expected = ParseRgb((*button)["colour"].asString());
  ASSERT_TRUE(expected) << (*button)["colour"].asString();

  std::string window;
  for (int i = 0; i < 50 && window.empty(); ++i) {
    window = Window();
    if (window.empty()) usleep(200 * 1000);
  }
  ASSERT_FALSE(window.empty()) << "no installer window";
  const auto corner = Position(window);
  ASSERT_TRUE(corner);
  const int x = corner->first + static_cast<int>((*button)["x"].asDouble());
  const int y = corner->second + static_cast<int>((*button)["y"].asDouble());

  // The page draws a little after the screen name changes: poll the screen.
  std::string shot;
  std::string seen;
  bool drawn = false;
  for (int i = 0; i < 20 && !drawn; ++i) {
    shot = Screenshot("welcome");
    seen = Pixel(shot, x, y);
    const auto colour = ParseRgb(seen);
    drawn = colour && Near(*colour, *expected);
    if (!drawn) usleep(500 * 1000);
  }
  EXPECT_GT(Colours(shot), 2) << "blank screen in " << shot;
  EXPECT_TRUE(drawn) << "at " << x << "," << y << " the screen shows " << seen << ", the button is "
                     << (*button)["colour"].asString() << "; see " << shot;

  // Real key presses on the focused window.
  ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", {"windowfocus", "--sync", window}).status);
  // The log keeps no trace-level lines, so "welcomeContinue" shows by what it does: it asks for
  // administrator rights, and the answer is logged either way.
  const char* granted = "Performing operations for state: START_SIGNIN_WORKFLOW";
  const char* refused = "User cancelled on elevation permission.";
  EXPECT_FALSE(Logged(granted) || Logged(refused));
  RunProgram("/usr/bin/xdotool", {"key", "--delay", "100", "Tab", "Return"});
  bool continued = false;
  for (int i = 0; i < 100 && !continued; ++i) {
    continued = Logged(granted) || Logged(refused);
    if (!continued) usleep(100 * 1000);
  }
  if (!continued) {
    const auto focus = driver.run(
        "main", "(document.activeElement ? document.activeElement.id : '-') + ' ' + document.hasFocus()");
    ADD_FAILURE() << "Tab and Enter did not continue; focus: "
                  << (focus ? focus->asString() : driver.lastError()) << "\n" << Log();
  }
  Screenshot("after-continue");

  // No script error reached the log.
  const std::string log = Log();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // The page's error handler logs through the bridge at the error level, tagged JS.
    EXPECT_FALSE(line.find("[ERROR]") != std::string::npos &&
                 line.find(" | JS | ") != std::string::npos)
        << line;
    start = end + 1;
  }
  EXPECT_TRUE(WriteFile(output_ + "/YRT.log", log));
}

}  // namespace
}  // namespace velmora_test
