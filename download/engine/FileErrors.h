#pragma once

#include <cstdint>
#include <string>

#include "DownloadErrorStatus.h"

namespace dle {

// diskErrorCode's answers: too little space left, or another file-system failure.
constexpr int64_t kDiskFullErrorCode = 10020;
constexpr int64_t kFileSystemErrorCode = 10030;

// Sets code, extended code (the error number), message and the user-retryable flag of status
// for a failed file operation on path (empty when there is none to name). The error number is
// the failing call's errno, or kDiskFullErrorCode / kFileSystemErrorCode of diskErrorCode.
void mapFileError(int64_t errorNumber, DownloadErrorStatus& status, const std::string& path);

// kFileSystemErrorCode when the volume of path (and the user's quota there) has more than
// requiredBytes left, else kDiskFullErrorCode. For the places that know the size they need.
int64_t diskErrorCode(const std::string& path, uint64_t requiredBytes);

// Kinds after which a download job stops instead of retrying.
bool isFatalErrorKind(int32_t kind);

}  // namespace dle
