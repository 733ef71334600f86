#pragma once

#include <string>

namespace quenta {

// True when the option name names a secret or an access path (pipe names, tokens, passwords,
// cookies, keys, sessions): case-insensitive substring match.
bool IsSensitiveKey(const std::string& key);

// For "--key=value" or "key=value" with a sensitive key, the argument with its value replaced by
// "****"; every other argument unchanged. Used wherever an argument vector reaches a log.
std::string MaskArgumentForLog(const std::string& argument);

}  // namespace quenta
