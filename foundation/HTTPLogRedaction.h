#pragma once

#include <string>

// What the HTTP client may write to a log about a request or a response. Logs are readable by
// other users, so secret values never reach them: one list serves both directions.
namespace quenta {

// The text that stands in for a hidden value.
extern const char* const kRedactedValue;

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, API-key headers and any name holding
// "token", "secret" or "password", compared without regard to case.
bool IsSecretHeaderName(const std::string& name);

// The value as it may be logged under that header name.
std::string LoggableHeaderValue(const std::string& name, const std::string& value);

// True for the query parameters access_token, device_token, token, code, password and
// client_secret (case ignored, percent escapes decoded first).
bool IsSecretQueryParameter(const std::string& name);

// The address with the values of secret query and fragment parameters and any password in the
// user part replaced by kRedactedValue; everything else as it stands. Addresses and parameters
// inside a parameter's value, also percent-encoded once or more, are redacted the same way.
std::string RedactURLForLog(const std::string& url);

// A line of a log with each word (the text between blanks) that may hold an address or
// parameters passed through RedactURLForLog; the rest as it stands. Every logger's line passes
// here on its way to its targets, so an address reaches no log unredacted whoever logs it.
std::string RedactTextForLog(const std::string& text);

}  // namespace quenta
