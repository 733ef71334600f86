// The single-sign-on file watcher: one file of a watched folder, content with every change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "signin/base/TolvFileWatcher.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitUntil.h"

namespace file_watcher_test {
namespace {

using Watcher = zorvo::tolv::internal::TolvFileWatcher;
using Note = std::pair<int, std::string>;  // status and content

// A bound on how long a test may wait for the watcher, so that a fault ends the test instead
// of hanging it; no speed is measured.
constexpr int kBoundMs = 20000;

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = velmora_test::TempRoot() + "/watch-" + velmora_test::CurrentTestName();
    velmora_test::RemoveTree(folder_);
    mkdir(folder_.c_str(), 0700);
    file_ = folder_ + "/.zorvoauthnotification";
  }
  void TearDown() override {
    if (watcher_) {
      watcher_->Stop();
      if (started_.valid()) started_.wait();
    }
  }

  void StartWatching(const std::string& path) {
    watcher_ = std::make_shared<Watcher>(path, [this](Watcher::TolvFileWatcher_Status status,
                                                      std::string& content) {
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.emplace_back(static_cast<int>(status), content);
      changed_.notify_all();
    });
    std::shared_ptr<Watcher> watcher = watcher_;
    started_ = std::async(std::launch::async, [watcher] { watcher->Start(); });
  }
  void StartAndWaitRunning() {
    StartWatching(file_);
    ASSERT_TRUE(velmora_test::WaitUntil([this] { return watcher_->IsRunning(); }, kBoundMs));
  }

  // Waits until the condition holds over the notes so far.
  bool WaitFor(const std::function<bool(const std::vector<Note>&)>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                             [&] { return condition(notes_); });
  }
  std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  bool StartReturns() {
    return started_.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
  }

  static bool Has(const std::vector<Note>& notes, int status, const std::string& content) {
    for (const Note& note : notes)
      if (note.first == status && note.second == content) return true;
    return false;
  }

  std::string folder_, file_;
  std::shared_ptr<Watcher> watcher_;
  std::future<void> started_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Note> notes_;
};

TEST_F(FileWatcherTest, OtherFilesOfTheFolderChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  ASSERT_TRUE(velmora_test::WriteFile(folder_ + "/other", "other"));
  ASSERT_TRUE(velmora_test::WriteFile(file_, "signed-in"));
  ASSERT_TRUE(WaitFor([](const std::vector<Note>& n) { return Has(n, 0, "signed-in"); }));
  // Events come in order: anything about the other file would have come first.
  for (const Note& note : Notes()) {
    EXPECT_EQ(note.first, 0);
    EXPECT_TRUE(note.second.empty() || note.second == "signed-in") << note.second;
  }
}

TEST_F(FileWatcherTest, WriteDeleteAndRecreate) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  ASSERT_TRUE(velmora_test::WriteFile(file_, "first"));
  ASSERT_TRUE(WaitFor([](const std::vector<Note>& n) { return Has(n, 0, "first"); }));
  ASSERT_EQ(unlink(file_.c_str()), 0);
  ASSERT_TRUE(WaitFor([](const std::vector<Note>& n) { return Has(n, 2, ""); }));
  ASSERT_TRUE(velmora_test::WriteFile(file_, "second"));
  ASSERT_TRUE(WaitFor([](const std::vector<Note>& n) { return Has(n, 0, "second"); }));
  // The failed read comes after the first content and before the second.
  const std::vector<Note> notes = Notes();
  size_t failed = 0;
  while (failed < notes.size() && notes[failed].first != 2) ++failed;
  ASSERT_LT(failed, notes.size());
  EXPECT_TRUE(Has({notes.begin(), notes.begin() + static_cast<long>(failed)}, 0, "first"));
  EXPECT_TRUE(Has({notes.begin() + static_cast<long>(failed), notes.end()}, 0, "second"));
  watcher_->Stop();
  EXPECT_TRUE(StartReturns());
}

TEST_F(FileWatcherTest, RapidRewritesEndWithTheLastContent) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(velmora_test::WriteFile(file_, "content-" + std::to_string(i)));
  ASSERT_TRUE(velmora_test::WriteFile(file_ + ".new", "content-last"));
  ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
  ASSERT_TRUE(WaitFor([](const std::vector<Note>& n) {
    return !n.empty() && n.back() == Note(0, "content-last");
  }));
}

TEST_F(FileWatcherTest, MissingFolderFailsOnce) {
  StartWatching(folder_ + "/missing/.zorvoauthnotification");
  ASSERT_TRUE(StartReturns());
  EXPECT_EQ(Notes(), std::vector<Note>({Note(1, "")}));
}

TEST_F(FileWatcherTest, StopBeforeStartIsKept) {
  Watcher watcher(file_, [](Watcher::TolvFileWatcher_Status, std::string&) {});
  watcher.Stop();
  // Start must not block: on the test's own thread, a fault would hang here until the
  // test's time limit.
  std::future<void> started = std::async(std::launch::async, [&] { watcher.Start(); });
  const bool returned =
      started.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
  if (!returned) watcher.Stop();
  started.wait();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(watcher.IsRunning());
}

}  // namespace
}  // namespace file_watcher_test
