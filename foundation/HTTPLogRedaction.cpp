#include "HTTPLogRedaction.h"

#include "StringUtils.h"

namespace quenta {

const char* const kRedactedValue = "****";

namespace {

const char* const kSecretHeaderNames[] = {"authorization", "proxy-authorization", "cookie",
                                          "set-cookie", "x-api-key"};
// A header whose name holds one of these carries a credential of some kind.
const char* const kSecretHeaderParts[] = {"token", "secret", "password", "api-key", "apikey"};

const char* const kSecretQueryParameters[] = {"access_token", "device_token", "token",
                                              "code",         "password",     "client_secret"};

// "k=v&k2=v2" with the secret values replaced.
std::string RedactParameters(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    size_t equals = piece.find('=');
    if (equals != std::string::npos && IsSecretQueryParameter(piece.substr(0, equals))) {
      piece = piece.substr(0, equals + 1) + kRedactedValue;
    }
    out += piece;
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

bool IsSecretHeaderName(const std::string& name) {
  const std::string lower = ToLowerCopy(name);
  for (const char* secret : kSecretHeaderNames) {
    if (lower == secret) return true;
  }
  for (const char* part : kSecretHeaderParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string LoggableHeaderValue(const std::string& name, const std::string& value) {
  return IsSecretHeaderName(name) ? std::string(kRedactedValue) : value;
}

bool IsSecretQueryParameter(const std::string& name) {
  std::string decoded = name;
  // "+" and escapes must not hide a name from the list.
  ReplaceAll(decoded, "+", " ");
  if (!StringUtils::UnescapeURLString(decoded)) decoded = name;
  const std::string lower = ToLowerCopy(decoded);
  for (const char* secret : kSecretQueryParameters) {
    if (lower == secret) return true;
  }
  return false;
}

std::string RedactURLForLog(const std::string& url) {
  std::string rest = url;
  std::string fragment;
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string query;
  bool hasQuery = false;
  size_t question = rest.find('?');
  if (question != std::string::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    hasQuery = true;
  }

  // A password in the user part ("scheme://user:password@host").
  size_t authority = rest.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t authorityEnd = rest.find('/', authority);
  if (authorityEnd == std::string::npos) authorityEnd = rest.size();
  size_t at = rest.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= authority) {
    size_t colon = rest.find(':', authority);
    if (colon != std::string::npos && colon < at) {
      rest = rest.substr(0, colon + 1) + kRedactedValue + rest.substr(at);
    }
  }

  std::string out = rest;
  if (hasQuery) out += "?" + RedactParameters(query);
  // Sign-in flows also hand tokens back in the fragment.
  if (hash != std::string::npos) out += "#" + RedactParameters(fragment);
  return out;
}

}  // namespace quenta
