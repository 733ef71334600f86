#pragma once

#include <memory>
#include <string>

#include "signin/base/LibraryComponents.h"
#include "signin/identity/KAVIXConnector.h"
#include "signin/identity/TolvuCommands.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The factory's builders for what the identity half of the library has built so far: the
// helper-tool commands and the identity-service connector. Install with TolvLibFactory::SetComponentBuilders; the other
// components stay unavailable until their parts add them here.
class IdentityComponentBuilders : public LibraryComponentBuilders {
 public:
  std::shared_ptr<ITolvuCommands> GetTolvuCommands(const std::string& name) override {
    return TolvuCommands::GetInstance(name);
  }
  void ResetTolvuCommands() override { TolvuCommands::ResetInstance(); }
  std::unique_ptr<IKavixConnector> CreateKavixConnector(
      const KavixConnectorSettings* settings) override {
    std::unique_ptr<KavixConnectorSettings> owned;
    if (settings) owned.reset(new KavixConnectorSettings(*settings));
    return KAVIXConnector::Create(std::move(owned));
  }
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
