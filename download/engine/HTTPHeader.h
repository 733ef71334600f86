#pragma once

#include <string>

namespace dle {

// One custom request header of a download.
class HTTPHeader {
 public:
  HTTPHeader() = default;
  HTTPHeader(std::string name, std::string value);

  const std::string& headerName() const;
  const std::string& headerValue() const;
  void setHeaderName(const std::string& name);
  void setHeaderValue(const std::string& value);

 private:
  std::string headerName_;
  std::string headerValue_;
};

}  // namespace dle
