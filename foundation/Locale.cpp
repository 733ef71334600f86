/*
 * Turns the language identifiers an operating system reports into one locale by looking up ever
 * shorter forms of them in a table of spellings. GetOSLocale fetches the user's languages and
 * current locale and hands them to ChooseLocale, which takes the first language that has a rule of
 * its own or that NormalizeLocale can map, and otherwise falls back to en_US.
 */
#include "Locale.h"

#include <map>

#include "StringUtils.h"
#include "platform/Locale.h"

namespace quenta {

namespace {

struct LocaleRow {
  const char* locale;
  const char* languageKey;  // null when another locale owns the bare language
  std::vector<const char*> furtherKeys;
};

// Each row enters its locale under three spellings, en_GB as en-gb, en_GB and en_gb, then the bare
// language and the further keys exactly as written. A key given twice would go to the later row.
std::map<std::string, std::string> BuildTable() {
  const LocaleRow rows[] = {
      {"cs_CZ", "cs", {}},          {"da_DK", "da", {}},
      {"de_DE", "de", {}},          {"el_GR", "el", {}},
      {"en_US", "en", {}},          {"en_GB", nullptr, {}},
      {"es_ES", "es", {}},          {"es_LA", nullptr, {}},
      {"es_NA", nullptr, {}},       {"es_MX", nullptr, {}},
      {"fi_FI", "fi", {}},          {"fr_FR", "fr", {}},
      {"fr_CA", nullptr, {}},       {"hu_HU", "hu", {}},
      {"it_IT", "it", {}},          {"ja_JP", "ja", {}},
      {"ko_KR", "ko", {}},          {"nb_NO", "nb", {}},
      {"nl_NL", "nl", {}},          {"pl_PL", "pl", {}},
      {"pt_BR", "pt", {}},          {"ro_RO", "ro", {}},
      {"ru_RU", "ru", {}},          {"sv_SE", "sv", {}},
      {"tr_TR", "tr", {}},          {"uk_UA", "uk", {}},
      {"zh_CN", "zh", {"zh-Hans"}}, {"zh_TW", nullptr, {"zh-Hant", "zh-hk", "zh_HK"}},
  };
  std::map<std::string, std::string> table;
  for (const LocaleRow& row : rows) {
    const std::string locale = row.locale;
    const std::string lower = ToLowerCopy(locale);
    std::string hyphen = lower;
    // Every locale in the rows needs an underscore: without one, find gives npos and this writes
    // outside the string.
    hyphen[hyphen.find('_')] = '-';
    table[hyphen] = locale;
    table[locale] = locale;
    table[lower] = locale;
    if (row.languageKey != nullptr) table[row.languageKey] = locale;
    for (const char* key : row.furtherKeys) table[key] = locale;
  }
  return table;
}

// Filled once before the first look-up (thread-safe static initialisation), read-only after.
const std::map<std::string, std::string>& Table() {
  static const std::map<std::string, std::string> table = BuildTable();
  return table;
}

bool Lookup(const std::string& key, std::string& locale) {
  const auto& table = Table();
  auto found = table.find(key);
  if (found == table.end()) return false;
  locale = found->second;
  return true;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return ToLowerCopy(a) == ToLowerCopy(b);
}

}  // namespace

bool NormalizeLocale(const std::string& identifier, std::string& locale) {
  if (Lookup(identifier, locale)) return true;
  std::string rest = identifier;
  // zh-Hans-CN -> zh-Hans
  if (rest.size() > 7) {
    rest.resize(7);
    if (Lookup(rest, locale)) return true;
  }
  // en-GB-oxendict -> en-GB-o -> en-GB
  if (rest.size() > 5) {
    rest.resize(5);
    if (Lookup(rest, locale)) return true;
  }
  // Hyphenated forms with capitals match only from here on: en-GB is no key, en-gb is.
  const std::string lower = ToLowerCopy(rest);
  if (Lookup(lower, locale)) return true;
  // The last resort is the bare language: pt-PT misses as pt-pt, is cut to pt and gives pt_BR.
  size_t cut = lower.find('-');
  if (cut == std::string::npos) cut = lower.find('_');
  if (cut == std::string::npos) return false;
  return Lookup(lower.substr(0, cut), locale);
}

std::string ChooseLocale(const std::vector<std::string>& preferredLanguages,
                         const std::string& currentLocaleIdentifier) {
  for (const std::string& language : preferredLanguages) {
    if (EqualsIgnoringCase(language, "ar")) {
      // Arabic pages are not offered; the Maghreb gets French, the rest English.
      for (const char* maghreb : {"ar_DZ", "ar_TN", "ar_MA"}) {
        if (EqualsIgnoringCase(currentLocaleIdentifier, maghreb)) return "fr_MA";
      }
      return "en_AE";
    }
    // Like the Arabic results, en_IL is not in the table; passing it through NormalizeLocale would
    // turn it into en_US.
    if (EqualsIgnoringCase(language, "he")) return "en_IL";
    std::string locale;
    // A language that maps to nothing is passed over, so the next preference gets its turn before
    // en_US.
    if (NormalizeLocale(language, locale)) return locale;
  }
  return "en_US";
}

bool GetOSLocale(std::string& locale) {
  locale = ChooseLocale(platform::PreferredLanguages(), platform::CurrentLocaleIdentifier());
  return true;
}

size_t LocaleTableSize() { return Table().size(); }

}  // namespace quenta
