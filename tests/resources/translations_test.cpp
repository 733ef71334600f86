// The translation tables must hold every key the page and the native side ask for, in every
// language, with the same placeholders: a missing key shows on screen as the key itself.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SourceFiles.h"

namespace {

using resources_test::FilesBelow;
using resources_test::Matches;
using resources_test::ReadText;
using resources_test::SourcePath;

// Each name serves both as the file name under resources/translations and as the index into the
// map LoadTables returns, so a language missing from this list is checked by none of the tests.
// "en_US" has to stay in it, because the tests take that table as their reference.
const std::vector<std::string> kLocales = {"en_US", "de_DE"};

// Keys the page builds from a prefix and a word it receives.
const std::vector<std::string> kButtonWords = {"retry",          "continue",        "quitInstallation",
                                               "systemReq",      "installVelmora", "download",
                                               "continueInstall", "quit"};
// PageKeys puts "vli.feedback." before each of these, so "ChangedMind" demands the key
// "vli.feedback.ChangedMind". The scan of the page sees only the prefix, which is why a new option
// has to be added here by hand.
const std::vector<std::string> kFeedbackOptions = {
    "NoZorvoID",           "CantRememberZorvoID", "DontKnowAdmin", "NoPermissions",  "InstallDifferentApp",
    "ChangedMind",         "SomethingElse",       "InstallerStuck", "TakingTooLong", "NoDataCollected"};
const std::vector<std::string> kFixIds = {"mac.openActivityMonitor", "product.openVLD",
                                          "product.editLocation",    "product.editLocationFreeSpace",
                                          "product.quitLaunch",      "product.generic",
                                          "restartMachine",          "disableAntivirus",
                                          "quitAndRestart",          "file",
                                          "checkFirewall",           "checkNetwork",
                                          "runDiskUtility"};
const std::vector<std::string> kUrlKeys = {"download.installer", "systemRequirements", "piiLearnMore",
                                           "accountPreferences"};

using Table = std::map<std::string, std::string>;

// Returns false with the reason in problem at the first fault. Entries copied before a value that
// is not a text stay in table, so after a failure it may be partly filled.
bool LoadTable(const std::string& locale, Table* table, std::string* problem) {
  const std::string text = ReadText(SourcePath("resources/translations/" + locale + ".json"));
  Json::CharReaderBuilder builder;
  // Strict mode makes a duplicate key a parse error. With the default settings the later of two
  // equal keys would silently replace the first.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    *problem = locale + ": " + errors;
    return false;
  }
  // Strict parsing also accepts an array as the root, and getMemberNames must not be called on
  // one.
  if (!root.isObject()) {
    *problem = locale + ": not an object";
    return false;
  }
  for (const std::string& key : root.getMemberNames()) {
    // asString would turn a number or a boolean into text, so a value of 5 would pass as "5"
    // without this check.
    if (!root[key].isString()) {
      *problem = locale + ": " + key + " is not a text";
      return false;
    }
    (*table)[key] = root[key].asString();
  }
  return true;
}

std::map<std::string, Table> LoadTables() {
  std::map<std::string, Table> tables;
  for (const std::string& locale : kLocales) {
    std::string problem;
    // EXPECT is used because a function that returns a value cannot contain a fatal ASSERT.
    // Indexing creates the table before loading starts, so a language that fails to load is still
    // present, empty or partly filled, and its absent keys are then reported one by one.
    EXPECT_TRUE(LoadTable(locale, &tables[locale], &problem)) << problem;
  }
  return tables;
}

// "vli." literals; one ending with "." is a prefix completed at run time.
void AddKeys(const std::set<std::string>& found, std::set<std::string>* keys) {
  // back() needs a non-empty string; the patterns in PageKeys and NativeKeys require at least one
  // character after "vli.". A literal such as "vli.fix." is dropped here, and PageKeys adds its
  // completed forms from the lists.
  for (const std::string& key : found)
    if (key.back() != '.') keys->insert(key);
}

std::set<std::string> PageKeys() {
  std::set<std::string> keys;
  for (const std::string& file : FilesBelow("resources/page", {".html", ".js"})) {
    const std::string text = ReadText(file);
    // The pattern asks for no quotes, so it also finds keys inside longer attribute values or
    // script text.
    AddKeys(Matches(text, R"(\b(vli\.[A-Za-z0-9_.]+))"), &keys);
    // Every link of the help menu opens the address kept under its id.
    for (const std::string& id : Matches(text, R"(data-help-id="([^"]+)\")"))
      if (id != "chat") keys.insert("vli.url.help." + id);
  }
  for (const std::string& word : kButtonWords) keys.insert("vli.button." + word);
  for (const std::string& option : kFeedbackOptions) keys.insert("vli.feedback." + option);
  for (const std::string& id : kFixIds) keys.insert("vli.fix." + id);
  for (const std::string& key : kUrlKeys) keys.insert("vli.url." + key);
  return keys;
}

std::set<std::string> NativeKeys() {
  std::set<std::string> keys;
  // Here the quotes belong to the pattern, so only a literal that consists entirely of a key
  // counts. The raw string needs the delimiter "re" because the pattern itself contains a
  // parenthesis followed by a quote, which would end a plain one.
  for (const char* folder : {"app", "ui", "install"})
    for (const std::string& file : FilesBelow(folder, {".cpp", ".h", ".mm"}))
      AddKeys(Matches(ReadText(file), R"re("(vli\.[A-Za-z0-9_.]+)")re"), &keys);
  // The network alert's title is its message key with ".title" added.
  for (const char* message : {"vli.error.generic.serverUnreachable", "vli.error.generic.networkUnavailable"})
    keys.insert(std::string(message) + ".title");
  return keys;
}

TEST(TranslationTables, HoldTheSameKeysInEveryLanguage) {
  std::map<std::string, Table> tables = LoadTables();
  const Table& english = tables["en_US"];
  // Two empty tables would agree with each other and let both loops below pass without a single
  // comparison.
  ASSERT_FALSE(english.empty());
  for (const std::string& locale : kLocales) {
    for (const auto& entry : english)
      EXPECT_EQ(1u, tables[locale].count(entry.first)) << locale << " lacks " << entry.first;
    for (const auto& entry : tables[locale])
      EXPECT_EQ(1u, english.count(entry.first)) << locale << " has the extra key " << entry.first;
  }
}

TEST(TranslationTables, HoldEveryKeyThePageAndTheInstallerUse) {
  std::map<std::string, Table> tables = LoadTables();
  // The four lists alone give 35 keys (8 + 10 + 13 + 4), whatever the scan finds. A size above 50
  // therefore needs at least 16 further keys from the page's files.
  const std::set<std::string> page = PageKeys();
  const std::set<std::string> native = NativeKeys();
  // The scans themselves must find something, or a moved folder would pass unnoticed.
  ASSERT_GT(page.size(), 50u);
  // Two native keys are fixed titles, so more than 30 means at least 29 came from the sources.
  ASSERT_GT(native.size(), 30u);
  for (const std::string& locale : kLocales) {
    for (const std::string& key : page)
      EXPECT_EQ(1u, tables[locale].count(key)) << locale << " lacks the page's key " << key;
    for (const std::string& key : native)
      EXPECT_EQ(1u, tables[locale].count(key)) << locale << " lacks the installer's key " << key;
  }
}

// Only the presence of each English placeholder is compared, so a translation may change their
// order or repeat one.
TEST(TranslationTables, KeepThePlaceholdersOfTheEnglishText) {
  std::map<std::string, Table> tables = LoadTables();
  for (const auto& entry : tables["en_US"]) {
    const std::set<std::string> placeholders = Matches(entry.second, R"(\{[A-Za-z0-9]+\})");
    for (const std::string& locale : kLocales) {
      const auto other = tables[locale].find(entry.first);
      // HoldTheSameKeysInEveryLanguage already reports a missing key; skipping it here avoids a
      // second failure for the same cause.
      if (other == tables[locale].end()) continue;
      for (const std::string& placeholder : placeholders)
        EXPECT_NE(std::string::npos, other->second.find(placeholder))
            << locale << " " << entry.first << " lacks " << placeholder;
    }
  }
}

TEST(TranslationTables, GiveAddressesOnlyOfTheProductSite) {
  std::map<std::string, Table> tables = LoadTables();
  for (const std::string& locale : kLocales) {
    for (const auto& entry : tables[locale]) {
      // rfind with position 0 can match only at the start of the text, which makes this a prefix
      // test. The help addresses are included, since their keys begin with "vli.url." too.
      if (entry.first.rfind("vli.url.", 0) != 0) continue;
      EXPECT_EQ(0u, entry.second.rfind("https://www.example.com/velmora/", 0))
          << locale << " " << entry.first << " = " << entry.second;
    }
  }
}

}  // namespace
