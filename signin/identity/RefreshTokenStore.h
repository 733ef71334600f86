#pragma once

#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

struct KavixConnectorSettings;

// The process-wide refresh tokens by client settings and device token.
class RefreshTokenStore {
 public:
  static std::string MakeRefreshTokenStoreKey(const KavixConnectorSettings& settings,
                                              const std::string& deviceToken);
  static void StoreRefreshToken(const std::string& key, const std::string& refreshToken);
  // "" when none is stored.
  static std::string GetStoredRefreshToken(const std::string& key);
  // Also drops the cached access token of the removed refresh token.
  static void RemoveStoredRefreshToken(const std::string& key);
  static void Clear();
  static bool Empty();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
