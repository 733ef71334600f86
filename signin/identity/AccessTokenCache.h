#pragma once

#include <cstdint>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// The process-wide access tokens by the refresh token they came with; expiry in wall-clock
// milliseconds.
class AccessTokenCache {
 public:
  static void AddAccessTokenToMap(const std::string& refreshToken, const std::string& accessToken,
                                  const std::string& responseText, uint64_t expiry);
  // Empty texts and expiry 0 when there is no entry.
  static void GetAccessTokenFromMap(const std::string& refreshToken, std::string& accessToken,
                                    std::string& responseText, uint64_t& expiry);
  static void RemoveAccessTokenFromMap(const std::string& refreshToken);
  static void Clear();
  static bool Empty();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
