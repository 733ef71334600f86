/*
 * Turns failed file operations into the status a download reports, and tells fatal error kinds
 * from those worth another try. A caller holding an errno passes it straight to the mapping; one
 * that only knows how many bytes it needed has the free space checked first and passes on that
 * answer.
 */
#include "FileErrors.h"

#include <errno.h>

#include "DiskSpaceCheck.h"
#include "DownloadErrorCodes.h"
#include "EngineLog.h"

namespace dle {
namespace {
const char kTag[] = "DownloadErrorHandler";
}  // namespace

// The raw number stays in extendedCode, so errnos sharing one code, such as EACCES and EROFS, can
// still be told apart. Retrying is allowed up front and only the default case takes that back.
void mapFileError(int64_t errorNumber, DownloadErrorStatus& status, const std::string& path) {
  status.extendedCode = errorNumber;
  status.userRetryable = true;
  switch (errorNumber) {
    case ENOSPC:
    case EDQUOT:
    case kDiskFullErrorCode:
      status.code = ERROR_OUTPUT_DISK_FULL;
      status.message = "The disk is full to create file at:" + path;
      return;
    case EACCES:
    case EPERM:
    case EROFS:
      status.code = ERROR_WRITE_PERMISSION;
      status.message =
          "Access is denied to read or write the file (or directory) at the given location: " +
          path;
      return;
    case ENAMETOOLONG:
      status.code = ERROR_PATH_TOO_LONG;
      status.message = "The path is too long: " + path;
      return;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      status.code = ERROR_BAD_PATH_NAME;
      status.message =
          "The path used is invalid or unavailable and hence operation is not permitted at this "
          "path:" +
          path;
      return;
    default:
      status.code = ERROR_FILE_HANDLING;
      status.message = "There is some error in handling the file system.";
      status.userRetryable = false;
      return;
  }
}

// The answer is inferred from the space free at the time of the call: if enough is left, the
// failure must have another cause.
int64_t diskErrorCode(const std::string& path, uint64_t requiredBytes) {
  if (hasEnoughDiskSpace(path, requiredBytes)) {
    EngineLog(10, kTag, "some exception has come");
    return kFileSystemErrorCode;
  }
  return kDiskFullErrorCode;
}

bool isFatalErrorKind(int32_t kind) {
  return kind == ErrorKind::kFatal || kind == ErrorKind::kFatalHttpStatus ||
         kind == ErrorKind::kAddressNotFound || kind == ErrorKind::kAuthenticationFailed;
}

}  // namespace dle
