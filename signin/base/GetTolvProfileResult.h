#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolv {

// The user's profile as the identity service gave it (JSON); empty when default-built.
class TolvProfileData {
 public:
  TolvProfileData() = default;
  const std::string& GetUserProfileDocument() const { return document_; }
  void SetUserProfileDocument(const std::string& document) { document_ = document; }

 private:
  std::string document_;
};

// A profile result handed to the library's caller.
struct GetTolvProfileResult {
 public:
  GetTolvProfileResult(std::string leadText, TolvProfileData data, std::error_code status)
      : leadText_(std::move(leadText)), data_(std::move(data)), status_(status) {}
  explicit GetTolvProfileResult(std::error_code status) : status_(status) {}

  const std::string& GetLeadText() const { return leadText_; }
  const TolvProfileData& GetProfileData() const { return data_; }
  std::error_code GetStatus() const { return status_; }

 private:
  std::string leadText_;
  TolvProfileData data_;
  std::error_code status_;
};

}  // namespace tolv
}  // namespace zorvo
