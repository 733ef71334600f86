/*
 * Builds small app bundles on disk and checks what the FileUtils lookups find in them: the
 * executable path, the short version, and the app that carries a given bundle id. The tests lay
 * out folders with MakeBundle, whose Info.plist text comes from InfoPlist wrapped around Key
 * entries, and then call the lookup. Bundles that are handed over by path live in the fixture's
 * own temporary folder, while the id search gets no folder argument and is tested against a fixed
 * Applications folder below the test root. That folder is shared between tests, so the fixture
 * clears it before and after each one. Refusal tests preset the output string to show that a
 * failed lookup leaves it alone.
 */
#include "BundleUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestHelpers.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

// Puts the entries unescaped inside the dict of a complete XML property list, so the caller must
// pass well-formed XML. That lets a test add an element of another kind, such as an integer.
std::string InfoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entries + "</dict>\n</plist>\n";
}

// The value is written as a string element without escaping; characters such as & or < in either
// argument would break the plist.
std::string Key(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// A bundle at the path with the given Info.plist text and, when named, an executable.
void MakeBundle(const std::string& path, const std::string& plist,
                const std::string& executable = "") {
  // The folder chain is made first because both files go into it. It is made even when neither
  // file is wanted, so such a case fails for the missing file and not for a missing folder.
  MakeFolders(path + "/Contents/MacOS");
  if (!plist.empty()) WriteFile(path + "/Contents/Info.plist", plist);
  if (!executable.empty()) WriteFile(path + "/Contents/MacOS/" + executable, "#!/bin/true\n", 0755);
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveTree(apps_); }
  void TearDown() override { RemoveTree(apps_); }
  velmora_test::TempDir workDir_{"bundles"};
  // Initialised from workDir_, so it must stay declared after it: members are initialised in the
  // order of declaration.
  const std::string work_ = workDir_.path();
  const std::string apps_ = velmora_test::TempRoot() + "/Applications";
};

TEST_F(BundleTest, ExecutablePathComesFromInfoPlist) {
  const std::string bundle = work_ + "/Tool.app";
  MakeBundle(bundle, InfoPlist(Key("CFBundleExecutable", "Tool")), "Tool");
  std::string path;
  ASSERT_TRUE(FileUtils::GetBundleExecutablePath(bundle, path));
  EXPECT_EQ(bundle + "/Contents/MacOS/Tool", path);
  // A trailing slash on the bundle path must not show up as a double slash in the result.
  ASSERT_TRUE(FileUtils::GetBundleExecutablePath(bundle + "/", path));
  EXPECT_EQ(bundle + "/Contents/MacOS/Tool", path);
}

TEST_F(BundleTest, ExecutablePathRefusals) {
  // The target of the "name leading out" case. From Contents/MacOS, the three "../" steps climb to
  // Contents, to the bundle and then to work_, so the name resolves to this existing file and a
  // missing file cannot be the reason for the refusal.
  WriteFile(work_ + "/outside", "x");
  const struct {
    const char* name;
    std::string plist;
    std::string executable;
  } cases[] = {
      {"no Info.plist", "", "Tool"},
      {"executable missing", InfoPlist(Key("CFBundleExecutable", "Tool")), ""},
      {"no executable key", InfoPlist(Key("CFBundleName", "Tool")), "Tool"},
      {"name leading out", InfoPlist(Key("CFBundleExecutable", "../../../outside")), "Tool"},
      {"dot-dot", InfoPlist(Key("CFBundleExecutable", "..")), "Tool"},
      {"not a dictionary", "<plist><array><string>Tool</string></array></plist>", "Tool"},
      {"not a plist", "garbage", "Tool"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbering gives each case a new bundle (Case0.app, Case1.app and so on), so no file of an
    // earlier case can satisfy a later one.
    const std::string bundle = work_ + "/Case" + std::to_string(n++) + ".app";
    MakeBundle(bundle, c.plist, c.executable);
    std::string path = "untouched";
    EXPECT_FALSE(FileUtils::GetBundleExecutablePath(bundle, path)) << c.name;
    EXPECT_EQ("untouched", path) << c.name;
  }
  std::string path;
  EXPECT_FALSE(FileUtils::GetBundleExecutablePath(work_ + "/Missing.app", path));
  EXPECT_FALSE(FileUtils::GetBundleExecutablePath("", path));
}

// A link or a FIFO in place of Info.plist is no Info.plist: refused, and without blocking.
TEST_F(BundleTest, LinkOrFifoInPlaceOfInfoPlistIsRefusedWithoutBlocking) {
  // A valid plist that names an executable which exists in the bundle. If the link to it were
  // followed, the lookup would succeed, so the refusal has to come from the link itself.
  WriteFile(work_ + "/other.plist", InfoPlist(Key("CFBundleExecutable", "Tool")));
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    const std::string bundle = work_ + (fifo ? "/Fifo.app" : "/Link.app");
    MakeBundle(bundle, "", "Tool");
    const std::string plist = bundle + "/Contents/Info.plist";
    std::unique_ptr<velmora_test::FifoTrap> trap;
    ASSERT_TRUE(velmora_test::PlantFifoOrLink(fifo, plist, work_ + "/other.plist", &trap));
    std::string path = "untouched";
    EXPECT_FALSE(FileUtils::GetBundleExecutablePath(bundle, path));
    EXPECT_EQ(path, "untouched");
    // The trap is asked after the lookup has returned; a result other than 0 from Stop means that
    // the reader had blocked.
    if (trap) {
      EXPECT_EQ(trap->Stop(), 0) << "the reader blocked on the FIFO";
    }
  }
}

TEST_F(BundleTest, ShortVersion) {
  const std::string good = work_ + "/Good.app";
  MakeBundle(good, InfoPlist(Key("CFBundleShortVersionString", "24.1") +
                             Key("CFBundleVersion", "24.1.0.77")));
  std::string version;
  ASSERT_TRUE(FileUtils::GetBundleShortVersion(good, version));
  EXPECT_EQ("24.1", version);

  // The right key with an integer value: the lookup has to refuse it and not turn 24 into text.
  const std::string wrongKind = work_ + "/Number.app";
  MakeBundle(wrongKind,
             InfoPlist("\t<key>CFBundleShortVersionString</key><integer>24</integer>\n"));
  const std::string none = work_ + "/None.app";
  MakeBundle(none, InfoPlist(Key("CFBundleVersion", "1")));
  for (const std::string& bundle : {wrongKind, none, work_ + "/Missing.app"}) {
    std::string out = "untouched";
    EXPECT_FALSE(FileUtils::GetBundleShortVersion(bundle, out)) << bundle;
    EXPECT_EQ("untouched", out) << bundle;
  }
}

TEST_F(BundleTest, AppPathForBundleIdSearchesApplicationsAndSuiteFolders) {
  // The four bundles cover the depths searched: directly in Applications, in Utilities, in a
  // folder inside Utilities, and in a versioned suite folder. They have no executable, so the id
  // search must work from Info.plist alone.
  MakeBundle(apps_ + "/Browser.app", InfoPlist(Key("CFBundleIdentifier", "org.example.Browser")));
  MakeBundle(apps_ + "/Utilities/Zorvo Velmora/Suite.app",
             InfoPlist(Key("CFBundleIdentifier", "com.zorvo.velmora.suite")));
  MakeBundle(apps_ + "/Utilities/Console.app",
             InfoPlist(Key("CFBundleIdentifier", "com.example.console")));
  MakeBundle(apps_ + "/Velmora 2024/Velmora.app",
             InfoPlist(Key("CFBundleIdentifier", "com.zorvo.velmora")));
  const struct {
    const char* id;
    std::string expected;
  } cases[] = {
      {"org.example.Browser", apps_ + "/Browser.app"},
      {"ORG.EXAMPLE.BROWSER", apps_ + "/Browser.app"},
      {"com.zorvo.velmora.suite", apps_ + "/Utilities/Zorvo Velmora/Suite.app"},
      {"com.example.console", apps_ + "/Utilities/Console.app"},
      {"com.zorvo.velmora", apps_ + "/Velmora 2024/Velmora.app"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_TRUE(FileUtils::GetAppPathForBundleID(c.id, path)) << c.id;
    EXPECT_EQ(c.expected, path) << c.id;
  }
  // An id has to match as a whole: "org.example" is a mere prefix of an installed id and the last
  // one merely extends it. The upper-case entry in the table above shows that letter case does not
  // count.
  for (const char* id : {"", "org.example", "org.example.Browser.extra"}) {
    std::string path = "untouched";
    EXPECT_FALSE(FileUtils::GetAppPathForBundleID(id, path)) << id;
    EXPECT_EQ("untouched", path) << id;
  }
}

TEST_F(BundleTest, AppInATrashFolderDoesNotCount) {
  // Two trash folder names with the same id in both, so finding either copy would fail the test.
  MakeBundle(apps_ + "/.Trash/Gone.app", InfoPlist(Key("CFBundleIdentifier", "com.example.gone")));
  MakeBundle(apps_ + "/.Trashes/Gone2.app",
             InfoPlist(Key("CFBundleIdentifier", "com.example.gone")));
  std::string path = "untouched";
  EXPECT_FALSE(FileUtils::GetAppPathForBundleID("com.example.gone", path));
  EXPECT_EQ("untouched", path);

  // A trashed copy does not hide an installed one.
  MakeBundle(apps_ + "/Utilities/Gone.app",
             InfoPlist(Key("CFBundleIdentifier", "com.example.gone")));
  ASSERT_TRUE(FileUtils::GetAppPathForBundleID("com.example.gone", path));
  EXPECT_EQ(apps_ + "/Utilities/Gone.app", path);
}

}  // namespace
