#pragma once

#include <cstdint>
#include <string>

namespace dle {

// 1 when a user quota applies to the volume of path (available = bytes left under it), 0 when
// none applies, -1 when the quota cannot be read.
int util_GetQuotaSize(const std::string& path, uint64_t& available);

// True when more than size bytes can still be written at path: under the user's quota first,
// then on the volume. A quota that cannot be read counts as too little space.
bool hasEnoughDiskSpace(const std::string& path, uint64_t size);

}  // namespace dle
