#pragma once

#include <string>

namespace zorvo {
namespace tolvcontroller {

// A section of the user's profile document.
class ZMTProfile {
 public:
  virtual void Parse(const std::string& document) = 0;
  virtual ~ZMTProfile() = default;
};

}  // namespace tolvcontroller
}  // namespace zorvo
