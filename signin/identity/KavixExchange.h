#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signin/base/HttpRequestData.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Helpers every identity-service exchange shares.

// SHA-256, in lower-case hexadecimal, of the fields each framed with its length: two different
// lists of fields never share a key.
std::string MakeKavixCacheKey(const std::vector<std::string>& fields);

// The "error" member of a JSON body; "" when there is none or the body is no JSON object.
std::string ParseKavixErrorResponse(const std::string& responseText);

// The service's error text as a connector status; unknown texts and "" give 39.
int32_t MapKavixErrorToStatus(const std::string& errorText);

// The value of a response header, looked up as given, then in lower and in upper case.
std::string GetResponseHeaderValue(const HttpHeaderList& headers, const std::string& name);

// A Retry-After header ("Retry-After" or "retry-after") that starts with digits, as the JSON
// text {"Retry-After": n}. False (out untouched) when there is none.
bool ExtractRetryAfterValueFromKavixResponseHeader(const HttpHeaderList& headers,
                                                   std::string& out);

// The connector status of an exchange that failed in transport or with a status the caller does
// not read itself; anything else is an HTTP failure.
int32_t MapKavixTransportStatus(HttpRequestStatus status);

// Form fields joined as name=value with "&"; every value form-encoded.
std::string BuildKavixForm(const std::vector<std::pair<std::string, std::string>>& fields);

// A service text for a log line: at most 256 bytes, whole characters (the logger escapes it).
std::string ClipForLog(const std::string& text);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
