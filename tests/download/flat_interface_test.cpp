/*
 * Exercises the flat functions that put a downloader behind a library reference and a handle, and
 * pins the numeric result of legal and illegal call orders. The order they expect is library,
 * handle, init, operations, stop, then closing the handle before the library. Details of a failure
 * come from the status and not from the return value. Two tests go below the flat functions and
 * drive FileDownloadManager directly, for the order of intercepts and for status reads that race a
 * writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DownloadLibrary.h"
#include "FileDownloadManager.h"

namespace {

using dle::DownloaderHandle;
using dle::DownloadErrorStatus;
using dle::DownloadLibraryRef;
using dle::DownloadPreference;
using dle::DownloadRequest;

DownloadRequest ValidRequest() {
  DownloadRequest request;
  request.serverfullpath = "https://files.example.com/dir/file.zip";
  request.targetFolder = "/downloads";
  return request;
}

DownloadErrorStatus StatusOf(DownloaderHandle* handle) {
  DownloadErrorStatus status;
  EXPECT_EQ(dle::getStatus(handle, &status), 0);
  return status;
}

TEST(DownloadLibraryTest, LibraryReference) {
  DownloadLibraryRef ref = nullptr;
  ASSERT_EQ(dle::initializeDownloadLibrary(&ref), 0);
  ASSERT_NE(ref, nullptr);
  // Kept to show that a repeated initialize returns 30 and leaves the existing reference in place.
  DownloadLibraryRef first = ref;
  EXPECT_EQ(dle::initializeDownloadLibrary(&ref), 30);
  EXPECT_EQ(ref, first);
  EXPECT_EQ(dle::initializeDownloadLibrary(nullptr), -3);

  EXPECT_EQ(dle::closeDownloadLibrary(&ref), 0);
  EXPECT_EQ(ref, nullptr);
  // The first close set ref to null, so a repeat counts as a bad parameter.
  EXPECT_EQ(dle::closeDownloadLibrary(&ref), -3);
  EXPECT_EQ(dle::closeDownloadLibrary(nullptr), -3);
}

TEST(DownloadLibraryTest, CreatingAndClosingHandles) {
  DownloadLibraryRef none = nullptr;
  DownloaderHandle* handle = nullptr;
  EXPECT_EQ(dle::createFileDownloader(&none, &handle), -3);
  EXPECT_EQ(dle::createFileDownloader(nullptr, &handle), -3);
  EXPECT_EQ(handle, nullptr);

  DownloadLibraryRef ref = nullptr;
  ASSERT_EQ(dle::initializeDownloadLibrary(&ref), 0);
  EXPECT_EQ(dle::createFileDownloader(&ref, nullptr), -3);
  ASSERT_EQ(dle::createFileDownloader(&ref, &handle), 0);
  ASSERT_NE(handle, nullptr);
  DownloaderHandle* created = handle;
  EXPECT_EQ(dle::createFileDownloader(&ref, &handle), 30);
  EXPECT_EQ(handle, created);

  EXPECT_EQ(dle::closeFileDownloader(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(dle::closeFileDownloader(&handle), -3);
  EXPECT_EQ(dle::closeFileDownloader(nullptr), -3);
  EXPECT_EQ(dle::closeDownloadLibrary(&ref), 0);
}

TEST(DownloadLibraryTest, NullHandleIsAnInvalidParameter) {
  DownloadRequest request = ValidRequest();
  DownloadPreference preference;
  DownloadErrorStatus status;
  uint64_t size = 0;
  bool ranges = false;
  // Lambdas let calls with different signatures share one table. addIntercept also gets a null
  // object, but that alone is accepted with 0 on a real handle, so -3 comes from the handle here
  // too.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
      {"init", [&] { return dle::init(nullptr, &request); }},
      {"addIntercept", [&] { return dle::addIntercept(nullptr, 2, nullptr); }},
      {"getFileSize", [&] { return dle::getFileSize(nullptr, &size, &ranges); }},
      {"setPreference", [&] { return dle::setPreference(nullptr, &preference); }},
      {"run", [&] { return dle::run(nullptr); }},
      {"pause", [&] { return dle::pause(nullptr); }},
      {"resume", [&] { return dle::resume(nullptr); }},
      {"stop", [&] { return dle::stop(nullptr); }},
      {"getStatus", [&] { return dle::getStatus(nullptr, &status); }},
  };
  for (const auto& operation : operations) {
    EXPECT_EQ(operation.second(), -3) << operation.first;
  }
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dle::initializeDownloadLibrary(&ref_), 0);
    ASSERT_EQ(dle::createFileDownloader(&ref_, &handle_), 0);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed; without this check a handle that was never created
    // would add a second, misleading failure.
    if (handle_ != nullptr) {
      EXPECT_EQ(dle::closeFileDownloader(&handle_), 0);
    }
    EXPECT_EQ(dle::closeDownloadLibrary(&ref_), 0);
  }

  DownloadLibraryRef ref_ = nullptr;
  DownloaderHandle* handle_ = nullptr;
};

TEST_F(HandleTest, OperationsBeforeInit) {
  uint64_t size = 0;
  bool ranges = false;
  DownloadPreference preference;
  EXPECT_EQ(dle::getFileSize(handle_, &size, &ranges), -4);
  EXPECT_EQ(dle::setPreference(handle_, &preference), -4);
  EXPECT_EQ(StatusOf(handle_).code, -10);
  EXPECT_EQ(StatusOf(handle_).message, "download yet not initialized");
  EXPECT_EQ(dle::run(handle_), -4);
  EXPECT_EQ(dle::pause(handle_), -4);
  EXPECT_EQ(dle::resume(handle_), -4);
  // Stopping succeeds although nothing was initialised, unlike run, pause and resume.
  EXPECT_EQ(dle::stop(handle_), 0);
  // A null argument gives -3 even before init, so it is checked ahead of the state, which would
  // give -4.
  EXPECT_EQ(dle::init(handle_, nullptr), -3);
  EXPECT_EQ(dle::setPreference(handle_, nullptr), -3);
  EXPECT_EQ(dle::getFileSize(handle_, nullptr, &ranges), -3);
}

TEST_F(HandleTest, InitialisedDownloadThatNeverRan) {
  DownloadRequest request = ValidRequest();
  ASSERT_EQ(dle::init(handle_, &request), 0);
  EXPECT_EQ(StatusOf(handle_).code, 0);
  EXPECT_EQ(dle::init(handle_, &request), 30);

  DownloadPreference preference;
  EXPECT_EQ(dle::setPreference(handle_, &preference), 0);
  // After init but before run, pause has its own result, 10, while resume reports success.
  EXPECT_EQ(dle::pause(handle_), 10);
  EXPECT_EQ(dle::resume(handle_), 0);

  // After stop the handle needs a new init.
  EXPECT_EQ(dle::stop(handle_), 0);
  EXPECT_EQ(dle::run(handle_), -4);
  EXPECT_EQ(dle::init(handle_, &request), 0);
}

TEST_F(HandleTest, RefusedRequestFailsInitWithTheReason) {
  DownloadRequest request = ValidRequest();
  request.serverfullpath = "HTTPS://user:pw@files.example.com/f.zip";
  EXPECT_EQ(dle::init(handle_, &request), -1);
  // The return value is a bare -1; the reason has to be read from the status.
  const DownloadErrorStatus status = StatusOf(handle_);
  EXPECT_EQ(status.code, -10);
  EXPECT_EQ(status.extendedCode, 0);
  EXPECT_TRUE(status.userRetryable);
  EXPECT_NE(status.message.find("user information"), std::string::npos) << status.message;
  // The refused request left the handle usable.
  request.serverfullpath = "https://files.example.com/f.zip";
  EXPECT_EQ(dle::init(handle_, &request), 0);
}

// Logs a delivery as "name:kind:size" and answers with a fixed result. It holds a reference to the
// shared vector, so the vector must outlive it.
class Recorder : public dle::IDleIntercept {
 public:
  Recorder(std::vector<std::string>& calls, std::string name, int32_t result)
      : calls_(calls), name_(std::move(name)), result_(result) {}
  int32_t notify(int32_t kind, void*, uint64_t size) override {
    calls_.push_back(name_ + ":" + std::to_string(kind) + ":" + std::to_string(size));
    return result_;
  }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
  int32_t result_;
};

TEST(InterceptTest, CalledInOrderUntilOneStopsTheDelivery) {
  dle::FileDownloadManager manager;
  std::vector<std::string> calls;
  Recorder first(calls, "first", 1), stopper(calls, "stopper", -5), last(calls, "last", 0),
      other(calls, "other", 3);
  EXPECT_EQ(manager.addIntercept(2, &first), 0);
  EXPECT_EQ(manager.addIntercept(2, &stopper), 0);
  EXPECT_EQ(manager.addIntercept(2, &last), 0);
  EXPECT_EQ(manager.addIntercept(3, &other), 0);

  // first returns 1 and the delivery goes on; stopper returns -5, which ends it and becomes the
  // result of notify, so last is not reached.
  EXPECT_EQ(manager.globalData().notify(2, nullptr, 24), -5);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:2:24", "stopper:2:24"}));

  calls.clear();
  // Kinds are kept apart: kind 3 reaches other alone and returns its 3, and kind 8, with no
  // intercept, gives 0.
  EXPECT_EQ(manager.globalData().notify(3, nullptr, 24), 3);
  EXPECT_EQ(manager.globalData().notify(8, nullptr, 16), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"other:3:24"}));
}

TEST_F(HandleTest, NullInterceptLeavesStatus) {
  // The call returns 0 all the same; the null object shows up in the status alone.
  EXPECT_EQ(dle::addIntercept(handle_, 7, nullptr), 0);
  const DownloadErrorStatus status = StatusOf(handle_);
  EXPECT_EQ(status.code, -10);
  EXPECT_EQ(status.message, "target object is null");
}

TEST(StatusTest, ReadersNeverSeeAHalfWrittenStatus) {
  dle::FileDownloadManager manager;
  // The two statuses differ in code, message, extended code and retry flag, so a read that mixes
  // fields of both matches neither.
  const std::string first(64, 'a');
  const std::string second(3, 'b');
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!reading.load()) std::this_thread::yield();
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        manager.globalData().setStatus(-9, first, 9, false);
      } else {
        manager.globalData().setStatus(-10, second, 10, true);
      }
    }
  });
  int mixed = 0;
  reading.store(true);
  for (int i = 0; i < 200000; ++i) {
    DownloadErrorStatus status;
    manager.getStatus(status);
    // Neither write uses code 0, so a read that lands before the first write is not counted as
    // mixed.
    if (status.code == 0) continue;
    const bool isFirst = status.code == -9 && status.message == first &&
                         status.extendedCode == 9 && !status.userRetryable;
    const bool isSecond = status.code == -10 && status.message == second &&
                          status.extendedCode == 10 && status.userRetryable;
    if (!isFirst && !isSecond) ++mixed;
  }
  // Must come before join, because the writer loops until it sees this flag.
  done.store(true);
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
