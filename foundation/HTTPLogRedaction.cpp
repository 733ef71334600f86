#include "HTTPLogRedaction.h"

#include <algorithm>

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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every well-formed escape decoded; a stray "%" stays, so a broken escape elsewhere cannot
// keep a secret from being found.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Layers of nesting looked into: an address in a parameter, escaped once or more.
constexpr int kMaxNesting = 8;

std::string RedactParameters(const std::string& text, int depth);
std::string RedactAddress(const std::string& url, int depth);

// A parameter's value with the secrets of what it carries replaced: an address or parameters
// in it, also once they are percent-decoded (a sign-in redirect carries its own address with
// its query, escaped). A value with nothing secret in it stays byte for byte.
std::string RedactValue(const std::string& value, int depth) {
  // Deeper than looked into: hidden whole unless nothing in it can carry a parameter.
  if (depth >= kMaxNesting)
    return value.find_first_of("%=?#") == std::string::npos ? value : kRedactedValue;
  const std::string decoded = PercentDecoded(value);
  if (decoded != value) {
    const std::string inner = RedactValue(decoded, depth + 1);
    if (inner == decoded) return value;
    std::string escaped = inner;
    return StringUtils::EscapeURLString(escaped) ? escaped : std::string(kRedactedValue);
  }
  if (value.find_first_of("?#") != std::string::npos || value.find("://") != std::string::npos)
    return RedactAddress(value, depth + 1);
  if (value.find('=') != std::string::npos) return RedactParameters(value, depth + 1);
  return value;
}

// "k=v&k2=v2" with the secret values replaced. Servers also take ";" between parameters.
std::string RedactParameters(const std::string& text, int depth) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("&;", start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    size_t equals = piece.find('=');
    if (equals != std::string::npos && IsSecretQueryParameter(piece.substr(0, equals))) {
      piece = piece.substr(0, equals + 1) + kRedactedValue;
    } else if (equals != std::string::npos) {
      piece = piece.substr(0, equals + 1) + RedactValue(piece.substr(equals + 1), depth);
    }
    out += piece;
    if (end == text.size()) break;
    out += text[end];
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

namespace {

std::string RedactAddress(const std::string& url, int depth) {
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
  if (hasQuery) out += "?" + RedactParameters(query, depth);
  // Sign-in flows also hand tokens back in the fragment.
  if (hash != std::string::npos) out += "#" + RedactParameters(fragment, depth);
  return out;
}

}  // namespace

std::string RedactURLForLog(const std::string& url) {
  // Then the whole text once more, for an address that arrives escaped as a whole.
  return RedactValue(RedactAddress(url, 0), 0);
}

std::string RedactTextForLog(const std::string& text) {
  // A secret value needs one of these around it: a query, a fragment, a parameter, a password
  // before "@", or escapes hiding any of them.
  static const char kMayHoldSecret[] = "?#=@%";
  static const char kBlanks[] = " \t\r\n";
  if (text.find_first_of(kMayHoldSecret) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t word = text.find_first_not_of(kBlanks, at);
    out.append(text, at, (word == std::string::npos ? text.size() : word) - at);
    if (word == std::string::npos) break;
    const size_t end = std::min(text.find_first_of(kBlanks, word), text.size());
    const std::string piece = text.substr(word, end - word);
    out += piece.find_first_of(kMayHoldSecret) == std::string::npos ? piece
                                                                     : RedactURLForLog(piece);
    at = end;
  }
  return out;
}

}  // namespace quenta
