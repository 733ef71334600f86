#pragma once

#include <string>

namespace pdm {

// Copies the contents of the source folder into the destination folder, merging with what is
// there (nothing already there is deleted). With keepExisting an existing destination folder is
// refused. Up to kCopyAttempts attempts 100 ms apart, an ERROR line for each failed one.
constexpr int kCopyAttempts = 4;
bool copyFolderWithRetries(const std::string& source, const std::string& destination,
                           bool keepExisting);

}  // namespace pdm
