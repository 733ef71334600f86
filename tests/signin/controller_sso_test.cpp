#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "controller_triggers_peer.h"
#include "platform/Users.h"
#include "signin/controller/TolvSSOHandler.h"
#include "tests/support/TestHelpers.h"

namespace controller_test {
namespace {

using ctl::AuthCheckTrigger;
using Handler = tolv::internal::TolvSSOHandler;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBoundMs = 30000;

enum class Write { InPlace, Rename, Recreate };

// Files are written with the console user's file-system ids, as that user's own tools would.
class AsConsoleUser {
 public:
  AsConsoleUser() : uid_(platform::ThreadFileUserId()), gid_(platform::ThreadFileGroupId()) {
    if (auto user = platform::ConsoleUser()) switched_ = platform::SetThreadFileIds(user->uid, user->gid);
  }
  ~AsConsoleUser() {
    if (switched_) platform::SetThreadFileIds(uid_, gid_);
  }

 private:
  uid_t uid_;
  gid_t gid_;
  bool switched_ = false;
};

void WriteAll(const std::string& path, int flags, const std::string& content,
              const timespec* mtime) {
  const int fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  if (mtime) {
    const timespec times[2] = {*mtime, *mtime};
    ASSERT_EQ(futimens(fd, times), 0);
  }
  close(fd);
}

size_t CountLines(const std::string& text, const std::string& what, size_t* longest = nullptr) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) == std::string::npos) continue;
    ++count;
    if (longest && line.size() > *longest) *longest = line.size();
  }
  return count;
}

class ControllerSSOTest : public ControllerFixture {
 protected:
  struct Delivery {
    AuthCheckTrigger trigger;
    Clock::time_point at;
  };

  void SetUp() override {
    ControllerFixture::SetUp();
    // A live controller keeps the library's log on and the run state out of shutdown.
    controller_ = Make();
  }
  void TearDown() override {
    if (handler_) handler_->StopWatching();
    handler_.reset();
    controller_.reset();
    ControllerFixture::TearDown();
  }

  void StartHandler(milliseconds delay, bool removeFile = true) {
    delay_ = delay;
    handler_ = Handler::Create([this](AuthCheckTrigger trigger) {
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back({trigger, Clock::now()});
    });
    path_ = handler_->GetFlagFilePath();
    ASSERT_FALSE(path_.empty());
    if (removeFile) unlink(path_.c_str());
    handler_->SetDeliveryDelay(delay);
    handler_->StartWatching();
    ASSERT_TRUE(velmora_test::WaitUntil([this] { return handler_->IsWatching(); }, kBoundMs));
  }

  void WriteFlag(const std::string& content, Write how = Write::Rename,
                 const timespec* mtime = nullptr) {
    AsConsoleUser user;
    switch (how) {
      case Write::InPlace:
        WriteAll(path_, O_CREAT | O_TRUNC, content, mtime);
        break;
      case Write::Rename:
        WriteAll(path_ + ".new", O_CREAT | O_TRUNC, content, mtime);
        ASSERT_EQ(rename((path_ + ".new").c_str(), path_.c_str()), 0);
        break;
      case Write::Recreate:
        unlink(path_.c_str());
        WriteAll(path_, O_CREAT | O_EXCL, content, mtime);
        break;
    }
  }

  // Lets the debounce window of the last delivery pass, so the next change goes out at once.
  void Quiet() const { std::this_thread::sleep_for(delay_ + milliseconds(50)); }

  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  bool WaitForDeliveries(size_t count) {
    return velmora_test::WaitUntil([&] { return Deliveries().size() >= count; }, kBoundMs);
  }
  bool WaitForLog(const std::string& what, size_t count = 1) {
    return velmora_test::WaitUntil([&] { return CountLines(LogText(), what) >= count; },
                                   kBoundMs);
  }

  std::unique_ptr<ctl::TolvController> controller_;
  std::shared_ptr<Handler> handler_;
  std::string path_;
  milliseconds delay_{0};
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

TEST_F(ControllerSSOTest, OnlyTheTwoExactWordsAreDelivered) {
  struct Case {
    std::string content;
    std::optional<AuthCheckTrigger> trigger;
    const char* logged;  // for an unknown content
  };
  const Case cases[] = {
      {"SIGNIN", ctl::SSOSignIn, nullptr},
      {"SIGNOUT", ctl::SSOSignOut, nullptr},
      {"SIGNIN\n", std::nullopt, "Unknown TOLVU flag content: 7 bytes [SIGNIN?]"},
      {"signin", std::nullopt, "Unknown TOLVU flag content: 6 bytes [signin]"},
      {" SIGNOUT", std::nullopt, "Unknown TOLVU flag content: 8 bytes [ SIGNOUT]"},
  };
  StartHandler(milliseconds(200));
  for (const Case& c : cases) {
    Quiet();
    const size_t before = Deliveries().size();
    WriteFlag(c.content);
    if (c.trigger) {
      ASSERT_TRUE(WaitForDeliveries(before + 1)) << c.content;
      EXPECT_EQ(Deliveries().back().trigger, *c.trigger) << c.content;
    } else {
      ASSERT_TRUE(WaitForLog(c.logged)) << c.content;
      EXPECT_EQ(Deliveries().size(), before) << c.content;
    }
  }
}

TEST_F(ControllerSSOTest, ContentPresentBeforeTheStartIsNotDelivered) {
  std::vector<std::string> candidates;
  ASSERT_EQ(tolv::internal::GetSSOFlagFileCandidates(candidates), 0);
  path_ = candidates.front();
  WriteFlag("SIGNIN");
  // The handler takes what changed at or after its start, on the file system's coarse clock:
  // start once that clock is past the content's time.
  struct stat written;
  ASSERT_EQ(stat(path_.c_str(), &written), 0);
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > written.st_mtim.tv_sec ||
               (now.tv_sec == written.st_mtim.tv_sec && now.tv_nsec > written.st_mtim.tv_nsec);
      },
      kBoundMs, 1));
  StartHandler(milliseconds(200), false);
  // An event that leaves the old content and time: opened for writing and closed unwritten.
  {
    AsConsoleUser user;
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForDeliveries(1));
  Quiet();
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Deliveries()[0].trigger, ctl::SSOSignOut);
}

TEST_F(ControllerSSOTest, DebounceTimeline) {
  StartHandler(milliseconds(1500));
  Quiet();
  // After a quiet time: at once.
  WriteFlag("SIGNIN");
  ASSERT_TRUE(WaitForDeliveries(1));
  EXPECT_EQ(CountLines(LogText(), "immediately calling for 3"), 1u);
  // Inside the window: held, and delivered no sooner than the delay after it was written.
  const auto written = Clock::now();
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForDeliveries(2));
  EXPECT_EQ(Deliveries()[1].trigger, ctl::SSOSignOut);
  EXPECT_GE(Deliveries()[1].at, written + delay_);
  EXPECT_EQ(CountLines(LogText(), "Started thread to delay notification"), 1u);
  // Two changes inside the new window: one delivery, of the later.
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForLog("Started thread to delay notification", 2));
  WriteFlag("SIGNIN");
  ASSERT_TRUE(WaitForLog("Overwriting event from 2 to 3"));
  ASSERT_TRUE(WaitForDeliveries(3));
  Quiet();
  ASSERT_EQ(Deliveries().size(), 3u);
  EXPECT_EQ(Deliveries()[2].trigger, ctl::SSOSignIn);
}

TEST_F(ControllerSSOTest, TheRealFiveSecondWindow) {
  StartHandler(std::chrono::seconds(5));
  Quiet();
  WriteFlag("SIGNIN");
  ASSERT_TRUE(WaitForDeliveries(1));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto written = Clock::now();
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForDeliveries(2));
  EXPECT_EQ(Deliveries()[1].trigger, ctl::SSOSignOut);
  EXPECT_GE(Deliveries()[1].at, written + std::chrono::seconds(5));
}

TEST_F(ControllerSSOTest, AChangeWithTheSameTimeButAnotherContentIsSeen) {
  StartHandler(milliseconds(200));
  Quiet();
  timespec stamp;
  clock_gettime(CLOCK_REALTIME, &stamp);
  stamp.tv_sec += 1;
  stamp.tv_nsec = 0;
  WriteFlag("SIGNIN", Write::Rename, &stamp);
  ASSERT_TRUE(WaitForDeliveries(1));
  WriteFlag("SIGNOUT", Write::Rename, &stamp);
  ASSERT_TRUE(WaitForDeliveries(2));
  EXPECT_EQ(Deliveries().back().trigger, ctl::SSOSignOut);
}

TEST_F(ControllerSSOTest, EveryWayOfWritingIsSeen) {
  const std::pair<const char*, Write> ways[] = {
      {"in place", Write::InPlace}, {"written then renamed", Write::Rename},
      {"deleted then recreated", Write::Recreate}};
  StartHandler(milliseconds(200));
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForDeliveries(1));
  bool signIn = true;
  for (const auto& way : ways) {
    Quiet();
    const size_t before = Deliveries().size();
    WriteFlag(signIn ? "SIGNIN" : "SIGNOUT", way.second);
    ASSERT_TRUE(WaitForDeliveries(before + 1)) << way.first;
    EXPECT_EQ(Deliveries().back().trigger, signIn ? ctl::SSOSignIn : ctl::SSOSignOut)
        << way.first;
    signIn = !signIn;
  }
}

TEST_F(ControllerSSOTest, AMissingFolderIsCreated) {
  std::vector<std::string> candidates;
  ASSERT_EQ(tolv::internal::GetSSOFlagFileCandidates(candidates), 0);
  std::string folder = candidates.front();
  folder.resize(folder.rfind('/'));
  velmora_test::RemoveTree(folder);
  ASSERT_FALSE(velmora_test::Exists(folder));
  StartHandler(milliseconds(200));
  EXPECT_TRUE(velmora_test::Exists(folder));
  Quiet();
  WriteFlag("SIGNIN");
  ASSERT_TRUE(WaitForDeliveries(1));
}

TEST_F(ControllerSSOTest, StopWhileADeliveryWaitsDropsIt) {
  StartHandler(milliseconds(2000));
  Quiet();
  WriteFlag("SIGNIN");
  ASSERT_TRUE(WaitForDeliveries(1));
  const size_t started = CountLines(LogText(), "Started thread to delay notification");
  WriteFlag("SIGNOUT");
  ASSERT_TRUE(WaitForLog("Started thread to delay notification", started + 1));
  handler_->StopWatching();
  EXPECT_EQ(Deliveries().size(), 1u);
  Quiet();
  EXPECT_EQ(Deliveries().size(), 1u);
}

size_t InotifyDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (struct dirent* entry = readdir(dir)) {
      char target[PATH_MAX] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).find("inotify") != std::string::npos)
        ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST_F(ControllerSSOTest, StartStopCyclesLeaveNoThreadOrWatch) {
  StartHandler(milliseconds(200));
  handler_->StopWatching();
  const size_t threads = CountEntries("/proc/self/task");
  const size_t watches = InotifyDescriptors();
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<Handler> handler = Handler::Create(nullptr);
    handler->StartWatching();
    // Every other cycle stops before the watcher is set up.
    if (i % 2 == 0) {
      ASSERT_TRUE(velmora_test::WaitUntil([&] { return handler->IsWatching(); }, kBoundMs));
    }
    handler->StopWatching();
    EXPECT_FALSE(handler->IsWatching());
  }
  // A new handler stops the one still watching before it is returned.
  std::shared_ptr<Handler> watching = Handler::Create(nullptr);
  watching->StartWatching();
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return watching->IsWatching(); }, kBoundMs));
  std::shared_ptr<Handler> next = Handler::Create(nullptr);
  EXPECT_FALSE(watching->IsWatching());
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return CountEntries("/proc/self/task") <= threads; }, kBoundMs));
  EXPECT_EQ(InotifyDescriptors(), watches);
}

TEST_F(ControllerSSOTest, AThousandWritesGiveAHandfulOfDeliveriesAndTheLastWins) {
  StartHandler(milliseconds(300));
  Quiet();
  const auto start = Clock::now();
  const char* words[] = {"SIGNIN", "SIGNOUT"};
  for (int i = 0; i < 1000; ++i) {
    WriteFlag(words[i % 2]);
    std::this_thread::sleep_until(Clock::now() + milliseconds(1));
  }
  Quiet();
  ASSERT_TRUE(velmora_test::WaitUntil([&] {
    auto all = Deliveries();
    return !all.empty() && all.back().trigger == ctl::SSOSignOut;
  }, kBoundMs));
  Quiet();
  const auto all = Deliveries();
  EXPECT_EQ(all.back().trigger, ctl::SSOSignOut);
  EXPECT_GE(all.size(), 2u);
  // A held change is delivered the delay after it came, and a change later than the delay after
  // the last delivery goes out at once: the two may fall close together, but every other
  // delivery is at least the delay after the one before. So the writes' span bounds their
  // number however slowly a loaded machine writes: a handful on a quiet one, never one a write.
  const auto windows = static_cast<size_t>((all.back().at - start) / delay_);
  EXPECT_LE(all.size(), 2 + 2 * windows) << velmora_test::ElapsedMs(start) << " ms";
}

TEST_F(ControllerSSOTest, OversizedLinkedBinaryOrForeignFilesGiveOneBoundedLine) {
  if (velmora_test::ConsoleUserName().empty()) GTEST_SKIP() << "no console user account";
  StartHandler(milliseconds(100));
  struct Case {
    const char* label;
    std::function<void(const std::string& staged)> stage;  // makes the file at the staged path
    const char* logged;
  };
  const std::string target = velmora_test::TempRoot() + "/sso-link-target";
  ASSERT_TRUE(velmora_test::WriteFile(target, "SIGNIN"));
  const Case cases[] = {
      {"1 MiB", [](const std::string& staged) {
         AsConsoleUser user;
         WriteAll(staged, O_CREAT | O_TRUNC, "SIGNIN" + std::string(1048570, 'x'), nullptr);
       }, "Unknown TOLVU flag content: 1048576 bytes [SIGNINxxxxxxxxxx]"},
      {"link", [&](const std::string& staged) {
         AsConsoleUser user;
         ASSERT_EQ(symlink(target.c_str(), staged.c_str()), 0);
       }, "TOLVU flag file refused: a link"},
      {"binary", [](const std::string& staged) {
         AsConsoleUser user;
         WriteAll(staged, O_CREAT | O_TRUNC, std::string("SIG\0N\x01\xffIN", 9), nullptr);
       }, "Unknown TOLVU flag content: 9 bytes [SIG?N??IN]"},
      {"another owner's", [](const std::string& staged) {
         WriteAll(staged, O_CREAT | O_TRUNC, "SIGNIN", nullptr);
       }, "TOLVU flag file refused: another owner's file"},
  };
  for (const Case& c : cases) {
    const std::string staged = path_ + ".staged";
    unlink(staged.c_str());
    c.stage(staged);
    {
      AsConsoleUser user;
      ASSERT_EQ(rename(staged.c_str(), path_.c_str()), 0) << c.label;
    }
    ASSERT_TRUE(WaitForLog(c.logged)) << c.label;
    // A good change after it shows the watcher went on and nothing else was logged for it.
    Quiet();
    const size_t before = Deliveries().size();
    WriteFlag(before % 2 == 0 ? "SIGNOUT" : "SIGNIN");
    ASSERT_TRUE(WaitForDeliveries(before + 1)) << c.label;
  }
  size_t longest = 0;
  const std::string log = LogText();
  EXPECT_EQ(CountLines(log, "Unknown TOLVU flag content", &longest), 2u);
  EXPECT_EQ(CountLines(log, "TOLVU flag file refused", &longest), 2u);
  // The line with its header, against a content of a mebibyte.
  EXPECT_LT(longest, 400u);
  EXPECT_EQ(Deliveries().size(), 4u);
}

TEST_F(ControllerSSOTest, TheControllerWatchesAndRecordsTheTrigger) {
  controller_->InitializeProfileUpdates(nullptr, nullptr, 5000);
  std::vector<std::string> candidates;
  ASSERT_EQ(tolv::internal::GetSSOFlagFileCandidates(candidates), 0);
  path_ = candidates.front();
  unlink(path_.c_str());
  tolv::TolvAppRuntimeConfig runtime;
  runtime.appLocale = "en_US";
  controller_->InitializeWorkflows(runtime, true);
  // Written again until it is seen: the watcher may not be set up yet, and an earlier test's
  // window may hold the first change for up to 5 s. The recurring check acts on the trigger at
  // once, so it is seen pending or in the check's log line.
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        if (ctl::TolvControllerTriggersPeer::PendingTrigger(*controller_) == ctl::SSOSignOut ||
            CountLines(LogText(), "HandleTriggeredStateChange: state trigger: 2") > 0)
          return true;
        WriteFlag("SIGNOUT");
        return false;
      },
      kBoundMs, 500));
}

}  // namespace
}  // namespace controller_test
