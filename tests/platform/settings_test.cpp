/*
 * Checks how platform settings get from JSON into a Settings value and out again: ParseSettings
 * takes text, LoadSettingsFile a path, LoadSettingsDescriptor a descriptor made for tools, and
 * SerializeSettings goes the other way. Most tests parse a short text into a Settings and compare
 * fields; a refusal must come with an error text and, where it is checked, leave the target as it
 * was. The file tests work below the test run's temporary root and remove what they made. The
 * ownership tests need root to hand files to another owner or to become another user, and skip
 * themselves without it. Client secrets go one way only: they are read from JSON but must not show
 * up in serialized text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TestHelpers.h"
#include "platform/Settings.h"

namespace {

// The empty object names no key, so these are the values a process runs with unless its settings
// say otherwise. Loopback HTTP and case-sensitive volumes are both off until a file turns them on.
TEST(SettingsTest, DefaultsAreProduction) {
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &settings, &error)) << error;
  EXPECT_EQ(settings.root, "/");
  EXPECT_EQ(settings.osVersion, "10.15.7");
  EXPECT_FALSE(settings.caseSensitiveVolumes);
  EXPECT_FALSE(settings.allowLoopbackHttp);
  EXPECT_TRUE(settings.consoleUser.empty());
  EXPECT_TRUE(settings.services.empty());
  EXPECT_EQ(settings.proxy.port, 0);
}

// Where the test above pins a default, the value here differs from it, so a key that was accepted
// but not stored would show. The authorizer, the token words and the client secrets have tests of
// their own further down.
TEST(SettingsTest, EveryKeyIsRead) {
  const char* json = R"({
    "root": "/srv/velmora/", "consoleUser": "velmora-user", "osVersion": "11.2.1",
    "architecture": "arm64", "machineSerial": "C02XK1", "caseSensitiveVolumes": true,
    "publisherCertificate": "/c.pem",
    "publisherIdentity": "Zorvo Systems, Inc.",
    "caFile": "/ca.pem", "allowLoopbackHttp": true,
    "services": {"feature": "http://127.0.0.1:8080/features"},
    "proxy": {"host": "127.0.0.1", "port": 3128, "kind": "http"},
    "tools": {"hdiutil": "/opt/tools/diskimage"}
  })";
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(json, &settings, &error)) << error;
  // With the slash kept, root + "/Library" would hold two slashes in a row.
  EXPECT_EQ(settings.root, "/srv/velmora");  // trailing slash dropped
  EXPECT_EQ(settings.consoleUser, "velmora-user");
  EXPECT_EQ(settings.osVersion, "11.2.1");
  EXPECT_EQ(settings.architecture, "arm64");
  EXPECT_EQ(settings.machineSerial, "C02XK1");
  EXPECT_TRUE(settings.caseSensitiveVolumes);
  EXPECT_EQ(settings.publisherCertificate, "/c.pem");
  EXPECT_EQ(settings.publisherIdentity, "Zorvo Systems, Inc.");
  EXPECT_EQ(settings.caFile, "/ca.pem");
  EXPECT_TRUE(settings.allowLoopbackHttp);
  EXPECT_EQ(settings.services.at("feature"), "http://127.0.0.1:8080/features");
  EXPECT_EQ(settings.proxy.host, "127.0.0.1");
  EXPECT_EQ(settings.proxy.port, 3128);
  EXPECT_EQ(settings.proxy.kind, "http");
  EXPECT_EQ(settings.tools.at("hdiutil"), "/opt/tools/diskimage");
}

// Each text breaks a rule: no JSON at all, a top level that is not an object, a root that is not
// absolute, values of the wrong type, a port above 65535, a misspelt key and a key given twice.
// Unknown and repeated keys are refused, not skipped, so a typing mistake cannot quietly leave a
// default in force.
TEST(SettingsTest, BadFilesAreRefusedWithAReason) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"root": "relative/path"})",
      R"({"root": 5})",
      R"({"caseSensitiveVolumes": "yes"})",
      R"({"services": {"a": 1}})",
      R"({"proxy": {"port": 70000}})",
      R"({"rooot": "/x"})",
      R"({"root": "/a", "root": "/b"})",
  };
  for (const char* json : bad) {
    platform::Settings settings;
    // None of the bad texts sets osVersion, so this marker shows whether a failed parse resets its
    // target: it would then read "10.15.7".
    settings.osVersion = "unchanged";
    std::string error;
    EXPECT_FALSE(platform::ParseSettings(json, &settings, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
    EXPECT_EQ(settings.osVersion, "unchanged") << json;
  }
}

// The value is either exactly "auto", where case counts, or "authority:" followed by an absolute
// path. "authority:" and "authority:/" are refused because no socket is named after the prefix.
TEST(SettingsTest, AuthorizerIsAutoOrAnAuthoritySocket) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"auto", true},
      {"authority:/srv/authority/socket", true},
      {"pkexec", false},
      {"Auto", false},
      {"authority:", false},
      {"authority:/", false},
      {"authority:relative/socket", false},
      {"", false},
  };
  for (const Case& c : cases) {
    platform::Settings settings;
    std::string error;
    // The value is pasted between the quotes as it stands, so a case added to the table must not
    // need JSON escaping.
    const std::string json = std::string(R"({"authorizer": ")") + c.value + "\"}";
    EXPECT_EQ(c.accepted, platform::ParseSettings(json, &settings, &error)) << c.value;
    if (c.accepted) {
      EXPECT_EQ(settings.authorizer, c.value);
    } else {
      // The error has to name the key; a false return alone could just as well come from a text
      // that is broken in some other way.
      EXPECT_NE(error.find("authorizer"), std::string::npos) << c.value;
    }
  }
  platform::Settings defaults;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &defaults, &error));
  EXPECT_EQ(defaults.authorizer, "auto");
}

// The value must be an array of exactly two non-empty strings. The refused texts try one word,
// three words, a number in second place, a bare string, an empty word and an object.
TEST(SettingsTest, InstallHelperTokenWordsAreTwoTexts) {
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &settings, &error));
  EXPECT_EQ(settings.installHelperTokenWords, (std::vector<std::string>{"ZORVO", "ZIH"}));
  // This parses into the object that already holds the default pair: the new words replace it and
  // are not appended, so the list stays at two.
  ASSERT_TRUE(platform::ParseSettings(R"({"installHelperTokenWords": ["ALPHA", "BET"]})",
                                      &settings, &error))
      << error;
  EXPECT_EQ(settings.installHelperTokenWords, (std::vector<std::string>{"ALPHA", "BET"}));
  for (const char* words : {R"(["ONE"])", R"(["A", "B", "C"])", R"(["A", 2])", R"("AB")",
                            R"(["", "B"])", R"({"a": "b"})"}) {
    // A new object each round, so that the check below compares with the default pair and not with
    // ALPHA and BET from the parse above.
    platform::Settings refused;
    const std::string json = std::string(R"({"installHelperTokenWords": )") + words + "}";
    EXPECT_FALSE(platform::ParseSettings(json, &refused, &error)) << words;
    EXPECT_NE(error.find("installHelperTokenWords"), std::string::npos) << words;
    // A refusal must not leave half a pair behind: for ["A", 2] the first word is valid on its
    // own, yet it may not be stored.
    EXPECT_EQ(refused.installHelperTokenWords, (std::vector<std::string>{"ZORVO", "ZIH"}));
  }
}

TEST(SettingsTest, HostileJsonIsAnErrorNotAnAbort) {
  // Nesting past the reader's own limit and values of the wrong type deep inside are thrown by
  // the parser and its accessors: they must come back as errors.
  std::string deepArray = R"({"root": )";
  // These brackets are never closed, so the text is bad JSON in any case. What counts is how it
  // fails: a reader that recursed without a limit could run out of stack before it saw the end.
  for (int i = 0; i < 5000; ++i) deepArray += "[";
  std::string deepObject = R"({"services": )";
  // Unlike the array, this text is well formed: 40 objects are opened and closed again inside the
  // outer one. The refusal must therefore come from the depth or from an object standing where a
  // service's address belongs, not from the syntax.
  for (int i = 0; i < 40; ++i) deepObject += R"({"a": )";
  deepObject += "1";
  for (int i = 0; i < 40; ++i) deepObject += "}";
  deepObject += "}";
  // A port in quotes is not converted to a number. 1e300 is a valid JSON number that no integer
  // type can hold, and casting such a double to an integer is undefined in C++, so it has to be
  // refused by its range first.
  for (const std::string& json :
       {deepArray, deepObject, std::string(R"({"proxy": {"port": "3128"}})"),
        std::string(R"({"proxy": {"port": 1e300}})"), std::string(R"({"proxy": []})")}) {
    platform::Settings settings;
    std::string error;
    // Only the start is printed, since the deep array's text is over 5000 characters long.
    EXPECT_FALSE(platform::ParseSettings(json, &settings, &error)) << json.substr(0, 60);
    EXPECT_FALSE(error.empty());
  }
}

// The quotes in root and the backslash in publisherIdentity must be escaped on the way out.
// Unescaped, the quote would end the string early, and a backslash before a space is no valid JSON
// escape.
TEST(SettingsTest, SerializedSettingsReadBackTheSame) {
  platform::Settings settings;
  settings.root = "/srv/a \"quoted\" root";
  settings.consoleUser = "velmora-user";
  settings.architecture = "arm64";
  settings.caseSensitiveVolumes = true;
  settings.publisherIdentity = "Zorvo \\ Systems";
  settings.allowLoopbackHttp = true;
  settings.services["feature"] = "http://127.0.0.1:1/f";
  settings.tools["hdiutil"] = "/opt/hdiutil";
  settings.proxy = {"proxy.example", 3128, "http"};
  settings.authorizer = "authority:/srv/authority/socket";
  settings.installHelperTokenWords = {"WORDA", "WRB"};
  platform::Settings back;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(platform::SerializeSettings(settings), &back, &error))
      << error;
  // Comparing the two texts also covers written fields without a check of their own below, such as
  // consoleUser and architecture.
  EXPECT_EQ(platform::SerializeSettings(back), platform::SerializeSettings(settings));
  // A field the serializer left out would be missing from both texts alike and pass the comparison
  // above, so the fields are compared directly as well.
  EXPECT_EQ(back.root, settings.root);
  EXPECT_EQ(back.authorizer, settings.authorizer);
  EXPECT_EQ(back.installHelperTokenWords, settings.installHelperTokenWords);
  EXPECT_EQ(back.tools, settings.tools);
  EXPECT_EQ(back.services, settings.services);
  EXPECT_EQ(back.proxy.port, 3128);
  EXPECT_TRUE(back.caseSensitiveVolumes);
}

// The descriptor carries the settings in force when it is asked for. The callback changes
// osVersion only, on top of the test run's settings, and the temporary root must still arrive, so
// a tool gets more than the changed field.
TEST(SettingsTest, ToolsGetTheSettingsInForce) {
  velmora_test::ScopedSettings scoped([](platform::Settings& s) { s.osVersion = "11.0.1"; });
  const int fd = platform::ToolSettingsDescriptor();
  ASSERT_GE(fd, 0);
  platform::Settings read;
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsDescriptor(fd, &read, &error)) << error;
  EXPECT_EQ(read.root, velmora_test::TempRoot());
  EXPECT_EQ(read.osVersion, "11.0.1");
  // Sealed: nothing can change what the next tool reads.
  EXPECT_LT(write(fd, "x", 1), 0);

  // A change reaches tools through a new call to ToolSettingsDescriptor. What is read must then be
  // 12.0.0 and not a text kept from the first call.
  scoped.Change([](platform::Settings& s) { s.osVersion = "12.0.0"; });
  ASSERT_TRUE(platform::LoadSettingsDescriptor(platform::ToolSettingsDescriptor(), &read, &error));
  EXPECT_EQ(read.osVersion, "12.0.0");
}

// Opening a FIFO for reading normally waits until somebody opens it for writing, so a loader that
// opened the path plainly would hang here. It has to see that this is no regular file without such
// a wait.
TEST(SettingsTest, FifoAtTheSettingsPathIsRefusedWithoutBlocking) {
  const std::string path = velmora_test::TempRoot() + "/fifo-platform.json";
  velmora_test::FifoTrap trap(path, 5000);
  ASSERT_TRUE(trap.made());
  platform::Settings settings;
  std::string error;
  EXPECT_FALSE(platform::LoadSettingsFile(path, &settings, &error));
  // The false return above is not proof enough: a loader that was stuck and then let go could also
  // return false, so the trap is asked too.
  EXPECT_EQ(trap.Stop(), 0) << "the loader blocked on the FIFO";
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  std::remove(path.c_str());
}

// Absence is no error: the call succeeds and puts root back to "/", even though the caller had set
// something else. A file that is there but refused leaves the target alone instead.
TEST(SettingsTest, MissingFileMeansDefaults) {
  platform::Settings settings;
  settings.root = "/elsewhere";
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsFile(velmora_test::TempRoot() + "/no-such.json", &settings,
                                         &error));
  EXPECT_EQ(settings.root, "/");
}

TEST(SettingsTest, FileIsParsed) {
  std::string path = velmora_test::TempRoot() + "/platform.json";
  velmora_test::WriteFile(path, R"({"osVersion": "10.14.6"})");
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsFile(path, &settings, &error)) << error;
  EXPECT_EQ(settings.osVersion, "10.14.6");
  velmora_test::WriteFile(path, "{");
  EXPECT_FALSE(platform::LoadSettingsFile(path, &settings, &error));
  // ParseSettings is given only text, so the path in the error has to be added by the file loader.
  EXPECT_NE(error.find(path), std::string::npos);
  std::remove(path.c_str());
}

// Guards the other tests: with "/" in force, the code under test would reach for the machine's
// real folders.
TEST(SettingsTest, TestBinariesRunUnderATemporaryRoot) {
  EXPECT_EQ(platform::GetSettings().root, velmora_test::TempRoot());
  EXPECT_NE(platform::GetSettings().root, "/");
}

}  // namespace

// The object is merged key by key: clientId and clientSecret are replaced, while scope is not
// named and keeps its default.
TEST(SettingsTest, IdentityClientKeepsDefaultsForMissingKeys) {
  platform::Settings defaults;
  EXPECT_EQ(defaults.identityClient.clientId, "qgsx_xjqece7");
  EXPECT_EQ(defaults.identityClient.scope, "openid,ZorvoID");
  // Only the length is compared, so a failure prints two numbers and not the secret.
  EXPECT_EQ(defaults.identityClient.clientSecret.size(), 36u);

  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(
      R"({"identityClient": {"clientId": "id1", "clientSecret": "secret-value-9"}})", &settings,
      &error))
      << error;
  EXPECT_EQ(settings.identityClient.clientId, "id1");
  EXPECT_EQ(settings.identityClient.clientSecret, "secret-value-9");
  EXPECT_EQ(settings.identityClient.scope, "openid,ZorvoID");
  platform::Settings back;
  ASSERT_TRUE(platform::ParseSettings(platform::SerializeSettings(settings), &back, &error));
  EXPECT_EQ(back.identityClient.clientId, "id1");
  // The secret is left out of the serialized text, so a reader of that text gets "id1" together
  // with the default secret. A secret set in a file does not travel with the copy.
  EXPECT_EQ(platform::SerializeSettings(settings).find("secret-value-9"), std::string::npos);
  EXPECT_EQ(back.identityClient.clientSecret, defaults.identityClient.clientSecret);

  // The last text shows that an unknown key is refused inside the nested object too, not only at
  // the top level.
  for (const char* bad : {R"({"identityClient": "x"})", R"({"identityClient": {"scope": 1}})",
                          R"({"identityClient": {"secret": "s"}})"}) {
    // Without this the text left by the round before would satisfy the check for a non-empty
    // error.
    error.clear();
    EXPECT_FALSE(platform::ParseSettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// Merging goes down to the single secret: setting clientSecret for test leaves test's
// webClientSecret at its default, and stage, which is not named, is not touched at all.
TEST(SettingsTest, InstallerClientSecretsReplaceTheDefaultsByEnvironmentAndStayOutOfCopies) {
  const platform::Settings defaults;
  EXPECT_EQ(defaults.installerClientSecrets.production.clientSecret.size(), 36u);
  EXPECT_EQ(defaults.installerClientSecrets.test.webClientSecret.size(), 36u);

  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(
      R"({"installerClientSecrets": {"test": {"clientSecret": "fake-test-secret"},
          "production": {"webClientSecret": "fake-web-secret"}}})",
      &settings, &error))
      << error;
  EXPECT_EQ(settings.installerClientSecrets.test.clientSecret, "fake-test-secret");
  EXPECT_EQ(settings.installerClientSecrets.test.webClientSecret,
            defaults.installerClientSecrets.test.webClientSecret);
  EXPECT_EQ(settings.installerClientSecrets.production.webClientSecret, "fake-web-secret");
  EXPECT_EQ(settings.installerClientSecrets.stage.clientSecret,
            defaults.installerClientSecrets.stage.clientSecret);
  const std::string copy = platform::SerializeSettings(settings);
  // Both values set above start with "fake-", so one search covers the two of them.
  EXPECT_EQ(copy.find("fake-"), std::string::npos) << copy;
  // A default that was never replaced must stay out of the text as well, not only secrets taken
  // from JSON.
  EXPECT_EQ(copy.find(defaults.installerClientSecrets.stage.clientSecret), std::string::npos);

  // The environment names are a fixed set: "qe" is refused even though its object is empty. The
  // other texts put a wrong type at each level, and the last one uses an unknown key.
  for (const char* bad :
       {R"({"installerClientSecrets": []})", R"({"installerClientSecrets": {"qe": {}}})",
        R"({"installerClientSecrets": {"stage": "s"}})",
        R"({"installerClientSecrets": {"stage": {"clientSecret": 5}}})",
        R"({"installerClientSecrets": {"test": {"secret": "s"}}})"}) {
    error.clear();
    EXPECT_FALSE(platform::ParseSettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

namespace {

// What a settings file's folders and file are made into before a root process reads it.
struct RootOnlyCase {
  const char* why;
  // Runs after a complete tree that would be accepted has been built, and changes it for the case.
  // base is the case's own folder.
  std::function<void(const std::string& base)> change;
  const char* path;  // relative to the case's folder
  bool read;         // the file's settings are taken (else refused, or the defaults when "missing")
  // The load succeeds with the defaults. No case sets this together with read; with both false the
  // load must be refused.
  bool missing;
};

// An owner that is not root. lchown takes a bare number, so no account with this id has to exist.
constexpr uid_t kOtherUid = 12345;

// lchown changes a link itself and not what it points to. The group is set to 0, so only the owner
// differs from root's own. A failed ASSERT leaves just this function, which is why the loop wraps
// the change in ASSERT_NO_FATAL_FAILURE.
void Chown(const std::string& path, uid_t uid) { ASSERT_EQ(0, lchown(path.c_str(), uid, 0)) << path; }
// chmod sets the mode exactly, while a mode given when a file is created first loses the bits in
// the umask: 0664 under 022 would end up as 0644.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(0, chmod(path.c_str(), mode)) << path; }

}  // namespace

// A root process trusts settings only where nobody but root could have written them: the file
// and every folder on its real path, checked on what was opened. A missing file gives the
// defaults wherever it is missing: nobody chose them.
TEST(SettingsTest, ARootProcessTakesSettingsOnlyFromWhatRootAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule is for processes that run as root";
  // Appended to base, hence the leading slash, which the paths in the table lack because the loop
  // adds it. The lambdas hold a reference to this string, so it has to outlive cases.
  const std::string file = "/App/Contents/Resources/platform.json";
  // The sticky bit helps only further up: App with 01777 is accepted, because others cannot rename
  // or remove root's Contents in it, while 0777 is refused. The folder that holds the file is
  // refused even when it is sticky.
  const RootOnlyCase cases[] = {
      {"root's alone", [](const std::string&) {}, "App/Contents/Resources/platform.json", true,
       false},
      {"missing from root's folders",
       [&](const std::string& base) { ASSERT_EQ(0, unlink((base + file).c_str())); },
       "App/Contents/Resources/platform.json", false, true},
      {"a sticky folder of root's above", [](const std::string& base) { Chmod(base + "/App", 01777); },
       "App/Contents/Resources/platform.json", true, false},
      {"through a link to root's folders",
       [](const std::string& base) { ASSERT_EQ(0, symlink("App", (base + "/Link").c_str())); },
       "Link/Contents/Resources/platform.json", true, false},
      {"the file writable by its group", [&](const std::string& base) { Chmod(base + file, 0664); },
       "App/Contents/Resources/platform.json", false, false},
      {"the file writable by others", [&](const std::string& base) { Chmod(base + file, 0646); },
       "App/Contents/Resources/platform.json", false, false},
      {"the file another user's", [&](const std::string& base) { Chown(base + file, kOtherUid); },
       "App/Contents/Resources/platform.json", false, false},
      {"a link at the file",
       [&](const std::string& base) {
         // The link's target counts from App/Contents/Resources, so "../../real.json" is
         // App/real.json, still root's own file. The refusal is for the link in the file's place;
         // a link in a folder's place is followed, as the Link case above shows.
         ASSERT_EQ(0, rename((base + file).c_str(), (base + "/App/real.json").c_str()));
         ASSERT_EQ(0, symlink("../../real.json", (base + file).c_str()));
       },
       "App/Contents/Resources/platform.json", false, false},
      {"its folder another user's",
       [](const std::string& base) { Chown(base + "/App/Contents/Resources", kOtherUid); },
       "App/Contents/Resources/platform.json", false, false},
      {"missing from a folder another user's",
       [&](const std::string& base) {
         ASSERT_EQ(0, unlink((base + file).c_str()));
         Chown(base + "/App/Contents/Resources", kOtherUid);
       },
       "App/Contents/Resources/platform.json", false, true},
      {"missing with its folders missing from a folder open to all",
       [&](const std::string& base) {
         // The path now ends at App. Its mode 0777 gets an existing file refused in a later case,
         // but with nothing there to read the defaults apply.
         velmora_test::RemoveTree(base + "/App/Contents");
         Chmod(base + "/App", 0777);
       },
       "App/Contents/Resources/platform.json", false, true},
      {"a FIFO in a folder another user's",
       [&](const std::string& base) {
         ASSERT_EQ(0, unlink((base + file).c_str()));
         // Something does exist at the path, so this must not pass as missing. Nobody ever writes
         // to this FIFO, so an open that waited for a writer would hang the test.
         ASSERT_EQ(0, mkfifo((base + file).c_str(), 0644));
         Chown(base + "/App/Contents/Resources", kOtherUid);
       },
       "App/Contents/Resources/platform.json", false, false},
      {"its folder writable by its group",
       [](const std::string& base) { Chmod(base + "/App/Contents/Resources", 0775); },
       "App/Contents/Resources/platform.json", false, false},
      {"its folder sticky and open to all",
       [](const std::string& base) { Chmod(base + "/App/Contents/Resources", 01777); },
       "App/Contents/Resources/platform.json", false, false},
      {"a folder above open to others", [](const std::string& base) { Chmod(base + "/App", 0777); },
       "App/Contents/Resources/platform.json", false, false},
      {"a folder above another user's", [](const std::string& base) { Chown(base + "/App", kOtherUid); },
       "App/Contents/Resources/platform.json", false, false},
      {"through a link to folders another user's",
       [](const std::string& base) {
         // The link is root's, only the folder it leads to is not. The case fails if owners are
         // checked along the path as it is spelled and not along the real one.
         Chown(base + "/App", kOtherUid);
         ASSERT_EQ(0, symlink("App", (base + "/Link").c_str()));
       },
       "Link/Contents/Resources/platform.json", false, false},
  };
  int round = 0;
  for (const RootOnlyCase& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string base = velmora_test::TempRoot() + "/root-only-" + std::to_string(++round);
    velmora_test::MakeFolders(base + "/App/Contents/Resources");
    ASSERT_TRUE(velmora_test::WriteFile(base + file, R"({"osVersion": "9.9.9"})", 0644));
    // A failed ASSERT inside a change returns from that lambda or helper only. This stops the test
    // as well, so no case is judged on a half-made tree.
    ASSERT_NO_FATAL_FAILURE(c.change(base));
    platform::Settings settings;
    // osVersion tells the three outcomes apart: "9.9.9" comes from the file, "10.15.7" from the
    // defaults, and "untouched" means the call refused without writing to its target.
    settings.osVersion = "untouched";
    std::string error;
    const bool loaded = platform::LoadSettingsFile(base + "/" + c.path, &settings, &error);
    if (c.read || c.missing) {
      EXPECT_TRUE(loaded) << error;
      EXPECT_EQ(settings.osVersion, c.read ? "9.9.9" : "10.15.7");
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(settings.osVersion, "untouched");
      EXPECT_NE(error.find(base), std::string::npos) << error;
    }
    velmora_test::RemoveTree(base);
  }
}

// The console user's own process reads its bundle's file as it always did.
TEST(SettingsTest, AUsersProcessReadsItsOwnBundlesFile) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and velmora-user";
  const std::string base = velmora_test::TempRoot() + "/users-own";
  const std::string path = base + "/Resources/platform.json";
  velmora_test::MakeFolders(base + "/Resources");
  // Mode 0666 and an owner other than root would each get the file refused in a root process; for
  // the user's own process neither may matter.
  ASSERT_TRUE(velmora_test::WriteFile(path, R"({"osVersion": "9.9.9"})", 0666));
  for (const std::string& owned : {base, base + "/Resources", path})
    ASSERT_EQ(0, chown(owned.c_str(), user->uid, user->gid));
  // A root process that gives up its ids with setuid cannot take them back, so the change of user
  // happens in a child and the test program stays root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::Settings settings;
    std::string error;
    // The group has to change first: once setuid has given up root, the process may no longer
    // switch to another group.
    const bool read = setgid(user->gid) == 0 && setuid(user->uid) == 0 &&
                      platform::LoadSettingsFile(path, &settings, &error) &&
                      settings.osVersion == "9.9.9";
    // The child is a copy of the whole test program, so it must end here without running further
    // tests or flushing copied output buffers. A failed EXPECT would be recorded only in the
    // child's memory, so the result travels as the exit status.
    _exit(read ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  velmora_test::RemoveTree(base);
}
