/*
 * Holds a request header's name and value exactly as given: nothing is trimmed or checked, and the
 * getters return references valid only while the object lives.
 */
#include "HTTPHeader.h"

#include <utility>

namespace dle {

HTTPHeader::HTTPHeader(std::string name, std::string value)
    : headerName_(std::move(name)), headerValue_(std::move(value)) {}

const std::string& HTTPHeader::headerName() const { return headerName_; }

const std::string& HTTPHeader::headerValue() const { return headerValue_; }

void HTTPHeader::setHeaderName(const std::string& name) { headerName_ = name; }

void HTTPHeader::setHeaderValue(const std::string& value) { headerValue_ = value; }

}  // namespace dle
