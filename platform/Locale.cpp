/*
 * Derives language and locale identifiers from environment variables. Each public function has a
 * form that takes the reader and one that uses the process's own environment. Both share the
 * variable lookup and the stripping of names; the language list also turns underscores into
 * hyphens.
 */
#include "Locale.h"

#include <cstdlib>

namespace platform {

namespace {

std::string ReadProcessEnvironment(const char* name) {
  // A null pointer must not reach the std::string constructor.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "de_AT.UTF-8@euro" -> "de_AT"; "C" and "POSIX" name no language and give "".
std::string StripLocaleName(const std::string& name) {
  std::string stripped = name.substr(0, name.find_first_of(".@"));
  if (stripped == "C" || stripped == "POSIX") return std::string();
  return stripped;
}

std::string LocaleVariable(const EnvironmentReader& environment) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty LC_ALL counts as unset, so LC_MESSAGES is asked next.
    std::string value = environment(name);
    if (!value.empty()) return value;
  }
  return std::string();
}

std::string ToLanguageIdentifier(const std::string& name) {
  std::string identifier = StripLocaleName(name);
  for (char& c : identifier) {
    if (c == '_') c = '-';
  }
  return identifier;
}

}  // namespace

std::vector<std::string> PreferredLanguages(const EnvironmentReader& environment) {
  std::vector<std::string> languages;
  const std::string list = environment("LANGUAGE");
  size_t start = 0;
  // "de_AT:en" has size 8: start goes 0, 6, 9 and the loop ends. Empty items, as from a trailing
  // colon, are skipped.
  while (start <= list.size() && !list.empty()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    std::string identifier = ToLanguageIdentifier(list.substr(start, colon - start));
    if (!identifier.empty()) languages.push_back(identifier);
    start = colon + 1;
  }
  // A list such as "C:POSIX" leaves nothing and falls through to the locale variables.
  if (!languages.empty()) return languages;

  std::string identifier = ToLanguageIdentifier(LocaleVariable(environment));
  if (!identifier.empty()) languages.push_back(identifier);
  return languages;
}

std::vector<std::string> PreferredLanguages() { return PreferredLanguages(ReadProcessEnvironment); }

std::string CurrentLocaleIdentifier(const EnvironmentReader& environment) {
  return StripLocaleName(LocaleVariable(environment));
}

std::string CurrentLocaleIdentifier() { return CurrentLocaleIdentifier(ReadProcessEnvironment); }

}  // namespace platform
