// The demo ESD folder the build lays out: its parts, its signatures against its own settings, its
// application description, and the desktop app stand-in its payloads carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>
#include <unzip.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "foundation/CryptUtils.h"
#include "foundation/NativeLibrary.h"
#include "foundation/XMLParser.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/Users.h"

#if DEMO_HAS_ENGINE
#include "BrenkApi.h"
#endif

namespace {

// The paths below are built from one another and initialised from top to bottom, so this one has
// to stay first.
const std::string kEsd = DEMO_ESD_DIR;
const std::string kBundle = kEsd + "/Install.app";
const std::string kResources = kBundle + "/Contents/Resources";
const std::string kPackages = kEsd + "/packages";
const std::string kEngine = kEsd + "/resources/ZorvoBRENK.dylib";
// Signer first, root last, joined by the separator. The tests compare the whole string, so a
// change of order or an additional certificate fails them.
const char kExpectedChain[] =
    "Zorvo Systems Incorporated{|}Zorvo Demo Code Signing CA{|}Zorvo Demo Root CA";

// Loads the file again on each call. If that fails, the test is marked failed but goes on with
// whatever the settings hold by then.
platform::Settings DemoSettings() {
  platform::Settings settings;
  std::string error;
  EXPECT_TRUE(platform::LoadSettingsFile(kResources + "/platform.json", &settings, &error))
      << error;
  return settings;
}

// The demo's signing tool, pinned certificate and identity; the test's own root stays.
std::unique_ptr<velmora_test::ScopedSettings> UseDemoSignatureSettings() {
  const platform::Settings demo = DemoSettings();
  // The lambda refers to the local demo, so it must have run before this function returns. Callers
  // keep the returned pointer in a variable until their checks are done, as dropping it would
  // destroy the ScopedSettings at once.
  return std::make_unique<velmora_test::ScopedSettings>([&](platform::Settings& s) {
    s.tools = demo.tools;
    s.publisherCertificate = demo.publisherCertificate;
    s.publisherIdentity = demo.publisherIdentity;
  });
}

TEST(DemoEsdTest, HoldsTheBundleThePackagesAndTheSettings) {
  for (const char* part :
       {"/Install.app/Contents/MacOS/Install", "/Install.app/Contents/MacOS/Install.p7s",
        "/Install.app/Contents/MacOS/jsrunner", "/Install.app/Contents/Info.plist",
        "/Install.app/Contents/Resources/config.xml",
        "/Install.app/Contents/Resources/platform.json",
        "/Install.app/Contents/Resources/publisher.pem", "/packages/ApplicationInfo.xml",
        "/packages/VelmoraCore.zip", "/packages/VelmoraResources.zip", "/products/products.xml"}) {
    SCOPED_TRACE(part);
    struct stat info;
    // lstat doesn't follow links, so a symbolic link in place of a part fails the regular file
    // check even if its target is fine.
    ASSERT_EQ(lstat((kEsd + part).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Tests the write bits of group and others: 0644 passes, 0664 leaves 0020 and fails. The
    // owner's write bit is not looked at.
    EXPECT_EQ(info.st_mode & 0022, 0u) << "writable by others";
  }
  for (const char* payload : {"VelmoraCore.zip", "VelmoraResources.zip"}) {
    // The signature of a local file header. An archive without entries starts with its end record
    // and would fail here.
    EXPECT_EQ(velmora_test::ReadFile(kPackages + "/" + payload).substr(0, 4),
              std::string("PK\x03\x04", 4))
        << payload;
  }
}

TEST(DemoEsdTest, SettingsPointAtTheDemoRootAndTheBuiltTools) {
  const platform::Settings settings = DemoSettings();
  EXPECT_EQ(settings.root, DEMO_ROOT_DIR);
  EXPECT_EQ(settings.consoleUser, "velmora-user");
  EXPECT_EQ(settings.osVersion, "10.15.7");
  EXPECT_FALSE(settings.caseSensitiveVolumes);
  EXPECT_TRUE(settings.allowLoopbackHttp);
  EXPECT_TRUE(settings.services.empty());
  EXPECT_EQ(settings.publisherIdentity, "Zorvo Systems Incorporated");
  // Compares contents, not paths, so the setting may name the certificate in another place as long
  // as it is the same one.
  EXPECT_EQ(velmora_test::ReadFile(settings.publisherCertificate),
            velmora_test::ReadFile(kResources + "/publisher.pem"));
  for (const char* tool : {"hdiutil", "codesign", "jsrunner"}) {
    SCOPED_TRACE(tool);
    // Asserted first because at() below throws for a missing name, which would end the test
    // without checking the other tools.
    ASSERT_EQ(settings.tools.count(tool), 1u);
    EXPECT_EQ(access(settings.tools.at(tool).c_str(), X_OK), 0);
  }
}

TEST(DemoEsdTest, ConfigurationDeliversTheDesktopAppFromLocalServices) {
  XMLParser config;
  ASSERT_TRUE(config.initWithXMLPath(kResources + "/config.xml"));
  std::string value;
  // The first step matches the root element whatever it is called, so this checks the key and not
  // the root's name.
  ASSERT_TRUE(config.stringValueForXQuery("/*/sapCode", value));
  EXPECT_EQ(value, "KVLC");
  for (const char* key : {"packageServiceUrl", "productServiceUrl", "featureServiceUrl"}) {
    SCOPED_TRACE(key);
    // Emptied so that the address found for the previous key can't stand in for this one.
    value.clear();
    ASSERT_TRUE(config.stringValueForXQuery(std::string("/*/") + key, value));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The final colon demands an explicit port.
    EXPECT_EQ(value.rfind("http://127.0.0.1:", 0), 0u) << value;
  }
}

TEST(DemoEsdTest, ApplicationDescriptionNamesThePayloads) {
  XMLParser description;
  ASSERT_TRUE(description.initWithXMLPath(kPackages + "/ApplicationInfo.xml"));
  std::string value;
  ASSERT_TRUE(description.stringValueForXQuery("/application/platform", value));
  EXPECT_EQ(value, "osx10");
  ASSERT_TRUE(description.stringValueForXQuery("/application/version", value));
  EXPECT_EQ(value, DEMO_APP_VERSION);

  const std::string package = "/application/packageSets/packageSet/packages/package";
  std::vector<std::string> files, sizes;
  // Names and sizes come from two separate queries and are paired by position. A package without a
  // size would shift the pairs, which the count check below catches before the loop indexes both
  // lists.
  ASSERT_TRUE(description.stringValueListForXQuery(package + "/fileName", files));
  ASSERT_TRUE(description.stringValueListForXQuery(package + "/assetSize", sizes));
  EXPECT_EQ(files, (std::vector<std::string>{"VelmoraCore.zip", "VelmoraResources.zip",
                                              "ZorvoInstallHelper.zip", "ZorvoDesktopService.zip",
                                              "ZorvoMessaging.zip", "ZorvoSetup.zip"}));
  ASSERT_EQ(sizes.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info;
    ASSERT_EQ(stat((kPackages + "/" + files[i]).c_str(), &info), 0) << files[i];
    // Compared as decimal text, so a leading zero or a space would fail as well. A payload rebuilt
    // to another size without a new description is caught here.
    EXPECT_EQ(sizes[i], std::to_string(info.st_size)) << files[i];
  }
}

struct ZipEntry {
  std::string name;
  unsigned long mode = 0;  // type and permission bits from the Unix attributes
  std::string content;
};

// Reads the whole archive into memory in its own order. A problem is reported as a test failure
// and the entries read so far are returned, so callers still have to check that what they look for
// is there.
std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> entries;
  unzFile archive = unzOpen64(path.c_str());
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return entries;
  }
  for (int status = unzGoToFirstFile(archive); status == UNZ_OK;
       status = unzGoToNextFile(archive)) {
    unz_file_info64 info;
    // Entry names have to be shorter than this buffer, with room left for the terminating zero.
    char name[512];
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        unzOpenCurrentFile(archive) != UNZ_OK) {
      ADD_FAILURE() << "cannot read an entry of " << path;
      // Leaves the loop instead of returning, so that the archive is still closed below.
      break;
    }
    ZipEntry entry;
    entry.name = name;
    // The upper byte tells which system made the entry, and 3 is Unix. With another value the
    // upper half of the external attributes need not be a Unix mode.
    EXPECT_EQ(info.version >> 8, 3u) << name << " not made on Unix";
    // For example 0x81ED0000 gives 0100755, a regular file with mode 0755.
    entry.mode = info.external_fa >> 16;
    char buffer[65536];
    int count;
    while ((count = unzReadCurrentFile(archive, buffer, sizeof buffer)) > 0)
      entry.content.append(buffer, static_cast<size_t>(count));
    // The loop stops at 0 for the end of the data and at a negative number for an error; this
    // tells them apart.
    EXPECT_EQ(count, 0) << name;
    // Closing a fully read entry is where minizip reports a checksum mismatch, so this also
    // verifies the content.
    EXPECT_EQ(unzCloseCurrentFile(archive), UNZ_OK) << name;
    entries.push_back(entry);
  }
  unzClose(archive);
  return entries;
}

// An exact, case-sensitive match; the first one wins, and null means none. The pointer leads into
// the vector, so the vector must be kept in a variable and left unchanged while it is used.
const ZipEntry* Find(const std::vector<ZipEntry>& entries, const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST(DemoEsdTest, PayloadsMakeUpTheDesktopAppWithItsModes) {
  const std::vector<ZipEntry> core = ReadZip(kPackages + "/VelmoraCore.zip");
  // The trailing slash belongs to a folder's name in a ZIP; without it the search would find
  // nothing.
  const ZipEntry* folder = Find(core, "Velmora.app/Contents/MacOS/");
  ASSERT_NE(folder, nullptr);
  // The type bits are compared along with the permissions, so a plain file with mode 0755 under
  // this name would fail.
  EXPECT_EQ(folder->mode, static_cast<unsigned long>(S_IFDIR | 0755));
  const ZipEntry* app = Find(core, "Velmora.app/Contents/MacOS/Velmora");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->mode, static_cast<unsigned long>(S_IFREG | 0755));
  // Byte for byte the app that was built, so a payload packed from an older build fails.
  EXPECT_EQ(app->content, velmora_test::ReadFile(VELMORA_APP_PATH));

  // The bundle is split over two archives: the executable is in the first, its Info.plist in the
  // second. Unpacked into one folder they form one app.
  const std::vector<ZipEntry> resources = ReadZip(kPackages + "/VelmoraResources.zip");
  const ZipEntry* plist = Find(resources, "Velmora.app/Contents/Info.plist");
  ASSERT_NE(plist, nullptr);
  EXPECT_EQ(plist->mode, static_cast<unsigned long>(S_IFREG | 0644));
  platform::PlistValue root;
  ASSERT_TRUE(platform::ParsePropertyList(plist->content, &root, nullptr));
  std::string value;
  ASSERT_TRUE(root.GetString("CFBundleShortVersionString", &value));
  EXPECT_EQ(value, DEMO_APP_VERSION);
  ASSERT_TRUE(root.GetString("CFBundleExecutable", &value));
  EXPECT_EQ(value, "Velmora");
}

// The suite's common programs: each archive unpacks below the desktop common folder where the
// installer looks for its program, which is executable and carries its signature.
TEST(DemoEsdTest, CommonProgramsLieWhereTheInstallerLooksSigned) {
  struct Case {
    const char* archive;
    const char* installPath;
    const char* program;
  };
  const Case cases[] = {
      {"ZorvoInstallHelper.zip", "ElevationManager", "Zorvo Installer"},
      {"ZorvoDesktopService.zip", "ZDS",
       "Zorvo Desktop Service.app/Contents/MacOS/Zorvo Desktop Service"},
      {"ZorvoMessaging.zip", "KTQ", "SkelmWrapper.dylib"},
      {"ZorvoSetup.zip", "KQBox", "Setup"},
  };
  XMLParser description;
  ASSERT_TRUE(description.initWithXMLPath(kPackages + "/ApplicationInfo.xml"));
  for (const Case& c : cases) {
    std::string kind, path;
    // Selects the package by its file name, so the order of packages in the description doesn't
    // matter here.
    const std::string package = std::string("/application/packageSets/packageSet/packages/") +
                                "package[fileName='" + c.archive + "']";
    ASSERT_TRUE(description.stringValueForXQuery(package + "/folderKind", kind)) << c.archive;
    ASSERT_TRUE(description.stringValueForXQuery(package + "/installPath", path)) << c.archive;
    EXPECT_EQ(kind, "35") << c.archive;
    EXPECT_EQ(path, c.installPath) << c.archive;
    const std::vector<ZipEntry> entries = ReadZip(kPackages + "/" + c.archive);
    const ZipEntry* program = Find(entries, c.program);
    ASSERT_NE(program, nullptr) << c.archive;
    EXPECT_EQ(program->mode & 0777, 0755u) << c.program;
    // Looks only for the signature file next to the program inside the archive; the signature
    // itself is not verified in this test.
    EXPECT_NE(Find(entries, std::string(c.program) + ".p7s"), nullptr) << c.program;
  }
}

// The products beside the installer bundle: each driver file the list names lies inside the
// folder and has the Setup tool install its product (exit 0, a marker).
TEST(DemoEsdTest, ProductsListDriverFilesThatInstall) {
  const std::string products = kEsd + "/products";
  XMLParser list;
  ASSERT_TRUE(list.initWithXMLPath(products + "/products.xml"));
  std::vector<std::string> drivers;
  ASSERT_TRUE(list.stringValueListForXQuery("//Products/Product/DriverXmlPath", drivers));
  // Compares the whole list, so the order counts and a product added to the demo has to be added
  // here too.
  EXPECT_EQ(drivers, (std::vector<std::string>{"DemoSketch/Driver.xml", "DemoNotes/Driver.xml"}));
  for (const std::string& driver : drivers) {
    SCOPED_TRACE(driver);
    struct stat info;
    ASSERT_EQ(lstat((products + "/" + driver).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0022, 0u) << "writable by others";
    XMLParser parsed;
    ASSERT_TRUE(parsed.initWithXMLPath(products + "/" + driver));
    std::string exitCode, marker;
    ASSERT_TRUE(parsed.stringValueForXQuery("/Driver/ExitCode", exitCode));
    ASSERT_TRUE(parsed.stringValueForXQuery("/Driver/Marker", marker));
    EXPECT_EQ(exitCode, "0");
    // The marker has to equal the product's folder: DemoSketch/Driver.xml gives DemoSketch. The
    // driver files are only read here, and nothing is installed.
    EXPECT_EQ(marker, driver.substr(0, driver.find('/')));
  }
}

TEST(DemoEsdTest, InstallerBundleIsSignedByThePublisher) {
  auto scoped = UseDemoSignatureSettings();
  // The bundle folder and the executable inside it are both accepted as paths and must lead to the
  // same chain.
  for (const std::string& path : {kBundle, kBundle + "/Contents/MacOS/Install"}) {
    SCOPED_TRACE(path);
    std::string chain;
    EXPECT_TRUE(CryptUtils::HasTrustedPublisherSignature(path, chain));
    EXPECT_EQ(chain, kExpectedChain);
  }
}

TEST(DemoEsdTest, AlteredCopyOfTheInstallerFailsTheCheck) {
  auto scoped = UseDemoSignatureSettings();
  velmora_test::TempDir dir("demo-esd-altered");
  const std::string copy = dir.path() + "/Install";
  // The signature is copied unchanged and renamed to match the copy, so the check finds one and
  // has to fail on the content, not on a missing signature.
  ASSERT_TRUE(velmora_test::CopyFile(kBundle + "/Contents/MacOS/Install.p7s", copy + ".p7s", 0644));
  std::string bytes = velmora_test::ReadFile(kBundle + "/Contents/MacOS/Install");
  ASSERT_FALSE(bytes.empty());
  // Flips a single bit in the middle and leaves the length as it was, so a check of the size or of
  // the first bytes would miss it.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  ASSERT_TRUE(velmora_test::WriteFile(copy, bytes, 0755));
  std::string chain;
  EXPECT_FALSE(CryptUtils::HasTrustedPublisherSignature(copy, chain));
  // A failed check must not hand back the signer's names, which a caller could take for a verified
  // chain.
  EXPECT_TRUE(chain.empty());
}

TEST(DemoEsdTest, EngineIsSignedByThePublisher) {
  // A run-time test is enough here because nothing below needs the engine's header. The install
  // test further down uses its types and has to be cut out by the preprocessor.
  if (!DEMO_HAS_ENGINE) GTEST_SKIP() << "the install engine is not built";
  ASSERT_TRUE(velmora_test::Exists(kEngine + ".p7s"));
  auto scoped = UseDemoSignatureSettings();
  std::string chain;
  EXPECT_TRUE(CryptUtils::HasTrustedPublisherSignature(kEngine, chain));
  EXPECT_EQ(chain, kExpectedChain);
}

// ---- Desktop app stand-in ----

std::vector<Json::Value> ReadRecord(const std::string& path) {
  // Expects one JSON value per line. A line that can't be parsed fails the test but still adds a
  // null value, so counts and positions keep matching the lines of the file.
  std::vector<Json::Value> lines;
  std::istringstream text(velmora_test::ReadFile(path));
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(text, line)) {
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << line;
    lines.push_back(value);
  }
  return lines;
}

// Without a user the app runs under the test's own account. Errors are captured together with
// normal output, so callers can show both when the exit status is wrong. A failed start is
// reported here, and callers assert that the app exited before they look further.
platform::SpawnResult Launch(const std::string& app, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const platform::UserInfo* user = nullptr) {
  platform::SpawnRequest request;
  request.path = app;
  request.arguments = arguments;
  request.environment = environment;
  request.captureOutput = true;
  request.mergeStderr = true;
  platform::SpawnResult result;
  if (user == nullptr)
    EXPECT_TRUE(platform::Spawn(request, true, &result));
  else
    EXPECT_TRUE(platform::SpawnAsUser(request, *user, true, &result));
  return result;
}

// The app inside a bundle layout, as the payloads install it, with settings whose root is the
// folder: without them its home would be the machine's own, where the one instance of every
// such app would meet. The folder has no home in it, so each launch records and ends.
std::string InstallApp(const std::string& folder) {
  // The app's default record, launches.jsonl, is expected in the ZVL folder, beside Velmora.app.
  // The folder's path is put into the JSON as it stands, so it must not contain quotes or
  // backslashes.
  const std::string contents = folder + "/ZVL/Velmora.app/Contents";
  velmora_test::MakeFolders(contents + "/MacOS");
  velmora_test::MakeFolders(contents + "/Resources");
  EXPECT_TRUE(velmora_test::WriteFile(contents + "/Resources/platform.json",
                                      "{\"root\": \"" + folder + "\"}\n", 0644));
  EXPECT_TRUE(velmora_test::CopyFile(VELMORA_APP_PATH, contents + "/MacOS/Velmora", 0755));
  return contents + "/MacOS/Velmora";
}

TEST(DesktopAppTest, RecordsEachLaunchBesideItsBundle) {
  velmora_test::TempDir dir("desktop-app-bundle");
  const std::string app = InstallApp(dir.path());
  // A space, a quote and a backslash: the first would show arguments being split, the others
  // missing escapes in the JSON record.
  const std::vector<std::string> first = {"--inputXmlPath=/tmp/p x.xml", "quote\"and\\slash"};
  // Two launches with one record file: the second must add a line, not replace the first. Its
  // empty list checks that no arguments are recorded as none.
  for (const auto& arguments : {first, std::vector<std::string>{}}) {
    const platform::SpawnResult result = Launch(app, arguments, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
  }
  const std::string record = dir.path() + "/ZVL/launches.jsonl";
  struct stat info;
  ASSERT_EQ(lstat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const std::vector<Json::Value> lines = ReadRecord(record);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0]["arguments"].size(), 2u);
  EXPECT_EQ(lines[0]["arguments"][0].asString(), first[0]);
  EXPECT_EQ(lines[0]["arguments"][1].asString(), first[1]);
  EXPECT_EQ(lines[1]["arguments"].size(), 0u);
  for (const auto& line : lines) {
    // The app was started without a change of user, so it has the same real and effective ids as
    // the test.
    EXPECT_EQ(line["uid"].asInt64(), static_cast<Json::Int64>(getuid()));
    EXPECT_EQ(line["euid"].asInt64(), static_cast<Json::Int64>(geteuid()));
    EXPECT_EQ(line["gid"].asInt64(), static_cast<Json::Int64>(getgid()));
    EXPECT_EQ(line["egid"].asInt64(), static_cast<Json::Int64>(getegid()));
    EXPECT_GT(line["pid"].asInt64(), 0);
    // The time differs from run to run, so only the length of its text is checked.
    EXPECT_EQ(line["time"].asString().size(), 20u);
  }
}

TEST(DesktopAppTest, RecordsTheUserItRunsAsInTheNamedFile) {
  const auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
  if (velmora_test::ConsoleUserName().empty() || !user) GTEST_SKIP() << "no console user account";
  velmora_test::TempDir dir("desktop-app-user");
  const std::string app = InstallApp(dir.path());
  const std::string records = dir.path() + "/records";
  velmora_test::MakeFolders(records);
  // The app runs as the console user and has to create its record here, in a folder that the
  // test's own account made.
  ASSERT_EQ(chown(records.c_str(), user->uid, user->gid), 0);
  const std::string record = records + "/app.jsonl";
  const platform::SpawnResult result =
      Launch(app, {"--silent"}, {"VELMORA_APP_RECORD=" + record}, &*user);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::vector<Json::Value> lines = ReadRecord(record);
  ASSERT_EQ(lines.size(), 1u);
  // Both the real and the effective id must be the user's, so that no privilege of the test's
  // account is left in the app.
  EXPECT_EQ(lines[0]["uid"].asInt64(), static_cast<Json::Int64>(user->uid));
  EXPECT_EQ(lines[0]["euid"].asInt64(), static_cast<Json::Int64>(user->uid));
  EXPECT_EQ(lines[0]["arguments"][0].asString(), "--silent");
  // A record file named through the environment replaces the default one; the launch must not be
  // written twice.
  EXPECT_FALSE(velmora_test::Exists(dir.path() + "/ZVL/launches.jsonl"));
}

TEST(DesktopAppTest, NeverWritesThroughALinkAtTheRecord) {
  velmora_test::TempDir dir("desktop-app-link");
  const std::string app = InstallApp(dir.path());
  const std::string target = dir.path() + "/elsewhere";
  // Exists and is empty before the launch, so anything written through the link would show up as
  // content.
  ASSERT_TRUE(velmora_test::WriteFile(target, ""));
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/ZVL/launches.jsonl").c_str()), 0);
  const platform::SpawnResult result = Launch(app, {"x"}, {});
  ASSERT_TRUE(result.exited);
  // Not being able to record is no error for the app: the launch still ends with 0.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(velmora_test::ReadFile(target), "");
}

#if DEMO_HAS_ENGINE
// The engine's progress callback for the install below. It answers a missing record with its own
// code and otherwise lets the work continue, so the install is not cancelled from here.
int32_t GoOn(BrenkProgressRecord* record) {
  return record == nullptr ? BRENK_ANSWER_NO_RECORD : BRENK_ANSWER_GO_ON;
}
#endif

// The demo's own engine installs the demo's payloads (under a root of the test's own) into a
// desktop app that runs and records its launch.
TEST(DemoEsdTest, EngineInstallsADesktopAppThatRecordsItsLaunch) {
#if !DEMO_HAS_ENGINE
  GTEST_SKIP() << "the install engine is not built";
#else
  // Separate folders for the installation source and for the root it installs into, so neither the
  // demo folder nor its root is changed.
  velmora_test::TempDir esd("demo-esd-install");
  velmora_test::TempDir root("demo-esd-install-root");
  const std::string resources = esd.path() + "/Install.app/Contents/Resources";
  velmora_test::MakeFolders(resources);
  velmora_test::MakeFolders(esd.path() + "/packages");
  velmora_test::MakeFolders(esd.path() + "/resources");
  for (const std::string& name : velmora_test::FolderEntries(kPackages)) {
    ASSERT_TRUE(velmora_test::CopyFile(kPackages + "/" + name,
                                       esd.path() + "/packages/" + name, 0644));
  }
  const std::string engine = esd.path() + "/resources/ZorvoBRENK.dylib";
  ASSERT_TRUE(velmora_test::CopyFile(kEngine, engine, 0755));
  ASSERT_TRUE(velmora_test::CopyFile(kEngine + ".p7s", engine + ".p7s", 0644));
  // The demo's settings, moved to the test's root.
  std::string settings = velmora_test::ReadFile(kResources + "/platform.json");
  const std::string demoRoot = std::string("\"root\": \"") + DEMO_ROOT_DIR + "\"";
  // Searches the text for the exact spelling, including the single space after the colon. If the
  // file is laid out differently the test stops here, before it could install into the demo's own
  // root.
  const size_t at = settings.find(demoRoot);
  ASSERT_NE(at, std::string::npos);
  settings.replace(at, demoRoot.size(), "\"root\": \"" + root.path() + "\"");
  ASSERT_TRUE(velmora_test::WriteFile(resources + "/platform.json", settings));

  quenta::NativeLibrary library;
  ASSERT_TRUE(library.Load(engine));
  auto start = reinterpret_cast<BrenkStartWorkflowWithDataFn>(
      library.GetSymbol("brenk_startWorkflowWithData"));
  ASSERT_NE(start, nullptr);
  // Zeroed first, so the fields not set below are zero or null. The text fields get empty strings
  // instead of null.
  BrenkStartRecord record = {};
  record.installMode = 1;
  record.callback = &GoOn;
  record.applicationXml = "";
  record.proxyUserName = "";
  record.proxyPassword = "";
  int64_t context = 0;
  // The path is put into the XML unescaped, so it must not contain an ampersand or a less-than
  // sign.
  const std::string data = "<data><sourcePath>" + esd.path() + "</sourcePath></data>";
  // The installed files are examined right after this returns, so the call has to finish the work
  // before it gives its result.
  ASSERT_EQ(start(&record, data.c_str(), &context), BRENK_RESULT_INSTALLED);

  const std::string zvl = root.path() + "/Applications/Utilities/Zorvo Velmora/ZVL";
  const std::string app = zvl + "/Velmora.app/Contents/MacOS/Velmora";
  EXPECT_EQ(access(app.c_str(), X_OK), 0);
  EXPECT_TRUE(velmora_test::Exists(zvl + "/Velmora.app/Contents/Info.plist"));
  const platform::SpawnResult result = Launch(app, {"--inputXmlPath=/tmp/product.xml"}, {});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::vector<Json::Value> lines = ReadRecord(zvl + "/launches.jsonl");
  // Exactly one line, from the launch above: the installation itself must not have left a launch
  // in the record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["arguments"][0].asString(), "--inputXmlPath=/tmp/product.xml");
#endif
}

}  // namespace
