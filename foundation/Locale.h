#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenta {

// Maps an OS language identifier (en-GB, zh-Hans, pt-PT ...) to one of the installer's locales
// (language_REGION). False, out untouched, when it maps to none.
bool NormalizeLocale(const std::string& identifier, std::string& locale);

// The installer's locale for the user's preferred languages; always true.
bool GetOSLocale(std::string& locale);

// The rules behind GetOSLocale, on the given facts: preferred languages, most preferred first,
// and the current locale's identifier ("ar_MA").
std::string ChooseLocale(const std::vector<std::string>& preferredLanguages,
                         const std::string& currentLocaleIdentifier);

// Number of identifiers the locale table knows.
size_t LocaleTableSize();

}  // namespace quenta
