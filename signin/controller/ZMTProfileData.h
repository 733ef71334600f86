#pragma once

#include <memory>
#include <string>

#include "ZMTUserProfile.h"

namespace zorvo {
namespace tolvcontroller {

// The controller's parsed profile: the user section and the document it came from.
struct ZMTProfileData {
  std::shared_ptr<ZMTUserProfile> userProfile;  // empty until a profile is read
  std::string document;
};

}  // namespace tolvcontroller
}  // namespace zorvo
