#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Reads one environment variable; an empty text stands for "not set".
using EnvironmentReader = std::function<std::string(const char* name)>;

// The user's preferred languages, most preferred first, as "de-AT" style identifiers: the
// colon-separated LANGUAGE list, else the first set one of LC_ALL, LC_MESSAGES and LANG. The
// encoding (".UTF-8") and modifier ("@euro") are dropped, and so are "C" and "POSIX".
std::vector<std::string> PreferredLanguages();
std::vector<std::string> PreferredLanguages(const EnvironmentReader& environment);

// The current locale as "ar_MA" from the first set one of LC_ALL, LC_MESSAGES and LANG, without
// encoding or modifier; empty for none, "C" or "POSIX".
std::string CurrentLocaleIdentifier();
std::string CurrentLocaleIdentifier(const EnvironmentReader& environment);

}  // namespace platform
