#pragma once

#include <string>

namespace zorvo {
namespace tolvcontroller {

// The address's scheme and host ("https://host:port"), without user information, path or query:
// what may be logged of an address that can carry a token.
std::string SchemeAndHost(const std::string& url);
// The same for a log line: "(not an address)" when there is no scheme.
std::string SchemeAndHostForLog(const std::string& url);

// Whether the address's query has a parameter of exactly this name; its raw value into value.
// Only the query counts: the same text in the path, the fragment or inside another parameter's
// value does not.
bool FindQueryParameter(const std::string& url, const std::string& name, std::string* value);

// The address with "name=value" added to its query ("?" for the first parameter, else "&"),
// before any fragment. The value must already be encoded.
std::string WithQueryParameter(const std::string& url, const std::string& name,
                               const std::string& encodedValue);

}  // namespace tolvcontroller
}  // namespace zorvo
