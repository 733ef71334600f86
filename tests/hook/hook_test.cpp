// The automation hook loaded as the installer loads it, driven through its socket.

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HtmlView.h"
#include "MainThread.h"
#include "PumpedLoop.h"
#include "PageDriver.h"
#include "SafeJson.h"
#include "TestHelpers.h"

namespace {

using velmora_test::PageDriver;

// What a view's page answers: ran or not, and the result text.
using PageHandler = std::function<bool(const std::string& script, std::string& result)>;

// What one page was asked and how it answers. The test keeps a share of it, while the delegate
// fills it from whichever thread runs the script. Both lists grow together, so the same index
// means the same call.
struct ViewRecord {
  std::mutex mutex;
  PageHandler handler;
  std::vector<std::string> scripts;
  std::vector<int32_t> frames;
};

// A view whose page is a script handler of the test.
class ScriptedDelegate : public WebViewDelegate {
 public:
  explicit ScriptedDelegate(std::shared_ptr<ViewRecord> record) : record_(std::move(record)) {}
  bool createWebView(const HtmlViewInitData&) override { return true; }
  bool deleteWebView() override { return true; }
  bool setUrl(const std::string&) override { return true; }
  bool sendMessageToView(const std::string&, const std::string&) override { return true; }
  bool executeScript(const std::string& script, int32_t frameIndex, std::string& result) override {
    // The handler is copied under the lock and called without it, so the record is not locked
    // while the test's code runs.
    PageHandler handler;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->scripts.push_back(script);
      record_->frames.push_back(frameIndex);
      handler = record_->handler;
    }
    // A view without a handler behaves like one whose script did not run.
    return handler ? handler(script, result) : false;
  }
  void showView() override {}
  void hideView() override {}
  void ResizeView(int32_t, int32_t, int32_t, int32_t) override {}
  bool setAuthProxy(const std::string&, const std::string&) override { return true; }
  void* getWebView() override { return nullptr; }

 private:
  std::shared_ptr<ViewRecord> record_;
};

struct Hook {
  void (*initialize)(int, char**) = nullptr;
  void (*registerView)(const char*, HtmlView*) = nullptr;
  void (*finalize)() = nullptr;
};

// The library is loaded once for the process and stays loaded, so its global server outlives a
// single test and has to be finalized after each one. If loading fails, the pointers stay null and
// SetUp stops every test.
const Hook& LoadedHook() {
  static const Hook hook = [] {
    Hook loaded;
    // RTLD_NOW resolves the library's functions here, so a missing one fails the load instead of a
    // later call.
    void* library = dlopen(VELMORA_TESTER_HOOK_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      ADD_FAILURE() << dlerror();
      return loaded;
    }
    loaded.initialize = reinterpret_cast<void (*)(int, char**)>(dlsym(library, "initializeTester"));
    loaded.registerView =
        reinterpret_cast<void (*)(const char*, HtmlView*)>(dlsym(library, "registerHTMLView"));
    loaded.finalize = reinterpret_cast<void (*)()>(dlsym(library, "finalizeTester"));
    return loaded;
  }();
  return hook;
}

// One request line as written, one answer line as read: for what the driver would never send.
std::string Exchange(int fd, const std::string& line) {
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return "(send failed)";
  }
  std::string answer;
  char byte;
  // Reading byte by byte stops exactly at the newline, so nothing of a following answer is taken.
  while (recv(fd, &byte, 1, 0) == 1) {
    if (byte == '\n') return answer;
    answer += byte;
  }
  // Marks an answer cut off by a closed connection or by the receive timeout, so it cannot pass
  // for a complete one.
  return answer + "(closed)";
}

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  // A missing answer fails the test after 30 seconds instead of hanging it.
  const timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  return fd;
}

// Gives each test an empty folder, a socket path in it and a factory for scripted views. Nothing
// is served until the test calls Serve() or Initialize(), and views must be added after that,
// since the hook ignores registrations while it has no server.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_ = LoadedHook();
    // A failed assertion here skips the test's body, but TearDown still runs, which is why it
    // checks finalize for null.
    ASSERT_NE(nullptr, hook_.initialize);
    ASSERT_NE(nullptr, hook_.registerView);
    ASSERT_NE(nullptr, hook_.finalize);
    // Traversable by everyone, so only the socket's own mode keeps other users out.
    char pattern[] = "/tmp/velmora-hook-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    chmod(folder_.c_str(), 0755);
    socket_ = folder_ + "/tester.sock";
    // The record is looked up when a view is created, not when the factory is set, so each view
    // gets the one AddView has just made.
    HtmlView::setDelegateFactory([this]() -> std::unique_ptr<WebViewDelegate> {
      return std::make_unique<ScriptedDelegate>(nextRecord_);
    });
  }

  void TearDown() override {
    // Finalizing joins the server's thread, so no script can be running in a view when the views
    // are destroyed next. The factory refers to this fixture and must be gone before it.
    if (hook_.finalize != nullptr) hook_.finalize();
    views_.clear();
    HtmlView::setDelegateFactory(nullptr);
    velmora_test::RemoveTree(folder_);
  }

  void Initialize(const std::vector<std::string>& arguments) {
    // The first text stands for the program's name, which the hook skips as it does in a real
    // argv.
    std::vector<std::string> texts = {"Install"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken after the last insertion, because a growing vector would move the
    // strings. The final null is not counted in argc.
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    hook_.initialize(static_cast<int>(texts.size()), argv.data());
  }

  // Another option comes first, so the hook has to search the arguments for its own.
  void Serve() { Initialize({"--locale=en_US", "--testerSocket=" + socket_}); }

  // A view under the name whose page answers through the handler.
  std::shared_ptr<ViewRecord> AddView(const std::string& name, PageHandler handler) {
    // The new record must be in place before create(), which calls the factory that reads it.
    nextRecord_ = std::make_shared<ViewRecord>();
    nextRecord_->handler = std::move(handler);
    views_.push_back(std::make_unique<HtmlView>());
    EXPECT_TRUE(views_.back()->create(HtmlViewInitData()));
    hook_.registerView(name.c_str(), views_.back().get());
    // A later AddView replaces the fixture's pointer, so a test that needs an earlier record keeps
    // this returned one.
    return nextRecord_;
  }

  static PageHandler Answer(bool ran, const std::string& text) {
    // The text and the flag are captured by copy, because the handler outlives this call.
    return [=](const std::string&, std::string& result) {
      result = text;
      return ran;
    };
  }

  Hook hook_;
  std::string folder_;
  std::string socket_;
  std::shared_ptr<ViewRecord> nextRecord_;
  std::vector<std::unique_ptr<HtmlView>> views_;
};

TEST_F(HookTest, RunAnswersThePageResultOrWhyItFailed) {
  // When answered is false, value is a part of the expected error and not a result.
  struct Case {
    const char* name;
    PageHandler page;
    bool answered;
    const char* value;  // the result as JSON text, or text the error holds
  };
  const Case cases[] = {
      {"number", Answer(true, "42"), true, "42"},
      {"object", Answer(true, R"({"a":[1,"x\ny"],"b":null})"), true,
       R"({"a":[1,"x\ny"],"b":null})"},
      {"undefined", Answer(true, "undefined"), true, "null"},
      {"nothing", Answer(true, ""), true, "null"},
      {"not JSON", Answer(true, "{half"), false, "not JSON: {half"},
      {"text after the value", Answer(true, "1 2"), false, "not JSON"},
      {"exception", Answer(false, "ReferenceError: x"), false, "ReferenceError: x"},
      {"throwing view",
       [](const std::string&, std::string&) -> bool { throw std::runtime_error("gone"); }, false,
       "the view failed: gone"},
  };
  Serve();
  // The view starts without a handler; each case below gives it one, so all of them share one view
  // and one connection.
  AddView("main", nullptr);
  PageDriver driver;
  ASSERT_TRUE(driver.connect(socket_, 5000)) << driver.lastError();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nextRecord_->handler = c.page;
    const auto result = driver.run("main", "probe()");
    ASSERT_EQ(c.answered, result.has_value()) << driver.lastError();
    if (c.answered) {
      Json::Value expected;
      // Both sides are compared as parsed values, so spacing and the order of members do not
      // matter.
      ASSERT_TRUE(safejson::Parse(c.value, &expected, true));
      EXPECT_EQ(expected, *result);
    } else {
      EXPECT_NE(std::string::npos, driver.lastError().find(c.value)) << driver.lastError();
    }
    // A script that fails, or a view that throws, costs the client an error answer but not its
    // connection.
    EXPECT_TRUE(driver.connected());
  }
}

TEST_F(HookTest, ScriptsReachTheNamedViewVerbatim) {
  Serve();
  auto main = AddView("main", Answer(true, "1"));
  auto kavix = AddView("kavix", Answer(true, "2"));
  PageDriver driver;
  ASSERT_TRUE(driver.connect(socket_, 5000)) << driver.lastError();
  // Quotes, backslashes, line breaks and non-ASCII letters have to survive the trip through JSON.
  // A raw newline would cut the request in two, since requests end at newlines.
  const std::string script = "say(\"q'uo\\\"te\",\n`${x}`, '</script>', 'Zürich ✓')\r\n";
  const auto result = driver.run("kavix", script);
  ASSERT_TRUE(result) << driver.lastError();
  EXPECT_EQ(Json::Value(2), *result);
  EXPECT_TRUE(main->scripts.empty());
  ASSERT_EQ(1u, kavix->scripts.size());
  EXPECT_EQ(script, kavix->scripts[0]);
  // Without a frame given, the script goes to the page itself.
  EXPECT_EQ(0, kavix->frames[0]);
  // A name registered again names the new view; a null view removes the name.
  auto type3 = AddView("kavixType3", Answer(true, "3"));
  auto replaced = AddView("kavixType3", Answer(true, "4"));
  // value_or turns a failed run into null, which differs from 4, so the test fails cleanly instead
  // of reading an empty optional.
  EXPECT_EQ(Json::Value(4), driver.run("kavixType3", "x").value_or(Json::Value()));
  // The first view of that name was never asked, so the replacement took effect before the run.
  EXPECT_TRUE(type3->scripts.empty());
  hook_.registerView("kavixType3", nullptr);
  EXPECT_FALSE(driver.run("kavixType3", "x"));
  EXPECT_NE(std::string::npos, driver.lastError().find("no view named")) << driver.lastError();
}

using velmora_test::PumpedLoop;

TEST_F(HookTest, ScriptsRunOnTheHostsWindowThread) {
  PumpedLoop loop;
  uithread::SetMainLoop(&loop);
  Serve();
  std::thread::id ranOn;
  AddView("main", [&](const std::string&, std::string& result) {
    ranOn = std::this_thread::get_id();
    result = "1";
    return true;
  });
  std::atomic<bool> finished{false};
  bool answered = false;
  // The driver needs a thread of its own: this thread has to pump the loop, and waiting here for
  // an answer would block the script that the answer depends on.
  std::thread client([&] {
    PageDriver driver;
    answered = driver.connect(socket_, 5000) && driver.run("main", "1").has_value();
    // Set before the wake-up, so the loop finds its condition true when it looks again.
    finished = true;
    loop.wake();
  });
  const bool pumped = loop.pumpUntil([&] { return finished.load(); }, std::chrono::seconds(30));
  // answered and ranOn are plain variables, and are read only after this join.
  client.join();
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave a
  // pointer to a loop that no longer exists.
  uithread::SetMainLoop(nullptr);
  ASSERT_TRUE(pumped);
  EXPECT_TRUE(answered);
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

TEST_F(HookTest, BadRequestsAreAnsweredAndTheConnectionStays) {
  // Each line breaks a different rule: no JSON, not an object, text after the object, no op, an
  // unknown op, no view, no script, a script that is not text, an unknown view, and frames out of
  // range or of the wrong type. The last has both op and view of the wrong type.
  const char* const bad[] = {
      "not json",
      "[1,2]",
      R"({"op":"run","view":"main"} trailing)",
      R"({"id":7,"view":"main","script":"1"})",
      R"({"op":"fly","view":"main"})",
      R"({"op":"run","script":"1"})",
      R"({"op":"run","view":"main"})",
      R"({"op":"run","view":"main","script":5})",
      R"({"op":"run","view":"nowhere","script":"1"})",
      R"({"op":"run","view":"main","script":"1","frame":7})",
      R"({"op":"run","view":"main","script":"1","frame":"0"})",
      R"({"op":{"a":1},"view":["main"],"script":"1"})",
  };
  Serve();
  auto main = AddView("main", Answer(true, "true"));
  const int fd = ConnectTo(socket_);
  ASSERT_GE(fd, 0);
  for (const char* line : bad) {
    const std::string answer = Exchange(fd, std::string(line) + "\n");
    Json::Value parsed;
    // Even a line that cannot be parsed has to get an answer that can.
    ASSERT_TRUE(safejson::Parse(answer, &parsed, true)) << line << " -> " << answer;
    EXPECT_EQ(Json::Value(false), parsed["ok"]) << line;
    EXPECT_TRUE(parsed["error"].isString() && !parsed["error"].asString().empty()) << line;
  }
  // Every check comes before a script is run, so none of the bad lines reached the page.
  EXPECT_TRUE(main->scripts.empty());
  const std::string good = Exchange(fd, R"({"id":"a","op":"run","view":"main","script":"1"})"
                                        "\n");
  // The text can be compared exactly because the hook writes no spaces and JsonCpp keeps members
  // sorted by name: id, ok, result.
  EXPECT_EQ(R"({"id":"a","ok":true,"result":true})", good);
  // A line that never ends is answered once, then the connection goes.
  // The tester may answer and close before the whole line is sent: the send may fail, the
  // answer is still there to read.
  const std::string endless(1100000, 'x');
  (void)send(fd, endless.data(), endless.size(), MSG_NOSIGNAL);
  // The 1,100,000 bytes exceed the 1,048,576 that the server holds for a line without an end, so
  // the answer comes although no newline was sent.
  std::string answer;
  for (char c; recv(fd, &c, 1, 0) == 1 && c != '\n';) answer += c;
  EXPECT_NE(std::string::npos, answer.find("too long")) << answer;
  char byte;
  EXPECT_GE(0, recv(fd, &byte, 1, 0));  // closed, or reset over what it never read
  close(fd);
}

TEST_F(HookTest, DriverReadsScreensAndClicks) {
  Serve();
  // Counts only the snapshots, as the other two kinds of script return before it is raised.
  int polls = 0;
  // Tells the scripts apart by their text: the test's own, then a click by its querySelector, and
  // anything else is taken for the snapshot.
  auto main = AddView("main", [&](const std::string& script, std::string& result) {
    if (script == "extra()") {
      result = "[1]";
    } else if (script.find("querySelector") != std::string::npos) {
      result = script.find("\"#next\"") != std::string::npos ? "true" : "false";
    } else {
      // The page shows the spinner for two polls, then the welcome.
      result = ++polls <= 2 ? R"({"screen":null,"title":"Zorvo"})"
                            : R"({"screen":"welcome","title":"Zorvo Velmora"})";
    }
    return true;
  });
  PageDriver driver;
  ASSERT_TRUE(driver.connect(socket_, 5000)) << driver.lastError();
  const auto first = driver.snapshot("main");
  ASSERT_TRUE(first) << driver.lastError();
  // The page's null screen arrives as an empty optional.
  EXPECT_FALSE(first->screen);
  EXPECT_EQ("Zorvo", first->title);
  EXPECT_TRUE(driver.waitForScreen("main", "welcome", 10000)) << driver.lastError();
  // The first snapshot was poll 1. The wait then saw the spinner at poll 2 and the welcome at poll
  // 3, and stopped there.
  EXPECT_EQ(3, polls);
  // The page stays on the welcome, so the wait runs out, and its error has to name the screen that
  // was seen instead.
  EXPECT_FALSE(driver.waitForScreen("main", "finish", 300));
  EXPECT_NE(std::string::npos, driver.lastError().find("welcome")) << driver.lastError();
  // The handler is called twice for this one request, first for the snapshot and then for extra(),
  // whose result comes back as the value.
  const auto withScript = driver.snapshot("main", "extra()");
  ASSERT_TRUE(withScript) << driver.lastError();
  EXPECT_EQ("welcome", withScript->screen.value_or(""));
  ASSERT_TRUE(withScript->value.isArray());
  EXPECT_EQ(Json::Value(1), withScript->value[0]);

  EXPECT_TRUE(driver.click("main", "#next")) << driver.lastError();
  EXPECT_FALSE(driver.click("main", "#none"));
  // The selector is a string literal of the script, whatever it holds.
  EXPECT_FALSE(driver.click("main", "a[title=\"x')\"]"));
  // The selector's own double quotes must be escaped inside the literal; otherwise they would end
  // it and the rest would run as code.
  EXPECT_NE(std::string::npos, main->scripts.back().find(R"("a[title=\"x')\"]")"))
      << main->scripts.back();
  // A view that is not there yet is waited for, up to the bound.
  EXPECT_FALSE(driver.waitForScreen("kavix", "signin", 300));
  EXPECT_TRUE(driver.connected());
}

TEST_F(HookTest, TheSocketIsTheRunningUsersAloneAndServesTwoClients) {
  Serve();
  AddView("main", Answer(true, "\"hi\""));
  struct stat status;
  ASSERT_EQ(0, lstat(socket_.c_str(), &status));
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra one
  // would show too.
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ(geteuid(), status.st_uid);
  // Nothing of the private folder it was made in stays beside it.
  EXPECT_EQ(std::vector<std::string>{"tester.sock"}, velmora_test::FolderEntries(folder_));

  PageDriver first;
  PageDriver second;
  ASSERT_TRUE(first.connect(socket_, 5000)) << first.lastError();
  ASSERT_TRUE(second.connect(socket_, 5000)) << second.lastError();
  // The later client is asked first, so answers do not depend on the order of connecting.
  EXPECT_EQ(Json::Value("hi"), second.run("main", "1").value_or(Json::Value()));
  EXPECT_EQ(Json::Value("hi"), first.run("main", "1").value_or(Json::Value()));
  // Dropping the first client moves the second one down in the server's list, and it must still be
  // served from there.
  first.disconnect();
  EXPECT_EQ(Json::Value("hi"), second.run("main", "1").value_or(Json::Value()));
}

TEST_F(HookTest, AnotherUserCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct passwd* intruder = getpwnam("velmora-intruder");
  if (intruder == nullptr) GTEST_SKIP() << "needs the velmora-intruder account";
  // getpwnam returns storage that a later call may overwrite, so the two numbers are copied.
  const uid_t uid = intruder->pw_uid;
  const gid_t gid = intruder->pw_gid;
  Serve();
  ASSERT_TRUE(velmora_test::Exists(socket_));
  const std::string path = socket_;
  // Output still in buffers is written now, so the child does not inherit a copy of it.
  fflush(nullptr);
  const pid_t child = fork();
  // The child has only this thread and leaves by _exit on each path, so it never reaches TearDown,
  // where it would act on the parent's socket and folder.
  if (child == 0) {
    // Groups are given up before the user id, because a process that is no longer root may not
    // change them.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(10);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) _exit(11);
    // EACCES shows that the kernel refused because of the socket's mode. The folder is open to
    // all, and a connect that succeeded would count as a failure even if the hook then closed it.
    _exit(errno == EACCES ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10: could not become the intruder, 11: connected, "
                                       "12: refused for another reason";
}

TEST_F(HookTest, WhatIsAlreadyAtThePathDecides) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> place;
    bool served;
  };
  // The listening descriptor of the current case, or -1 when the case has no live socket.
  int live = -1;
  const auto bindSocket = [&](const std::string& path, bool listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    if (listening) {
      // A listening socket completes connects through its queue without accepting them, which is
      // enough for the hook to find it alive.
      ASSERT_EQ(0, listen(fd, 1));
      live = fd;
    } else {
      close(fd);  // the socket file stays, nobody behind it
    }
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, true},
      {"a dead socket of ours", [&](const std::string& path) { bindSocket(path, false); }, true},
      {"a live socket", [&](const std::string& path) { bindSocket(path, true); }, false},
      {"a file", [](const std::string& path) { velmora_test::WriteFile(path, "keep"); }, false},
      {"a link",
       [&](const std::string& path) {
         // The target does not exist, so only a check of the link itself can notice that the name
         // is taken.
         ASSERT_EQ(0, symlink((folder_ + "/x").c_str(), path.c_str()));
       },
       false},
      {"a folder", [](const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name ends in the case's index: "nothing" gets s-0 and "a file" gets s-3, which is read
    // back at the end.
    const std::string path = folder_ + "/s-" + std::to_string(&c - cases);
    c.place(path);
    // Stays zeroed for the case with nothing at the path, where lstat fails; that case does not
    // use it.
    struct stat before {};
    lstat(path.c_str(), &before);
    Initialize({"--testerSocket=" + path});
    PageDriver driver;
    const bool connected = driver.connect(path, 0);
    if (c.served) {
      EXPECT_TRUE(connected) << driver.lastError();
      // No view is registered: the hook's own answer says so.
      EXPECT_FALSE(driver.run("main", "1"));
      EXPECT_NE(std::string::npos, driver.lastError().find("no view named")) << driver.lastError();
    } else {
      struct stat after {};
      ASSERT_EQ(0, lstat(path.c_str(), &after));
      // The same inode before and after means the refused path was neither removed nor replaced.
      EXPECT_EQ(before.st_ino, after.st_ino);
      // With a live socket the driver may well connect, but to the test's own listener; in the
      // other refused cases nothing may answer.
      EXPECT_TRUE(live >= 0 || !connected);
    }
    driver.disconnect();
    // Needed in each round, because the hook ignores a new start while it still has a server.
    // After a refused start there is none and this does nothing.
    hook_.finalize();
    if (live >= 0) {
      EXPECT_TRUE(velmora_test::Exists(path));  // not the hook's to remove
      close(live);
      live = -1;
    }
  }
  // Checks the content as well, since a file emptied or rewritten in place would keep its inode.
  EXPECT_EQ("keep", velmora_test::ReadFile(folder_ + "/s-3"));
}

TEST_F(HookTest, FinalizeStopsServingAndRemovesTheSocket) {
  Initialize({"--locale=en_US"});
  EXPECT_TRUE(velmora_test::FolderEntries(folder_).empty());  // nothing served without the option
  Serve();
  AddView("main", Answer(true, "1"));
  PageDriver driver;
  ASSERT_TRUE(driver.connect(socket_, 5000)) << driver.lastError();
  ASSERT_TRUE(driver.run("main", "1"));
  // Returns only after the server's thread has ended and the socket file is gone, so the checks
  // below need no waiting.
  hook_.finalize();
  EXPECT_FALSE(velmora_test::Exists(socket_));
  // The driver was connected before the end, so this shows that open connections are closed too
  // and not just new ones refused.
  EXPECT_FALSE(driver.run("main", "1"));
  EXPECT_FALSE(driver.connected());
  PageDriver late;
  EXPECT_FALSE(late.connect(socket_, 0));
  // The hook serves again after a new start.
  Serve();
  // The new server starts with no views; a test that wanted to run a script now would have to
  // register them again.
  EXPECT_TRUE(late.connect(socket_, 5000)) << late.lastError();
}

}  // namespace
