#pragma once

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// The process-wide profiles by access token; expiry in steady-clock milliseconds.
class ProfileCache {
 public:
  static void AddKAVIXProfileToMap(const std::string& accessToken, const std::string& profileText,
                                   int64_t expiry);
  // False, with "" and 0, when there is no entry.
  static bool GetKAVIXProfileFromMap(const std::string& accessToken, std::string& profileText,
                                     int64_t& expiry);
  static void RemoveKAVIXProfileFromMap(const std::string& accessToken);
  static void Clear();
  static bool Empty();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
