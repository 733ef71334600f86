/*
 * Pins down how language settings of the operating system become one of the supported locales. The
 * cases follow the layers from the inside out: NormalizeLocale maps one identifier, ChooseLocale
 * applies the rules for a list of languages plus the current locale, and the platform functions
 * derive those two inputs from environment variables. The platform functions get their variables
 * through a reader, and FakeEnvironment supplies one backed by a map, so those results do not
 * depend on the machine. The last test chains the layers together.
 */
#include "Locale.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/Locale.h"

namespace {

// An unsupported region falls back to one fixed locale of its language, so "fr-CH" gives fr_FR and
// "pt-PT" gives pt_BR. For Chinese a script without a region is enough: "zh-Hant" gives zh_TW.
// Case and the kind of separator make no difference.
TEST(NormalizeLocaleTest, MapsOsIdentifiers) {
  struct Case {
    const char* identifier;
    const char* locale;
  } cases[] = {
      {"zh-Hans-CN", "zh_CN"},
      {"zh-Hans", "zh_CN"},
      {"zh-Hant-TW", "zh_TW"},
      {"zh-HK", "zh_TW"},
      {"zh_HK", "zh_TW"},
      {"zh-Hant", "zh_TW"},
      {"en-GB", "en_GB"},
      {"en_GB", "en_GB"},
      {"en_gb", "en_GB"},
      {"en-gb", "en_GB"},
      {"en-GB-oxendict", "en_GB"},
      {"fr-CA", "fr_CA"},
      {"fr-CH", "fr_FR"},
      {"pt-PT", "pt_BR"},
      {"pt", "pt_BR"},
      {"es-419", "es_ES"},
      {"es-MX", "es_MX"},
      {"EN", "en_US"},
      {"en-US", "en_US"},
      {"de-AT", "de_DE"},
      {"nb-NO", "nb_NO"},
      {"sv_FI", "sv_SE"},
      {"uk", "uk_UA"},
      {"ja-JP", "ja_JP"},
  };
  for (const Case& c : cases) {
    std::string locale = "unset";
    EXPECT_TRUE(quenta::NormalizeLocale(c.identifier, locale)) << c.identifier;
    EXPECT_EQ(locale, c.locale) << c.identifier;
  }
}

TEST(NormalizeLocaleTest, UnknownIdentifiersLeaveOutUntouched) {
  for (const char* identifier : {"no", "he", "", "ar", "xx-YY", "-en", "x"}) {
    // A marker no locale can equal shows that a failed lookup writes nothing, so callers may keep
    // a default in the variable.
    std::string locale = "unset";
    EXPECT_FALSE(quenta::NormalizeLocale(identifier, locale)) << identifier;
    EXPECT_EQ(locale, "unset");
  }
}

TEST(NormalizeLocaleTest, TableHoldsEveryFormOfEveryLocale) {
  // Adding or removing a table key means changing this number. The loop below looks up 28 locales
  // in 3 forms, 84 keys in all.
  EXPECT_EQ(quenta::LocaleTableSize(), 110u);
  const char* locales[] = {"cs_CZ", "da_DK", "de_DE", "el_GR", "en_US", "en_GB", "es_ES",
                           "es_LA", "es_NA", "es_MX", "fi_FI", "fr_FR", "fr_CA", "hu_HU",
                           "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL", "pt_BR",
                           "ro_RO", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};
  for (const std::string locale : locales) {
    std::string lower = locale;
    // std::tolower is undefined for negative values, which a plain char can hold, hence the inner
    // cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string hyphen = lower;
    // Index 2 is the separator because each language code in the list has two letters: "en_GB"
    // becomes "en_gb", then "en-gb".
    hyphen[2] = '-';
    for (const std::string& key : {locale, lower, hyphen}) {
      std::string found;
      EXPECT_TRUE(quenta::NormalizeLocale(key, found)) << key;
      EXPECT_EQ(found, locale) << key;
    }
  }
}

// The first recognised language wins and unknown ones are skipped: in {"xx", "he", "de"} the
// Hebrew entry is reached before German. The current locale matters only once bare Arabic is
// chosen, where ar_MA, ar_DZ and ar_TN lead to fr_MA and the others here to en_AE. If nothing is
// recognised the result is en_US.
TEST(ChooseLocaleTest, PreferredLanguageRules) {
  using List = std::vector<std::string>;
  struct Case {
    List languages;
    const char* current;
    const char* locale;
  } cases[] = {
      {{"ar", "en-US"}, "ar_MA", "fr_MA"},
      {{"ar", "en-US"}, "ar_SA", "en_AE"},
      {{"AR"}, "AR_dz", "fr_MA"},
      {{"ar"}, "ar_TN", "fr_MA"},
      {{"ar"}, "", "en_AE"},
      {{"ar-MA"}, "ar_MA", "en_US"},  // only the bare language counts as Arabic
      {{"xx", "he", "de"}, "", "en_IL"},
      {{"HE"}, "he_IL", "en_IL"},
      {{"xx", "de-AT"}, "", "de_DE"},
      {{"xx"}, "", "en_US"},
      {{}, "ar_MA", "en_US"},
      {{"fr-CA", "ar"}, "ar_MA", "fr_CA"},
      {{"zh-Hans-CN"}, "zh_CN", "zh_CN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quenta::ChooseLocale(c.languages, c.current), c.locale)
        << (c.languages.empty() ? "" : c.languages[0]) << " / " << c.current;
  }
}

TEST(GetOSLocaleTest, AlwaysGivesALocale) {
  std::string locale;
  EXPECT_TRUE(quenta::GetOSLocale(locale));
  EXPECT_FALSE(locale.empty());
}

platform::EnvironmentReader FakeEnvironment(std::map<std::string, std::string> values) {
  // The map is captured by value because the reader outlives the function's argument. A missing
  // variable reads as an empty string, so unset and empty look the same to the code under test.
  return [values](const char* name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

// LANGUAGE is split at colons; encodings and "@" modifiers are cut off, and C and POSIX are
// dropped. If nothing is left, the first non-empty one of LC_ALL, LC_MESSAGES and LANG decides
// alone: "C.UTF-8" in LC_ALL gives an empty list even though LANG names German.
TEST(PlatformLocaleTest, PreferredLanguagesFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  using List = std::vector<std::string>;
  struct Case {
    Env env;
    List languages;
  } cases[] = {
      {{{"LANGUAGE", "de_AT:fr"}, {"LANG", "en_US.UTF-8"}}, {"de-AT", "fr"}},
      {{{"LANGUAGE", "zh_CN.UTF-8:en_US@euro:C:POSIX"}}, {"zh-CN", "en-US"}},
      {{{"LANGUAGE", ""}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANGUAGE", ":"}, {"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANGUAGE", "C"}, {"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LC_ALL", "fr_CA.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "de_DE"}}, {"fr-CA"}},
      {{{"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "de_DE"}}, {"ja-JP"}},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "de"}}, {"de"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::PreferredLanguages(FakeEnvironment(c.env)), c.languages);
  }
}

// Unlike the language list, this keeps the underscore and ignores LANGUAGE: with LANGUAGE "fr" and
// LANG "de_DE.ISO-8859-1" the result is "de_DE".
TEST(PlatformLocaleTest, CurrentLocaleIdentifierFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* identifier;
  } cases[] = {
      {{{"LC_ALL", "ar_MA.UTF-8"}, {"LANG", "en_US"}}, "ar_MA"},
      {{{"LC_MESSAGES", "ar_SA@x"}, {"LANG", "en_US"}}, "ar_SA"},
      {{{"LANGUAGE", "fr"}, {"LANG", "de_DE.ISO-8859-1"}}, "de_DE"},
      {{{"LANG", "C"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::CurrentLocaleIdentifier(FakeEnvironment(c.env)), c.identifier);
  }
}

TEST(PlatformLocaleTest, EnvironmentFactsThroughTheRules) {
  // The two variables feed different inputs: LANGUAGE gives the list {"ar"}, LANG gives the
  // current locale "ar_MA", and together they select fr_MA.
  auto arabicMorocco = FakeEnvironment({{"LANGUAGE", "ar"}, {"LANG", "ar_MA.UTF-8"}});
  EXPECT_EQ(quenta::ChooseLocale(platform::PreferredLanguages(arabicMorocco),
                                 platform::CurrentLocaleIdentifier(arabicMorocco)),
            "fr_MA");
  auto austrian = FakeEnvironment({{"LANG", "de_AT.UTF-8"}});
  EXPECT_EQ(quenta::ChooseLocale(platform::PreferredLanguages(austrian),
                                 platform::CurrentLocaleIdentifier(austrian)),
            "de_DE");
  auto chinese = FakeEnvironment({{"LANGUAGE", "zh_TW:zh_CN"}});
  EXPECT_EQ(quenta::ChooseLocale(platform::PreferredLanguages(chinese),
                                 platform::CurrentLocaleIdentifier(chinese)),
            "zh_TW");
}

}  // namespace
