#include "platform/HostNames.h"

#include <idn2.h>

#include <cstdint>

namespace platform {

const char kServiceNotConfigured[] = "the service is not configured";

namespace {

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool AsciiNameUnderInvalid(const std::string& host) {
  // A resolver takes "name." and "name" alike; more dots are refused too rather than guessed at.
  size_t end = host.size();
  while (end > 0 && host[end - 1] == '.') --end;
  static const char kDomain[] = "invalid";
  const size_t length = sizeof kDomain - 1;
  if (end < length) return false;
  const size_t start = end - length;
  for (size_t i = 0; i < length; ++i) {
    char c = host[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDomain[i]) return false;
  }
  // The whole name or its last label, never the tail of a longer label ("xinvalid").
  return start == 0 || host[start - 1] == '.';
}

}  // namespace

bool IsUnderInvalidDomain(const std::string& host) {
  if (IsAscii(host)) return AsciiNameUnderInvalid(host);
  // An international name is looked up in its ASCII form, in which full-width dots and letters
  // are plain ones. Every form libcurl may make of it counts: read as UTF-8 or in the locale's
  // encoding, by the current rules or the transitional ones it falls back to.
  for (int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, static_cast<int>(IDN2_TRANSITIONAL)}) {
    for (bool utf8 : {true, false}) {
      char* ascii = nullptr;
      const int converted =
          utf8 ? idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                                reinterpret_cast<uint8_t**>(&ascii), flags)
               : idn2_lookup_ul(host.c_str(), &ascii, flags);
      const bool reserved = converted == IDN2_OK && ascii != nullptr && AsciiNameUnderInvalid(ascii);
      idn2_free(ascii);
      if (reserved) return true;
    }
  }
  return false;
}

}  // namespace platform
