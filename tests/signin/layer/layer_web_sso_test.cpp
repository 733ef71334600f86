/*
 * Checks how a sign-in address is handed to an external browser, first with a recording launcher
 * and then with the real one. The fixture installs one fake browser program, and its Helper builds
 * the object under test around a FakeLauncher whose log the fixture shares. A test then opens an
 * address and compares the commands, the default-browser opens and the two reported events with
 * what it expects. The last test starts a small shell script through SystemBrowserLauncher and
 * reads back what that script wrote about its arguments and user.
 */
#include "WebSSOHelperImpl.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "LayerFixture.h"
#include "RecordedCallPrinter.h"
#include "TestRoot.h"

namespace {

using Argv = std::vector<std::string>;

const char* const kBrowserPrograms[] = {"google-chrome", "chromium", "firefox", "firefox-esr",
                                        "opera", "seamonkey"};

// Records what would be started; answers with the chosen status and opener result.
class FakeLauncher : public BrowserLauncher {
 public:
  // Held by shared pointer because the launcher itself is moved into the helper; the fixture keeps
  // this half to read after the call.
  struct Log {
    std::vector<Argv> commands;
    std::vector<std::string> defaultOpens;
  };
  FakeLauncher(std::shared_ptr<Log> log, int status, bool opens)
      : log_(std::move(log)), status_(status), opens_(opens) {}
  int runCommand(const Argv& argv) override {
    log_->commands.push_back(argv);
    return status_;
  }
  bool openInDefaultBrowser(const std::string& address) override {
    log_->defaultOpens.push_back(address);
    return opens_;
  }

 private:
  std::shared_ptr<Log> log_;
  int status_;
  bool opens_;
};

class WebSSOTest : public layer_test::LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    // Only the browsers a test installs count; what this machine has never does.
    chrome_ = dir_.path() + "/bin/google-chrome";
    velmora_test::MakeFolders(dir_.path() + "/bin");
    ASSERT_TRUE(velmora_test::WriteFile(chrome_, "#!/bin/sh\nexit 0\n", 0755));
    settings_.Change([&](platform::Settings& s) {
      // Every name is first pointed at a path that was never created, then google-chrome is
      // overwritten with the real script. In the reverse order the loop would hide the one
      // installed browser.
      for (const char* name : kBrowserPrograms) s.tools[name] = dir_.path() + "/absent/" + name;
      s.tools["google-chrome"] = chrome_;
    });
  }

  // Each call starts from nothing: a new log and cleared event recorders. Expectations therefore
  // cover only what happened since the latest Helper call, and log_ no longer shows what an
  // earlier helper did.
  std::unique_ptr<WebSSOHelperImpl> Helper(const std::string& browser, int status = 0,
                                           bool opens = true) {
    log_ = std::make_shared<FakeLauncher::Log>();
    qtr_->recorder.clear();
    ingest_->recorder.clear();
    return std::make_unique<WebSSOHelperImpl>(browser,
                                              std::make_unique<FakeLauncher>(log_, status, opens));
  }

  // Both events of the outcome, with the browser as configured.
  void ExpectOutcome(const std::string& outcome, const std::string& value,
                     const std::string& browser) {
    // The expected call goes through a recorder of the same kind and the whole lists are compared,
    // so a missing, additional or repeated event fails as well as a wrong argument.
    seams::CallRecorder qtr;
    qtr.record("sendServiceEventWithParams", outcome,
               std::map<std::string, std::string>{{"webSSOBrowser", browser}});
    EXPECT_EQ(qtr_->recorder.calls(), qtr.calls());
    seams::CallRecorder ingest;
    ingest.record("sendEvent", outcome, "SSO", "render", "system-browser", value,
                  std::map<std::string, std::string>{{"consumer.name", browser}});
    EXPECT_EQ(ingest_->recorder.calls(), ingest.calls());
  }

  std::string chrome_;
  std::shared_ptr<FakeLauncher::Log> log_;
};

// The query is part of the fixture's data: the log test searches for "id=42" to prove that it was
// left out.
const char kAddress[] = "https://signin.velmora-services.invalid/sso/start?id=42";

TEST_F(WebSSOTest, EachOutcomeSendsItsEventsAndReportsWhetherABrowserStarted) {
  struct Case {
    const char* name;
    const char* browser;
    int status;         // of the named browser's command
    bool defaultOpens;  // the default-browser opener's answer
    const char* outcome;
    const char* value;
    bool commandRun;
    bool defaultOpened;
    bool result;
  };
  // The result follows the last launcher asked. With "chrome" and status 1 the command is
  // recorded, the default opener is tried next, and its true becomes the result; with status 127
  // and an opener that answers false, the result is false. A browser that is unknown or not
  // installed skips the command, so its status of 0 plays no part.
  const Case cases[] = {
      {"recognised, started", "chrome", 0, true, WebSSOHelperImpl::kSuccess, "browser", true,
       false, true},
      {"configured with capitals", "Chrome", 0, true, WebSSOHelperImpl::kSuccess, "browser", true,
       false, true},
      {"recognised, command failed", "chrome", 1, true, WebSSOHelperImpl::kFallback,
       "system-browser", true, true, true},
      {"command failed, no default browser either", "chrome", 127, false,
       WebSSOHelperImpl::kFallback, "system-browser", true, true, false},
      {"supported, not installed here", "Firefox", 0, true, WebSSOHelperImpl::kFallback,
       "system-browser", false, true, true},
      {"unknown browser", "lynx", 0, true, WebSSOHelperImpl::kUnidentified,
       "default-system-browser", false, true, true},
      {"empty setting", "", 0, true, WebSSOHelperImpl::kUnidentified, "default-system-browser",
       false, true, true},
      {"unknown, no default browser", "lynx", 0, false, WebSSOHelperImpl::kUnidentified,
       "default-system-browser", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = Helper(c.browser, c.status, c.defaultOpens);
    EXPECT_EQ(helper->openUrlInExternalBrowser(kAddress), c.result);
    ExpectOutcome(c.outcome, c.value, c.browser);
    // One command of exactly two elements, the program's full path and the untouched address, or
    // no command at all.
    const std::vector<Argv> commands =
        c.commandRun ? std::vector<Argv>{{chrome_, kAddress}} : std::vector<Argv>();
    EXPECT_EQ(log_->commands, commands);
    const std::vector<std::string> opens =
        c.defaultOpened ? std::vector<std::string>{kAddress} : std::vector<std::string>();
    EXPECT_EQ(log_->defaultOpens, opens);
  }
}

TEST_F(WebSSOTest, TheBrowserIsLookedUpInLowerCaseAndTheLogShowsNoFullAddress) {
  auto helper = Helper("Chrome");
  EXPECT_EQ(helper->browser, "chrome");
  EXPECT_EQ(helper->browserAsConfigured, "Chrome");
  EXPECT_TRUE(helper->openUrlInExternalBrowser(kAddress));
  EXPECT_EQ(AllLogText().find("id=42"), std::string::npos);
}

TEST_F(WebSSOTest, AServerAddressIsOneArgumentOrRefused) {
  // Quotes, command substitutions, backticks, semicolons and pipes must arrive unchanged as a
  // single element of the argument vector.
  const char* const passed[] = {
      "https://h.velmora-services.invalid/a\"b\"?q=\"'x'\"",
      "https://h.velmora-services.invalid/$(id)?x=$(touch%20/tmp/p)",
      "https://h.velmora-services.invalid/`id`;id|id&&id",
  };
  for (const char* address : passed) {
    SCOPED_TRACE(address);
    auto helper = Helper("chrome");
    EXPECT_TRUE(helper->openUrlInExternalBrowser(address));
    EXPECT_EQ(log_->commands, (std::vector<Argv>{{chrome_, address}}));
  }
  // Whitespace and control characters, schemes other than https, a bare path, an option-like
  // string and the empty string are turned away.
  const char* const refused[] = {
      "https://h.velmora-services.invalid/a\nid",
      "https://h.velmora-services.invalid/a b",
      "https://h.velmora-services.invalid/a\tb",
      "http://h.velmora-services.invalid/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "/usr/bin/id",
      "--new-window=https://h.velmora-services.invalid/",
      "",
  };
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    auto helper = Helper("chrome");
    EXPECT_FALSE(helper->openUrlInExternalBrowser(address));
    EXPECT_TRUE(log_->commands.empty());
    EXPECT_TRUE(log_->defaultOpens.empty());
    // A refused address is reported as unidentified even though chrome is recognised and
    // installed, and the default browser is not tried either.
    ExpectOutcome(WebSSOHelperImpl::kUnidentified, "default-system-browser", "chrome");
  }
  // Plain http only to loopback, and only with the setting.
  const std::string loopback = "http://127.0.0.1:8080/sso";
  // This relies on the loopback setting being on when the test begins; the same address is refused
  // once it is switched off.
  EXPECT_TRUE(Helper("chrome")->openUrlInExternalBrowser(loopback));
  settings_.Change([](platform::Settings& s) { s.allowLoopbackHttp = false; });
  EXPECT_FALSE(Helper("chrome")->openUrlInExternalBrowser(loopback));
}

// The real launcher: the program gets the address as its one argument, no shell reads it, and
// a root process starts the browser as the console user.
TEST(SystemBrowserLauncherTest, RunsTheArgumentVectorAndReportsTheExitStatus) {
  // The process id keeps the files of test runs going on at the same time apart.
  const std::string tag = std::to_string(getpid());
  velmora_test::TempDir dir("signin-layer-launcher-" + tag);
  uid_t uid = geteuid();
  std::string records = dir.path();
  // As root, the script is expected to run under the console user's id, so the record moves from
  // the temporary folder to that user's folder under the test root, and the expected uid changes
  // with it.
  if (uid == 0) {
    const struct passwd* user = getpwnam(velmora_test::ConsoleUserName().c_str());
    ASSERT_NE(user, nullptr) << "needs the test console user";
    uid = user->pw_uid;
    records = velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName();
  }
  const std::string record = records + "/browser-" + tag;
  const std::string program = dir.path() + "/browser";
  const std::string address = "https://h.velmora-services.invalid/\"$(id)\"`id`;id";
  for (int status : {0, 3}) {
    SCOPED_TRACE(status);
    // Without this, the record of the run with status 0 could satisfy the check of the run with
    // status 3 even if the script never ran.
    unlink(record.c_str());
    // The script writes its argument count, each argument in brackets and its user id, then exits
    // with the chosen status. For uid 501 the record reads "1", the bracketed address and "501" on
    // three lines; a split address would raise the count.
    ASSERT_TRUE(velmora_test::WriteFile(
        program,
        "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; id -u; } > '" +
            record + "'\nexit " + std::to_string(status) + "\n",
        0755));
    SystemBrowserLauncher launcher;
    EXPECT_EQ(launcher.runCommand({program, address}), status);
    EXPECT_EQ(velmora_test::ReadFile(record),
              "1\n[" + address + "]\n" + std::to_string(uid) + "\n");
  }
  // The record can lie outside the temporary folder, so it is removed by hand.
  unlink(record.c_str());
  // A program that is not given by an absolute path yields -1, which differs from both exit
  // statuses used above.
  EXPECT_EQ(SystemBrowserLauncher().runCommand({"relative/browser", address}), -1);
}

}  // namespace
