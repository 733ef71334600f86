// The file downloader's handling of the engine's notifications, its calls out of order and its
// share of the engine library.
#include <gtest/gtest.h>

#include <memory>

#include "DownloadErrorStatus.h"
#include "DownloadProgress.h"
#include "FileDownloader.h"
#include "IDleIntercept.h"
#include "PdmTestSupport.h"
#include "ValidatorFactory.h"

namespace {

using pdm::FileDownloader;

class FileDownloaderTest : public pdm_test::PdmTest {
 protected:
  // A validator of 65,536-byte segments over data of three segments.
  std::unique_ptr<dle::ValidatorBase> MakeValidator() {
    // The length of 3 * 65536 and the seed 5 are repeated in the tests that build their own bytes.
    // They rely on equal arguments giving equal bytes: change one place alone and the good
    // segments no longer match validation.xml.
    const std::string data = dir_ + "/data.bin";
    velmora_test::WriteFile(data, pdm_test::RandomBytes(3 * 65536, 5));
    EXPECT_TRUE(pdm_test::WriteValidation(data, dir_ + "/validation.xml"));
    dle::ValidatorFactory factory;
    // The factory hands back a raw pointer, which the caller comes to own here. The downloader is
    // later given get() alone, so the validator must outlive its attachment; the tests declare it
    // before the downloader and so destroy it after.
    return std::unique_ptr<dle::ValidatorBase>(factory.createFromPath(dir_ + "/validation.xml"));
  }
};

TEST_F(FileDownloaderTest, NotificationsAsTheEngineSendsThem) {
  const std::string bytes = pdm_test::RandomBytes(3 * 65536, 5);
  std::string wrong = bytes.substr(65536, 65536);
  // XOR with 1 changes the byte whatever its random value is, so one flipped bit is sure to make
  // segment 1 differ from its digest.
  wrong[7] ^= 1;
  // A notice holds the segment's size, its index and a pointer to its bytes; index 1 starts at
  // offset 65536. The bytes stay in the strings, which must therefore live through the calls to
  // notify.
  dle::SegmentNotice good{65536, 1, bytes.data() + 65536};
  dle::SegmentNotice bad{65536, 1, wrong.data()};
  dle::DownloadErrorStatus retryable;
  retryable.code = -45;
  retryable.extendedCode = 503;
  retryable.userRetryable = true;
  dle::DownloadErrorStatus fatal = retryable;
  fatal.code = -4;
  fatal.extendedCode = 404;
  fatal.userRetryable = false;
  dle::DownloadProgress running;
  running.bytes = 1234;
  running.state = 4;
  dle::DownloadProgress done;
  done.bytes = 4321;
  done.state = 5;

  // In the rows of kind 2 a damaged segment gives -5 but leaves the state alone. For the two
  // errors userRetryable decides between state 7 and 8, while the result stays 0. Progress moves
  // the downloader to 9 when its own state is 5 and leaves it at 0 when that is 4.
  struct Case {
    const char* name;
    bool withValidator;
    int32_t kind;
    void* data;
    uint64_t size;
    int32_t result;
    int32_t state;  // the downloader's state afterwards
  } cases[] = {
      {"null data", true, 2, nullptr, sizeof(good), -7, 0},
      {"size 0", true, 2, &good, 0, -7, 0},
      {"valid segment", true, 2, &good, sizeof(good), 0, 0},
      {"invalid segment", true, 2, &bad, sizeof(bad), -5, 0},
      {"no validator", false, 2, &bad, sizeof(bad), 0, 0},
      {"written", true, 3, &good, sizeof(good), 0, 0},
      {"retryable error", true, 7, &retryable, sizeof(retryable), 0, 7},
      {"fatal error", true, 7, &fatal, sizeof(fatal), 0, 8},
      {"progress", true, 8, &running, sizeof(running), 0, 0},
      {"done", true, 8, &done, sizeof(done), 0, 9},
      {"other kind", true, 9, &good, sizeof(good), 0, 0},
  };
  std::unique_ptr<dle::ValidatorBase> validator = MakeValidator();
  ASSERT_TRUE(validator);
  for (const Case& c : cases) {
    // A fresh downloader per row lets the expected state count from 0, with nothing left over from
    // the row before.
    FileDownloader downloader;
    if (c.withValidator) downloader.setValidator(validator.get());
    EXPECT_EQ(downloader.notify(c.kind, c.data, c.size), c.result) << c.name;
    EXPECT_EQ(downloader.state(), c.state) << c.name;
  }
  EXPECT_TRUE(Logged(50, "Segment 1 of size 65536 is Invalid"));
  EXPECT_TRUE(Logged(40,
                     "A user retryable error has occured while downloading the file. errotType = "
                     "-45 extendedErrorCode = 503"));
  EXPECT_TRUE(Logged(50, "Fatal error has occured. errotType = -4 extendedErrorCode = 404"));
}

TEST_F(FileDownloaderTest, OnlySegmentsTheValidatorAcceptedCountAsChecked) {
  const std::string bytes = pdm_test::RandomBytes(3 * 65536, 5);
  // Segment 0 is the damaged one, next to intact segments 1 and 2, so the outcomes can be told
  // apart by their position in the result.
  std::string wrong = bytes.substr(0, 65536);
  wrong[3] ^= 1;
  dle::SegmentNotice second{65536, 1, bytes.data() + 65536};
  dle::SegmentNotice third{65536, 2, bytes.data() + 2 * 65536};
  dle::SegmentNotice damagedFirst{65536, 0, wrong.data()};
  std::unique_ptr<dle::ValidatorBase> validator = MakeValidator();
  ASSERT_TRUE(validator);
  FileDownloader downloader;
  // Without a validator nothing is checked, whatever arrives.
  EXPECT_EQ(downloader.notify(dle::kInterceptSegmentInMemory, &second, sizeof(second)), 0);
  EXPECT_TRUE(downloader.segmentsValidatedInMemory().empty());
  downloader.setValidator(validator.get());
  EXPECT_EQ(downloader.notify(dle::kInterceptSegmentInMemory, &third, sizeof(third)), 0);
  EXPECT_EQ(downloader.notify(dle::kInterceptSegmentInMemory, &damagedFirst, sizeof(damagedFirst)), -5);
  // Written is not checked: only the bytes the validator saw count.
  EXPECT_EQ(downloader.notify(dle::kInterceptSegmentWritten, &second, sizeof(second)), 0);
  // The index is the segment's number: 0 was refused, 1 came before the validator was attached and
  // later as written, and 2 was accepted.
  EXPECT_EQ(downloader.segmentsValidatedInMemory(), (std::vector<bool>{false, false, true}));
  // Another download (a validator attached again) starts with nothing checked.
  downloader.setValidator(nullptr);
  // The validator was detached just before, so this counts as a new attachment although the
  // pointer is the same.
  downloader.setValidator(validator.get());
  EXPECT_TRUE(downloader.segmentsValidatedInMemory().empty());
}

TEST_F(FileDownloaderTest, ErrorAndProgressFieldsFollowTheNotifications) {
  FileDownloader downloader;
  dle::DownloadErrorStatus status;
  status.code = -20;
  status.extendedCode = 13;
  status.userRetryable = false;
  downloader.notify(dle::kInterceptStatus, &status, sizeof(status));
  EXPECT_EQ(downloader.errorType(), -20);
  EXPECT_EQ(downloader.extendedErrorCode(), 13);
  EXPECT_FALSE(downloader.retryable());
  dle::DownloadProgress progress;
  progress.bytes = 99;
  progress.state = 4;
  // Progress after a fatal error still updates the byte count, but its state 4 must not hide the
  // error: the state stays where the non-retryable status put it.
  downloader.notify(dle::kInterceptProgress, &progress, sizeof(progress));
  EXPECT_EQ(downloader.downloadedBytes(), 99u);
  EXPECT_EQ(downloader.state(), FileDownloader::kFatalError);
}

TEST_F(FileDownloaderTest, CallsOutOfOrderChangeNothing) {
  FileDownloader downloader;
  EXPECT_FALSE(downloader.pause());
  EXPECT_TRUE(Logged(30, "FileDownload is not initialized. So, cannot pause it"));
  EXPECT_FALSE(downloader.resume());
  EXPECT_FALSE(downloader.run());
  EXPECT_FALSE(downloader.close());
  // This call needs no setup: it returns 0 where pause, resume, run and close refuse.
  EXPECT_EQ(downloader.setProxyCredentials("user", "secret"), 0);
  EXPECT_EQ(downloader.percentDone(), 0.0f);
  // The count is static, shared by the downloaders of the process, and creating one adds nothing
  // to it. A downloader still set up elsewhere would make this fail.
  EXPECT_EQ(FileDownloader::LibraryUsers(), 0);
}

TEST_F(FileDownloaderTest, AttachingTheSameValidatorAgainKeepsTheSegmentSize) {
  std::unique_ptr<dle::ValidatorBase> validator = MakeValidator();
  ASSERT_TRUE(validator);
  FileDownloader downloader;
  // The return value is the validator that was replaced, null for the first one. Attaching also
  // takes the validator's segment size into the preference.
  EXPECT_EQ(downloader.setValidator(validator.get()), nullptr);
  EXPECT_EQ(downloader.preference().segmentSize, 65536u);
  // Digests are of the plain bytes: no compressed answers.
  EXPECT_FALSE(downloader.preference().addCompressionHeader);
  dle::DownloadPreference preference;
  preference.segmentSize = 1 << 20;
  // This overrides the 65,536 taken from the validator with 1,048,576. If the next attachment
  // copied the size again, the old value would be back.
  downloader.setPreference(preference);
  // The result is null and not the pointer already attached, since the same validator replaces
  // nothing.
  EXPECT_EQ(downloader.setValidator(validator.get()), nullptr);
  EXPECT_EQ(downloader.preference().segmentSize, 1u << 20);
  // Detaching hands the pointer back without destroying it; the unique_ptr still owns it.
  EXPECT_EQ(downloader.setValidator(nullptr), validator.get());
}

TEST_F(FileDownloaderTest, TheLastDownloaderClosesTheEngineLibrary) {
  auto first = std::make_unique<FileDownloader>();
  auto second = std::make_unique<FileDownloader>();
  // The share in the library is taken at setup, not at construction: two downloaders exist by now,
  // but one is counted after this call.
  ASSERT_TRUE(first->setup("https://127.0.0.1:1/a", dir_, "a", ""));
  EXPECT_EQ(FileDownloader::LibraryUsers(), 1);
  ASSERT_TRUE(second->setup("https://127.0.0.1:1/b", dir_, "b", ""));
  // One user per downloader, however many files it sets up.
  ASSERT_TRUE(first->setup("https://127.0.0.1:1/c", dir_, "c", ""));
  EXPECT_EQ(FileDownloader::LibraryUsers(), 2);
  // Destroying a downloader gives up its share, so the count falls from 2 to 1 and then to 0.
  second.reset();
  EXPECT_EQ(FileDownloader::LibraryUsers(), 1);
  first.reset();
  EXPECT_EQ(FileDownloader::LibraryUsers(), 0);
  // And a new one opens it again.
  FileDownloader third;
  // The third one is destroyed at the end of the test, which brings the count back to 0 for tests
  // that expect it there.
  ASSERT_TRUE(third.setup("https://127.0.0.1:1/d", dir_, "d", ""));
  EXPECT_EQ(FileDownloader::LibraryUsers(), 1);
}

}  // namespace
