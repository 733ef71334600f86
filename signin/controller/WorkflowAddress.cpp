/*
 * Cuts addresses apart as plain text, for logging and for reading or adding query parameters.
 * Nothing is percent-decoded or encoded, so names and values are compared and returned exactly as
 * written. The functions keep no state and build new strings, so the address passed in stays as it
 * was.
 */
#include "WorkflowAddress.h"

namespace zorvo {
namespace tolvcontroller {

std::string SchemeAndHost(const std::string& url) {
  const std::string::size_type schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::string();
  const std::string::size_type hostStart = schemeEnd + 3;
  std::string::size_type hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  std::string authority = url.substr(hostStart, hostEnd - hostStart);
  const std::string::size_type at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, hostStart) + authority;
}

std::string SchemeAndHostForLog(const std::string& url) {
  const std::string origin = SchemeAndHost(url);
  return origin.empty() ? "(not an address)" : origin;
}

bool FindQueryParameter(const std::string& url, const std::string& name, std::string* value) {
  const std::string::size_type fragment = url.find('#');
  const std::string::size_type question = url.find('?');
  if (question == std::string::npos || (fragment != std::string::npos && fragment < question)) {
    return false;
  }
  const std::string::size_type end = fragment == std::string::npos ? url.size() : fragment;
  std::string::size_type start = question + 1;
  // With <= an empty last pair is still looked at; once stop equals end, the next start lies past
  // it and the loop ends. The first match wins, and value is untouched when there is none.
  while (start <= end) {
    std::string::size_type stop = url.find('&', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string pair = url.substr(start, stop - start);
    const std::string::size_type equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      if (value) *value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
      return true;
    }
    start = stop + 1;
  }
  return false;
}

std::string WithQueryParameter(const std::string& url, const std::string& name,
                               const std::string& encodedValue) {
  const size_t fragment = url.find('#');
  const std::string head = url.substr(0, fragment);
  const std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
  const char separator = head.find('?') == std::string::npos ? '?' : '&';
  return head + separator + name + "=" + encodedValue + tail;
}

}  // namespace tolvcontroller
}  // namespace zorvo
