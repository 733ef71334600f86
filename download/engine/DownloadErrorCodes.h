#pragma once

#include <cstdint>

namespace dle {

// Public error codes of the engine, as the installer reports them.
constexpr int32_t ERROR_NONE = 0;
constexpr int32_t ERROR_HTTP_INVALID_URL = -4;
constexpr int32_t ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7;
constexpr int32_t ERROR_PROXY_AUTHENTICATION_REQUIRED = -8;
constexpr int32_t ERROR_UNKNOWN = -9;
constexpr int32_t ERROR_INVALID_CONFIGURATION = -10;
constexpr int32_t ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15;
constexpr int32_t ERROR_WRITE_PERMISSION = -20;
constexpr int32_t ERROR_OUTPUT_DISK_FULL = -30;
constexpr int32_t ERROR_HTTP_FAILURE = -40;
constexpr int32_t ERROR_SERVER_UNRESPONSIVE = -45;
constexpr int32_t ERROR_NETWORK_UNAVAILABLE = -50;
constexpr int32_t ERROR_BITS_SWAPPED_ON_SERVER = -55;
constexpr int32_t ERROR_DOWNLOAD_FILE_INVALID = -60;
constexpr int32_t ERROR_FILE_HANDLING = -70;
constexpr int32_t ERROR_BAD_PATH_NAME = -80;
constexpr int32_t ERROR_PATH_TOO_LONG = -90;
constexpr int32_t ERROR_RENAME_FAILED = -100;

// Kinds of a DownloadError.
namespace ErrorKind {
constexpr int32_t kNone = 0;
constexpr int32_t kFileSystem = 1;  // the extended code is the error number
constexpr int32_t kWritePermission = 2;
constexpr int32_t kDiskFull = 3;
constexpr int32_t kFatal = 4;
constexpr int32_t kFatalHttpStatus = 5;
constexpr int32_t kAddressNotFound = 6;
constexpr int32_t ERROR_HTTP_SERVER_UNREACHABLE = 7;
constexpr int32_t ERROR_HTTP_CONNECTION_ERR = 8;
constexpr int32_t http_timeout_error = 9;
constexpr int32_t kAuthenticationFailed = 10;
constexpr int32_t kProxyAuthenticationRequired = 11;
constexpr int32_t ERROR_HTTP_INTERMITTENT = 12;
constexpr int32_t http_backoff_error = 13;
constexpr int32_t ERROR_HTTP_INTERMITTENT_STREAM = 14;
constexpr int32_t kFatalStream = 15;
constexpr int32_t kServerUnresponsive = 16;
constexpr int32_t kFatalStreamOther = 17;
constexpr int32_t ERROR_SEGMENT_VALIDATION_FAILURE = 18;
}  // namespace ErrorKind

// What the monitor does after a failure.
namespace ErrorAction {
constexpr int32_t kPauseAndReport = 0;
constexpr int32_t kRetry = 1;
constexpr int32_t kFatal = 2;
constexpr int32_t kRetryAfterWait = 5;
constexpr int32_t kNoError = 7;
}  // namespace ErrorAction

// The extended code of a validation failure.
constexpr int64_t kValidationFailureCode = 417;
// Rejections of one segment that are retried; the next one stops the download.
constexpr uint64_t kSegmentRetryLimit = 10;

}  // namespace dle
