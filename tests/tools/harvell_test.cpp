// The log-collection tool stand-in run as a child: what it packs, how it names the archive, the
// exit status its bundle's control file gives, and that the token never shows in its output.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>

#include "platform/StdRegex.h"
#include <set>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "platform/Process.h"

namespace {

// Written to the token file below and then searched for in the child's output, so the text must be
// one the tool would not print for some other reason.
const char kToken[] = "secret-token-value";

// Reads the names with minizip. An archive that won't open gives an empty set, which fails the
// comparison in the test instead of crashing it. Being a set, the result ignores the order of
// entries and hides a name packed twice.
std::set<std::string> EntriesOf(const std::string& archive) {
  std::set<std::string> names;
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return names;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK)
      names.insert(name);
  }
  unzClose(zip);
  return names;
}

// An empty path leaves the KAVIX entry out altogether, which is what the case expecting status 65
// needs.
std::string Config(const std::string& tokenPath) {
  std::string xml = "<logs>";
  if (!tokenPath.empty()) xml += "<log id=\"KAVIX\" value=\"" + tokenPath + "\"/>";
  // The first entry takes a whole folder with its subfolders; the second takes from the log root
  // the files its name restriction lets through. That restriction is why other.log, planted beside
  // TOLVClient.log, must not be packed.
  xml +=
      "<log id=\"Velmora\"><root_path>userLogs</root_path><extended_path>Velmora/</extended_path>"
      "<destination_folder>HarvellPath_userTemp</destination_folder>"
      "<folder value=\"TRUE\" getfull=\"TRUE\"/></log>"
      "<log id=\"TOLVClient.log\"><root_path>userLogs</root_path>"
      "<destination_folder>HarvellPath_userTemp</destination_folder>"
      "<folder value=\"TRUE\" getfull=\"FALSE\"/><restrictFiles value=\"FALSE\"><restrictFileNames>"
      "<restrictFileName value=\"TOLV\"/></restrictFileNames></restrictFiles></log></logs>";
  return xml;
}

TEST(HarvellTest, PacksTheListedLogsAndEndsWithTheBundlesCode) {
  struct Case {
    const char* name;
    bool arguments;
    bool tokenListed;
    const char* controlFile;  // null: none
    int status;
    bool archive;
  };
  const Case cases[] = {
      {"collected", true, true, nullptr, 0, true},
      {"control file says 3", true, true, "3\n", 3, true},
      {"arguments missing", false, true, nullptr, 64, false},
      {"no token entry", true, false, nullptr, 65, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and bundle, so an archive or control file from one case can't be
    // counted in the next.
    velmora_test::TempDir home("harvell-home");
    velmora_test::TempDir work("harvell-work");
    const std::string logs = home.path() + "/Library/Logs";
    velmora_test::MakeFolders(logs + "/Velmora/sub");
    ASSERT_TRUE(velmora_test::WriteFile(logs + "/Velmora/a.log", "a"));
    ASSERT_TRUE(velmora_test::WriteFile(logs + "/Velmora/sub/b.log", "b"));
    ASSERT_TRUE(velmora_test::WriteFile(logs + "/TOLVClient.log", "t"));
    ASSERT_TRUE(velmora_test::WriteFile(logs + "/other.log", "o"));
    const std::string bundle = work.path() + "/Harvell.app/Contents";
    velmora_test::MakeFolders(bundle + "/MacOS");
    velmora_test::MakeFolders(bundle + "/Resources");
    // The tool is copied into a bundle layout because the exit-code file is planted in that
    // bundle's Resources folder, next to MacOS. Mode 0755 keeps the copy executable.
    ASSERT_TRUE(velmora_test::CopyFile(HARVELL_PATH, bundle + "/MacOS/Harvell", 0755));
    if (c.controlFile != nullptr) {
      ASSERT_TRUE(velmora_test::WriteFile(bundle + "/Resources/exit-code", c.controlFile));
    }
    ASSERT_TRUE(velmora_test::WriteFile(work.path() + "/KAVIXToken.tmp", kToken, 0600));
    ASSERT_TRUE(velmora_test::WriteFile(work.path() + "/hrvConfig.xml",
                                        Config(c.tokenListed ? work.path() + "/KAVIXToken.tmp" : "")));

    platform::SpawnRequest request;
    request.path = bundle + "/MacOS/Harvell";
    if (c.arguments)
      request.arguments = {"sourceApp=HRA", "hostName=VLDI",
                           "configFile=" + work.path() + "/hrvConfig.xml"};
    // HOME points at the temporary home, so the logs read and the HRV folder written are the ones
    // made here and not the user's.
    request.environment = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    request.captureOutput = true;
    // Merging standard error into the captured text lets the one search for the token cover both
    // streams.
    request.mergeStderr = true;
    platform::SpawnResult result;
    ASSERT_TRUE(platform::Spawn(request, true, &result));
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.output.find(kToken), std::string::npos);

    const std::vector<std::string> made = velmora_test::FolderEntries(logs + "/HRV");
    // A failed run must leave no archive at all. The assertion also protects made[0] below from an
    // empty list.
    ASSERT_EQ(made.size(), c.archive ? 1u : 0u);
    if (!c.archive) continue;
    // The name carries the child's process id, so it is built from the spawn result, followed by
    // exactly fourteen digits.
    const std::regex name("HRV_" + std::to_string(result.pid) + "_ZorvoLogs_[0-9]{14}\\.zip");
    EXPECT_TRUE(std::regex_match(made[0], name)) << made[0];
    // The Velmora/ part of the path is dropped but deeper folders stay: Velmora/sub/b.log becomes
    // HarvellPath_userTemp/sub/b.log. No config entry lists collection.txt; the tool adds it.
    EXPECT_EQ(EntriesOf(logs + "/HRV/" + made[0]),
              (std::set<std::string>{"HarvellPath_userTemp/a.log", "HarvellPath_userTemp/sub/b.log",
                                     "HarvellPath_userTemp/TOLVClient.log", "collection.txt"}));
  }
}

}  // namespace
