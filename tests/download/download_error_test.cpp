/*
 * Pins down how download failures turn into a decision and a status for the caller. Reports go
 * into DownloadErrorHandler::handleError, which returns the action to take, and copyStatus then
 * gives the code, wait and message of the latest one. The handler counts repeated failures, so the
 * order and number of reports matter, and most tests walk a counter up to its limit and one step
 * past it. The last tests cover the helpers that map error numbers and tell a full disk from other
 * write failures.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DownloadErrorCodes.h"
#include "DownloadErrorHandler.h"
#include "FakeDiskSpace.h"
#include "FileErrors.h"
#include "LogCapture.h"

namespace {

using dle::DownloadError;
using dle::DownloadErrorHandler;
using dle::DownloadErrorStatus;
namespace Action = dle::ErrorAction;

// The defaults suit kinds for which just the repetition counts; segment matters for validation
// failures and retryAfter for back-off.
DownloadError Report(int32_t kind, int64_t extended = 0, uint64_t retryAfter = 0,
                     uint64_t segment = 0) {
  DownloadError report;
  report.kind = kind;
  report.extendedCode = extended;
  report.retryAfter = retryAfter;
  report.message = "reported";
  report.segment = segment;
  return report;
}

DownloadErrorStatus Status(const DownloadErrorHandler& handler) {
  DownloadErrorStatus status;
  handler.copyStatus(status);
  return status;
}

struct KindCase {
  int32_t kind;
  int32_t code;
  int32_t action;
  bool userRetryable;
};

TEST(DownloadErrorHandlerTest, FirstReportOfEveryKind) {
  // Kinds 250 and -1 lie outside the run from 0 to 19 and get a fatal -40, so an unknown number is
  // not retried for ever. Several kinds share a code but differ in action: 12 is retried, 13 waits
  // first and 15 is fatal, all with -40.
  const std::vector<KindCase> cases = {
      {0, 0, Action::kNoError, true},    {2, -20, Action::kPauseAndReport, true},
      {3, -30, Action::kPauseAndReport, true},  {4, -40, Action::kFatal, false},
      {5, -40, Action::kFatal, false},   {6, -4, Action::kFatal, false},
      {7, -50, Action::kRetry, true},    {8, -45, Action::kRetry, true},
      {9, -45, Action::kRetry, true},    {10, -7, Action::kFatal, false},
      {11, -8, Action::kPauseAndReport, true},  {12, -40, Action::kRetry, true},
      {13, -40, Action::kRetryAfterWait, true}, {14, -40, Action::kRetry, true},
      {15, -40, Action::kFatal, false},  {16, -45, Action::kPauseAndReport, true},
      {17, -40, Action::kFatal, false},  {18, -60, Action::kRetry, true},
      {19, -40, Action::kFatal, false},  {250, -40, Action::kFatal, false},
      {-1, -40, Action::kFatal, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // A new handler for each row keeps the counters at zero, so the action is that of a first
    // report.
    DownloadErrorHandler handler;
    handler.setRandomSource([] { return 0u; });
    EXPECT_EQ(handler.handleError(Report(c.kind, 503)), c.action);
    const DownloadErrorStatus status = Status(handler);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.action, c.action);
    EXPECT_EQ(status.userRetryable, c.userRetryable);
    // The extended code and the message are passed through unchanged whatever the kind, even for
    // kind 0.
    EXPECT_EQ(status.extendedCode, 503);
    EXPECT_EQ(status.message, "reported");
  }
}

TEST(DownloadErrorHandlerTest, FileSystemKindMapsTheErrorNumber) {
  DownloadErrorHandler handler;
  EXPECT_EQ(handler.handleError(Report(dle::ErrorKind::kFileSystem, ENOSPC)),
            Action::kPauseAndReport);
  EXPECT_EQ(Status(handler).code, dle::ERROR_OUTPUT_DISK_FULL);
  EXPECT_TRUE(Status(handler).userRetryable);
  // Same kind and same action, but another error number: the code and userRetryable must now be
  // those of EIO, with nothing left from the full disk.
  EXPECT_EQ(handler.handleError(Report(dle::ErrorKind::kFileSystem, EIO)), Action::kPauseAndReport);
  EXPECT_EQ(Status(handler).code, dle::ERROR_FILE_HANDLING);
  EXPECT_FALSE(Status(handler).userRetryable);
  EXPECT_EQ(Status(handler).extendedCode, EIO);
}

// Twelve retries are allowed; report 13 pauses and also sets the counter back, so a user who
// resumes gets a full new allowance.
TEST(DownloadErrorHandlerTest, IntermittentKindsPauseAtTheThirteenthAndStartAgain) {
  for (int32_t kind : {8, 9, 12, 14}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    DownloadErrorHandler handler;
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(handler.handleError(Report(kind)), Action::kRetry);
    EXPECT_EQ(handler.handleError(Report(kind)), Action::kPauseAndReport);
    EXPECT_TRUE(Status(handler).userRetryable);
    // The counter was cleared: the next report is the first again.
    EXPECT_EQ(handler.handleError(Report(kind)), Action::kRetry);
  }
}

TEST(DownloadErrorHandlerTest, ThirteenTimeOutsPauseWithServerUnresponsive) {
  // Set up before the first report, so the line logged at the thirteenth is caught.
  velmora_test::LogCapture log;
  DownloadErrorHandler handler;
  for (int i = 1; i <= 12; ++i) handler.handleError(Report(dle::ErrorKind::http_timeout_error));
  EXPECT_EQ(handler.handleError(Report(dle::ErrorKind::http_timeout_error)),
            Action::kPauseAndReport);
  // The first time-outs carry -45 like other retried kinds; going over the limit changes the code
  // too, not just the action.
  EXPECT_EQ(Status(handler).code, dle::ERROR_SERVER_UNRESPONSIVE);
  EXPECT_TRUE(Status(handler).userRetryable);
  EXPECT_TRUE(log.contains("Retry count overshoot for http_timeout_error - 13"));
}

TEST(DownloadErrorHandlerTest, ProgressResetsIntermittentCountersOnly) {
  DownloadErrorHandler handler;
  // The two kinds alternate, which makes 24 reports without a pause: each has its own counter, and
  // neither resets the other.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(handler.handleError(Report(dle::ErrorKind::ERROR_HTTP_CONNECTION_ERR)),
              Action::kRetry);
    ASSERT_EQ(handler.handleError(Report(dle::ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE)),
              Action::kRetry);
  }
  handler.resetIntermittentErrors();
  // Twelve more retries are possible only if the reset took this counter back to zero; otherwise
  // the first report here would be the thirteenth and pause.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(handler.handleError(Report(dle::ErrorKind::ERROR_HTTP_CONNECTION_ERR)),
              Action::kRetry);
  }
  // Unreachable servers are not forgiven by progress.
  EXPECT_EQ(handler.handleError(Report(dle::ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE)),
            Action::kPauseAndReport);
}

TEST(DownloadErrorHandlerTest, UnreachableServerStaysPausedUntilCountersAreCleared) {
  DownloadErrorHandler handler;
  const DownloadError unreachable = Report(dle::ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE);
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(handler.handleError(unreachable), Action::kRetry);
  EXPECT_EQ(handler.handleError(unreachable), Action::kPauseAndReport);
  // Unlike the intermittent kinds, this counter is not cleared at its limit, so a further report
  // pauses again instead of starting a new round of retries.
  EXPECT_EQ(handler.handleError(unreachable), Action::kPauseAndReport);
  EXPECT_EQ(Status(handler).code, dle::ERROR_NETWORK_UNAVAILABLE);
  // After this the same report counts as the first and is retried.
  handler.clearCounters();
  EXPECT_EQ(handler.handleError(unreachable), Action::kRetry);
}

// The two waits are in seconds, as is Retry-After; draw is what the random source returns for
// both.
struct BackoffCase {
  uint64_t retryAfter;
  uint32_t draw;
  uint32_t firstWait;
  uint32_t secondWait;
};

TEST(DownloadErrorHandlerTest, BackOffWaitsThenPauses) {
  // The wait is the larger of the drawn value and Retry-After. For {33, 9} the draws give 10 + 9 %
  // 5 = 14 and 30 + 9 % 10 = 39, so the waits are 33 and 39. The largest draw leaves 0 for % 5 and
  // 5 for % 10. A Retry-After of 2^40 doesn't fit the 32-bit wait and is held at its maximum,
  // where plain truncation would give 0.
  const std::vector<BackoffCase> cases = {
      {0, 7, 12, 37},        // 10 + 7 % 5, 30 + 7 % 10
      {0, 0, 10, 30},        // the shortest waits
      {0, 4294967295u, 10, 35},
      {60, 3, 60, 60},       // the server's Retry-After is longer than both
      {33, 9, 33, 39},       // longer than the first, shorter than the second
      {UINT64_C(1) << 40, 0, 4294967295u, 4294967295u},
  };
  for (const BackoffCase& c : cases) {
    SCOPED_TRACE("retry-after " + std::to_string(c.retryAfter) + " draw " +
                 std::to_string(c.draw));
    DownloadErrorHandler handler;
    int draws = 0;
    // The lambda refers to locals of this loop pass, so it must not be called after the pass ends;
    // the handler lives in the same scope.
    handler.setRandomSource([&] {
      ++draws;
      return c.draw;
    });
    const DownloadError backoff = Report(dle::ErrorKind::http_backoff_error, 503, c.retryAfter);
    EXPECT_EQ(handler.handleError(backoff), Action::kRetryAfterWait);
    EXPECT_EQ(Status(handler).wait, c.firstWait);
    EXPECT_EQ(handler.handleError(backoff), Action::kRetryAfterWait);
    EXPECT_EQ(Status(handler).wait, c.secondWait);
    // The third report in a row gives up waiting, and its status must not keep the wait of the
    // second.
    EXPECT_EQ(handler.handleError(backoff), Action::kPauseAndReport);
    EXPECT_EQ(Status(handler).wait, 0u);
    EXPECT_EQ(Status(handler).code, dle::ERROR_HTTP_FAILURE);
    // One draw per wait and none for the pause. The 60-second row counts two as well, so the draw
    // is made even when Retry-After wins.
    EXPECT_EQ(draws, 2);
    // Cleared at the limit: the next wait is a first one again.
    EXPECT_EQ(handler.handleError(backoff), Action::kRetryAfterWait);
    EXPECT_EQ(Status(handler).wait, c.firstWait);
  }
}

// No random source is set, so the built-in one is used and just the bounds can be checked: 10 plus
// 0 to 4, then 30 plus 0 to 9.
TEST(DownloadErrorHandlerTest, DefaultBackOffStaysInItsRange) {
  DownloadErrorHandler handler;
  handler.handleError(Report(dle::ErrorKind::http_backoff_error));
  EXPECT_GE(Status(handler).wait, 10u);
  EXPECT_LE(Status(handler).wait, 14u);
  handler.handleError(Report(dle::ErrorKind::http_backoff_error));
  EXPECT_GE(Status(handler).wait, 30u);
  EXPECT_LE(Status(handler).wait, 39u);
}

TEST(DownloadErrorHandlerTest, EleventhValidationFailureOfOneSegmentIsFatal) {
  DownloadErrorHandler handler;
  const DownloadError five = Report(dle::ErrorKind::ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 5);
  const DownloadError six = Report(dle::ErrorKind::ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 6);
  // Twenty failures in total, but ten per segment, so neither has reached its limit.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(handler.handleError(five), Action::kRetry);
    ASSERT_EQ(handler.handleError(six), Action::kRetry);
  }
  handler.clearCounters();  // a new start keeps the per-segment counts
  EXPECT_EQ(handler.handleError(five), Action::kFatal);
  const DownloadErrorStatus status = Status(handler);
  EXPECT_EQ(status.code, dle::ERROR_DOWNLOAD_FILE_INVALID);
  // The action is fatal, yet the user may try again, unlike the kinds that are fatal at their
  // first report.
  EXPECT_TRUE(status.userRetryable);
  EXPECT_EQ(status.extendedCode, 417);
  // Segment 5 starts over; segment 6 still has its ten.
  EXPECT_EQ(handler.handleError(five), Action::kRetry);
  // The eleventh for segment 6: neither clearCounters nor the fatal result of segment 5 touched
  // its count.
  EXPECT_EQ(handler.handleError(six), Action::kFatal);
}

// errorNumber holds either an errno value or one of dle's own codes, and mapFileError takes both.
struct FileErrorCase {
  int64_t errorNumber;
  int32_t code;
  bool userRetryable;
  std::string message;
};

TEST(FileErrorsTest, MapsTheFailingCallsErrorNumber) {
  const std::string access =
      "Access is denied to read or write the file (or directory) at the given location: /x";
  const std::string badPath =
      "The path used is invalid or unavailable and hence operation is not permitted at this "
      "path:/x";
  const std::string full = "The disk is full to create file at:/x";
  const std::string general = "There is some error in handling the file system.";
  const std::vector<FileErrorCase> cases = {
      {ENOSPC, -30, true, full},
      {EDQUOT, -30, true, full},
      {dle::kDiskFullErrorCode, -30, true, full},
      {EACCES, -20, true, access},
      {EPERM, -20, true, access},
      {EROFS, -20, true, access},
      {ENAMETOOLONG, -90, true, "The path is too long: /x"},
      {ENOENT, -80, true, badPath},
      {ENOTDIR, -80, true, badPath},
      {ELOOP, -80, true, badPath},
      {EIO, -70, false, general},
      {EFBIG, -70, false, general},
      {dle::kFileSystemErrorCode, -70, false, general},
  };
  for (const FileErrorCase& c : cases) {
    SCOPED_TRACE("error " + std::to_string(c.errorNumber));
    DownloadErrorStatus status;
    // Starts as the opposite of what is expected, so the test fails if mapFileError leaves the
    // field alone.
    status.userRetryable = !c.userRetryable;
    dle::mapFileError(c.errorNumber, status, "/x");
    EXPECT_EQ(status.code, c.code);
    // The number passed in is kept, so errors that share a code, such as EACCES and EROFS, can
    // still be told apart.
    EXPECT_EQ(status.extendedCode, c.errorNumber);
    EXPECT_EQ(status.userRetryable, c.userRetryable);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST(FileErrorsTest, DiskErrorCodeTellsAFullDiskFromOtherFailures) {
  velmora_test::FakeDiskSpace disk;
  disk.freeBytes = 1000;
  // The free space must exceed the size: 1000 free bytes are enough for 999, so the failure had
  // another cause, but not for 1000, which counts as a full disk.
  EXPECT_EQ(dle::diskErrorCode("/x", 999), dle::kFileSystemErrorCode);
  EXPECT_EQ(dle::diskErrorCode("/x", 1000), dle::kDiskFullErrorCode);
  disk.freeError = EIO;
  // If the free space can't be read the disk counts as full, even for a size of 0.
  EXPECT_EQ(dle::diskErrorCode("/x", 0), dle::kDiskFullErrorCode);
}

// This set is narrower than the handler's fatal actions: kinds 15 and 17 also get kFatal from
// handleError but are not fatal here. The loop runs past both ends, from -1 to 20.
TEST(FileErrorsTest, FatalKinds) {
  for (int32_t kind = -1; kind <= 20; ++kind) {
    const bool fatal = kind == 4 || kind == 5 || kind == 6 || kind == 10;
    EXPECT_EQ(dle::isFatalErrorKind(kind), fatal) << "kind " << kind;
  }
}

}  // namespace
