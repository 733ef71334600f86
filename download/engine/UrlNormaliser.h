#pragma once

#include <string>

namespace dle {

// The address with its escapes made canonical without changing what it names: escapes of
// unreserved characters (letters, digits, "-", ".", "_", "~") are decoded, every other escape is
// kept as it stands, and characters that cannot stand in a URL (controls, space, bytes above
// 0x7F, '"', '<', '>', '\', '^', '`', '{', '|', '}', '#' and a '%' that starts no escape) are
// escaped as UTF-8 bytes. The scheme and authority stay as they are; an escaped and an unescaped
// form of the same address give the same result.
std::string normaliseUrl(const std::string& url);

}  // namespace dle
