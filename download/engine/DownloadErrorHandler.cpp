/*
 * Turns a reported failure into a public code and a next action. handleError rebuilds the status,
 * counts the report under its kind and lets one switch choose the code; kinds with a retry budget
 * go on to a helper that weighs the count against a limit. The action is the return value, and
 * copyStatus hands out the rest until the next report overwrites it. The counters outlive a call,
 * so the same report can mean a retry now and a pause later.
 */
#include "DownloadErrorHandler.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "DownloadErrorCodes.h"
#include "EngineLog.h"
#include "FileErrors.h"

namespace dle {
namespace {

const char kTag[] = "DownloadErrorHandler";

// Immediate retries of an intermittent kind before the download pauses.
constexpr uint64_t kRetryLimit = 12;
// Back-off retries before the download pauses.
constexpr uint64_t kBackoffLimit = 2;

// The engine sits behind a shared_ptr because std::function copies its callable: copies of the
// source then continue one sequence instead of repeating the same draws.
DownloadErrorHandler::RandomSource DefaultRandomSource() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine]() { return static_cast<uint32_t>((*engine)()); };
}

}  // namespace

// Only these four kinds are forgotten when bytes arrive. Unreachable-server and back-off counts
// are not in the list and survive resetIntermittentErrors.
DownloadErrorHandler::DownloadErrorHandler()
    : intermittentKinds_{ErrorKind::http_timeout_error, ErrorKind::ERROR_HTTP_INTERMITTENT_STREAM,
                         ErrorKind::ERROR_HTTP_INTERMITTENT, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
      random_(DefaultRandomSource()) {}

void DownloadErrorHandler::setRandomSource(RandomSource source) { random_ = std::move(source); }

void DownloadErrorHandler::copyStatus(DownloadErrorStatus& out) const { out = status_; }

void DownloadErrorHandler::clearCounters() { kindCounters_.clear(); }

void DownloadErrorHandler::resetIntermittentErrors() {
  if (kindCounters_.empty()) return;
  for (int32_t kind : intermittentKinds_) {
    auto found = kindCounters_.find(kind);
    if (found == kindCounters_.end()) continue;
    EngineLog(30, kTag, "resetting intermitent error %d from to %d to 0", kind,
              static_cast<int>(found->second));
    // Erasing equals setting to zero, since handleError's ++ on a missing key starts from 0 and
    // gives 1.
    kindCounters_.erase(found);
  }
}

int32_t DownloadErrorHandler::handleError(const DownloadError& report) {
  // The defaults matter: action 0 is kPauseAndReport and userRetryable is true, so a case below
  // that sets nothing but a code pauses the download and lets the user start it again.
  status_ = DownloadErrorStatus();
  status_.extendedCode = report.extendedCode;
  status_.message = report.message;
  // Counted before the switch, so the first report of a kind sees 1.
  const uint64_t count = ++kindCounters_[report.kind];

  switch (report.kind) {
    case ErrorKind::kNone:
      status_.code = ERROR_NONE;
      status_.action = ErrorAction::kNoError;
      break;
    case ErrorKind::kFileSystem:
      mapFileError(report.extendedCode, status_, std::string());
      break;
    case ErrorKind::kWritePermission:
      status_.code = ERROR_WRITE_PERMISSION;
      break;
    case ErrorKind::kDiskFull:
      status_.code = ERROR_OUTPUT_DISK_FULL;
      break;
    case ErrorKind::kAddressNotFound:
      status_.code = ERROR_HTTP_INVALID_URL;
      status_.userRetryable = false;
      status_.action = ErrorAction::kFatal;
      break;
    case ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE:
      status_.code = ERROR_NETWORK_UNAVAILABLE;
      // Reports 1 to 12 retry; the 13th falls through to the default action, a pause.
      if (count <= kRetryLimit) {
        status_.action = ErrorAction::kRetry;
      } else {
        // The counter stays: until the next start every further report pauses at once.
        EngineLog(50, kTag, "Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %d",
                  static_cast<int>(count));
      }
      break;
    case ErrorKind::ERROR_HTTP_CONNECTION_ERR:
      status_.code = ERROR_SERVER_UNRESPONSIVE;
      retryUpToLimit(report.kind, count, "ERROR_HTTP_CONNECTION_ERR");
      break;
    case ErrorKind::http_timeout_error:
      status_.code = ERROR_SERVER_UNRESPONSIVE;
      retryUpToLimit(report.kind, count, "http_timeout_error");
      break;
    case ErrorKind::kAuthenticationFailed:
      EngineLog(30, kTag, "Setting Fatal error for status code 401");
      status_.code = ERROR_CLIENT_AUTHENTICATION_REQUIRED;
      status_.userRetryable = false;
      status_.action = ErrorAction::kFatal;
      break;
    case ErrorKind::kProxyAuthenticationRequired:
      status_.code = ERROR_PROXY_AUTHENTICATION_REQUIRED;
      break;
    case ErrorKind::ERROR_HTTP_INTERMITTENT:
    case ErrorKind::ERROR_HTTP_INTERMITTENT_STREAM:
      status_.code = ERROR_HTTP_FAILURE;
      // The two kinds share a code and a log name but not a budget, because each counts under its
      // own report.kind.
      retryUpToLimit(report.kind, count, "ERROR_HTTP_INTERMITTENT");
      break;
    case ErrorKind::http_backoff_error:
      status_.code = ERROR_HTTP_FAILURE;
      backOff(report, count);
      break;
    case ErrorKind::kServerUnresponsive:
      status_.code = ERROR_SERVER_UNRESPONSIVE;
      break;
    case ErrorKind::ERROR_SEGMENT_VALIDATION_FAILURE:
      status_.code = ERROR_DOWNLOAD_FILE_INVALID;
      validationFailure(report);
      break;
    default:
      // Kinds 4, 5, 15, 17 and every kind the engine does not know stop the download.
      status_.code = ERROR_HTTP_FAILURE;
      status_.userRetryable = false;
      status_.action = ErrorAction::kFatal;
      break;
  }
  return status_.action;
}

// With count 12 this still retries; count 13 pauses and drops the counter, so the kind has twelve
// fresh retries afterwards.
void DownloadErrorHandler::retryUpToLimit(int32_t kind, uint64_t count, const char* name) {
  if (count <= kRetryLimit) {
    status_.action = ErrorAction::kRetry;
    return;
  }
  kindCounters_.erase(kind);
  EngineLog(30, kTag, "Retry count overshoot for %s - %d", name, static_cast<int>(count));
  status_.action = ErrorAction::kPauseAndReport;
}

void DownloadErrorHandler::backOff(const DownloadError& report, uint64_t count) {
  if (count > kBackoffLimit) {
    kindCounters_.erase(report.kind);
    EngineLog(30, kTag, "Retry count overshoot for http_backoff_error - %d",
              static_cast<int>(count));
    status_.action = ErrorAction::kPauseAndReport;
    return;
  }
  // A draw of 7 gives 10 + 7 % 5 = 12 seconds on the first report and 30 + 7 % 10 = 37 on the
  // second; the third report has already paused above.
  const uint32_t draw = random_();
  // A short first wait; later waits long enough for a busy server to recover.
  const uint64_t base = count == 1 ? 10 + draw % 5 : 30 + draw % 10;
  // The server's Retry-After wins when it is longer: 120 against a base of 12 waits 120. The cap
  // comes before the cast, which would otherwise wrap a huge value to a short wait.
  const uint64_t wait = std::min<uint64_t>(std::max(base, report.retryAfter),
                                           std::numeric_limits<uint32_t>::max());
  status_.wait = static_cast<uint32_t>(wait);
  EngineLog(30, kTag, "Retrying in http_backoff_error. Retry Count- %d, Retry Val- %d",
            static_cast<int>(count), static_cast<int>(status_.wait));
  status_.action = ErrorAction::kRetryAfterWait;
}

// Budgets are kept per segment, so one bad segment cannot use up the retries of another. The 11th
// rejection of the same segment is fatal, and its counter is then dropped.
void DownloadErrorHandler::validationFailure(const DownloadError& report) {
  const uint64_t failures = ++segmentCounters_[report.segment];
  if (failures <= kSegmentRetryLimit) {
    status_.action = ErrorAction::kRetry;
    return;
  }
  segmentCounters_.erase(report.segment);
  EngineLog(30, kTag, "Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %d",
            static_cast<int>(failures));
  status_.action = ErrorAction::kFatal;
}

}  // namespace dle
