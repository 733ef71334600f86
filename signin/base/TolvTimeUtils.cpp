/*
 * Small stateless helpers for time stamps, status translation and text formatting. They share no
 * data beyond a constant table, so calls need no particular order.
 */
#include "signin/base/TolvTimeUtils.h"

#include <sys/time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace zorvo {
namespace tolv {
namespace internal {

uint64_t CurrentTimeMillis() {
  using namespace std::chrono;
  // Follows the system clock, which can be set back, so a later call may return a smaller value.
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string FormatIsoTimestamp() {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  struct tm local {};
  // Fills the caller's own struct, unlike localtime, whose shared buffer other threads could
  // overwrite.
  localtime_r(&seconds, &local);
  char offset[16] = {0};
  strftime(offset, sizeof offset, "%z", &local);
  char text[80];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut, not
  // rounded: 987654 prints as 987.
  snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_usec / 1000), offset);
  return text;
}

std::string MillisToSecondsString(int64_t millis) { return std::to_string(millis / 1000); }

int32_t MapKavixStatusToTolvStatus(int32_t status) {
  // Indexed by the connector status: 7 gives 102 and 18 gives 317. The last two are not in rising
  // order: 38 gives 323 and 39 gives 322.
  static const int32_t kTable[40] = {
      0,   214, 214, 220, 214, 214, 214, 102, 106, 103,  // 0-9
      214, 214, 214, 214, 214, 214, 214, 214, 317, 302,  // 10-19
      303, 304, 305, 306, 307, 214, 308, 309, 311, 312,  // 20-29
      313, 314, 315, 316, 318, 319, 320, 321, 323, 322,  // 30-39
  };
  if (status < 0 || status > 39) return 214;
  return kTable[status];
}

std::string KavixConnectorStatusToString(int32_t status) {
  return "KAVIXConnectorStatus:" + std::to_string(status);
}

std::string TolvStatusCodeToString(int32_t code) {
  return "TolvStatusCode:" + std::to_string(code);
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so the second pass needs its own.
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) {
    va_end(args);
    return std::string();
  }
  // One extra byte for the terminating NUL, which vsnprintf writes but the returned string leaves
  // out.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
