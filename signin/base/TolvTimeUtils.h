#pragma once

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// Wall-clock milliseconds since the Unix epoch.
uint64_t CurrentTimeMillis();
// Local time as "YYYY-MM-DDThh:mm:ss.mmm" followed by the numeric UTC offset ("+0530").
std::string FormatIsoTimestamp();
// Whole seconds, truncated toward zero.
std::string MillisToSecondsString(int64_t millis);
// The library status for an identity-connector status; 214 for anything outside 0..39.
int32_t MapKavixStatusToTolvStatus(int32_t status);
std::string KavixConnectorStatusToString(int32_t status);
std::string TolvStatusCodeToString(int32_t code);
// printf into a string of any length.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
