#pragma once

#include <mutex>
#include <string>

#include "signin/base/LibraryComponents.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Who this process has signed in: the device token last handed to the helper tool (empty when
// signed out) and the identifier that went with it. One instance per process.
class InMemoryStorage : public IInMemoryStorage {
 public:
  static InMemoryStorage* GetInstance();

  std::string GetPrincipal() override;
  void SetPrincipal(const std::string& principal) override;
  std::string GetKavixDeviceId() override;
  void SetKavixDeviceId(const std::string& deviceId) override;
  void Flush() override;
  bool Reset() override;

 private:
  InMemoryStorage() = default;

  std::mutex mutex_;
  std::string principal_;
  std::string kavixDeviceId_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
