// Pre-initialisation: the options, config.xml, "VantConfig.xml", the marker file and the run's
// flags, on a bundle laid out in a temporary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::MakeFolders;
using velmora_test::RecordingContextFactory;
using velmora_test::TempDir;
using velmora_test::WriteFile;

// Runs ApplicationContext::preInitialize on real files and checks its result, the fields of the
// context, what the recording fakes received and the log. The fixture makes a bundle in a
// temporary folder; a test adds the configuration, packages, engine or VantConfig.xml it needs,
// and Run then makes a context and calls preInitialize, so the files must be in place before Run.
// Packages and engine sit beside the bundle in dir_. The suite's folders and the marker lie under
// the test root instead, so the fixture clears them before and after each test. The parameterised
// tests vary options, layout or file ownership on the same fixture.
const char kApplicationInfo[] =
    "<application><name>Velmora</name><version>6.1.0.12</version>"
    "<platform>osx10</platform></application>";

// The environment is fixed to prod, so a test that reads back "QE" knows that an option replaced
// it. The extra text goes in as raw XML inside the config element, and nothing is escaped.
std::string Config(const std::string& sapCode, const std::string& extra = "") {
  return "<config><sapCode>" + sapCode + "</sapCode><environment>prod</environment>" + extra +
         "</config>";
}

class PreInitializeTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    bundle_ = dir_.path() + "/Install.app";
    // No config.xml is written here, so a test that does not call WriteConfig runs with the file
    // missing.
    MakeFolders(bundle_ + "/Contents/Resources");
    // The mere presence of a suite folder turns a run into an update, so leftovers of an earlier
    // test would change the results of this one.
    RemoveSuiteFolders();
  }
  void TearDown() override {
    RecordingContextTest::TearDown();
    RemoveSuiteFolders();
  }

  // Plain concatenation: the path must begin with a slash to land below the test root.
  static std::string Root(const std::string& path) { return velmora_test::TempRoot() + path; }
  static std::string Utilities() { return Root("/Applications/Utilities/Zorvo Velmora"); }
  static std::string DesktopCommon() {
    return Root("/Library/Application Support/Zorvo/Zorvo Desktop Common");
  }
  static std::string CapsFile() { return Root("/Library/Application Support/Zorvo/caps/caps.db"); }
  // Takes away the whole top folders, so that the marker and the parent folders made by a run go
  // as well, not just those a test made itself.
  static void RemoveSuiteFolders() {
    velmora_test::RemoveTree(Root("/Applications"));
    velmora_test::RemoveTree(Root("/Library"));
  }

  // ASSERT_TRUE leaves only this helper. When the write fails the test is marked as failed, but
  // its body goes on with the next statement.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(WriteFile(bundle_ + "/Contents/Resources/config.xml", text));
  }

  // packages/ApplicationInfo.xml and resources/ZorvoBRENK.dylib beside the bundle.
  void LayOutEsd(const std::string& folder, bool engineAsFolder = false) {
    // The folder given is the one that holds both packages and resources: dir_ for files beside
    // the bundle, or another folder for a source path.
    MakeFolders(folder + "/packages");
    ASSERT_TRUE(WriteFile(folder + "/packages/ApplicationInfo.xml", kApplicationInfo));
    if (engineAsFolder) {
      // Puts a folder under the engine's name, so that the path exists without being a file. The
      // "engineIsAFolder" case expects this not to count as an engine.
      MakeFolders(folder + "/resources/ZorvoBRENK.dylib");
    } else {
      MakeFolders(folder + "/resources");
      ASSERT_TRUE(WriteFile(folder + "/resources/ZorvoBRENK.dylib", "engine"));
    }
  }

  // Makes a new context for the bundle and calls preInitialize as main would. The isAdmin value is
  // what the context starts with; the run itself can change it, as the test workflow does.
  bool Run(const std::vector<std::string>& options, bool isAdmin = true) {
    MakeContext(isAdmin, bundle_);

    // The first argument is the path of the executable inside the bundle, as at a real program
    // start, so the options begin at index 1.
    std::vector<std::string> arguments{bundle_ + "/Contents/MacOS/Install"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of the arguments vector. It must be complete before this
    // loop, because growing it later could move the strings and leave argv dangling.
    for (auto& argument : arguments) argv.push_back(&argument[0]);
    // The closing null pointer follows the convention of main and is not counted: with two options
    // argc is 3 and argv holds 4 entries.
    argv.push_back(nullptr);
    return context_->preInitialize(static_cast<int>(arguments.size()), argv.data());
  }

  TempDir dir_{"pre-initialize"};
  std::string bundle_;
};

// With no config.xml at all the call returns false and the line that reports success is not
// logged.
TEST_F(PreInitializeTest, UnreadableConfigurationEndsIt) {
  EXPECT_FALSE(Run({}));
  EXPECT_TRUE(capture_.Logged(50, "Failed to initialize config xml"));
  EXPECT_FALSE(capture_.Logged(30, "Application pre initialized successfully."));
}

// Unlike a missing file, a file that is there but cannot be parsed does not stop the run: it goes
// on with an empty product code and install mode 0.
TEST_F(PreInitializeTest, TextThatIsNotXmlLeavesAnEmptyConfiguration) {
  WriteConfig("not xml at all");
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->configXml.getSapCode(), "");
  EXPECT_EQ(context_->installMode, 0u);
}

// One set of options with the two flags expected from it. The product code is an ordinary one in
// all cases, so the options alone make the difference.
struct OptionCase {
  const char* name;
  std::vector<std::string> options;
  bool child;
  bool cleanup;
};
// GoogleTest finds this overload through the argument's type and prints the case's name in
// messages instead of the bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }


class PreInitializeOptionTest : public PreInitializeTest,
                                public ::testing::WithParamInterface<OptionCase> {};

// A pipe name alone makes the run a child. A parent process ID or a volume name alone changes
// neither flag; only the two together switch to clean-up.
TEST_P(PreInitializeOptionTest, OptionsDecideChildAndCleanUp) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run(GetParam().options));
  EXPECT_EQ(context_->isChild, GetParam().child);
  EXPECT_EQ(context_->isCleanupMode, GetParam().cleanup);
}

// The last argument turns each case's name into the end of the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, PreInitializeOptionTest,
    ::testing::Values(OptionCase{"none", {}, false, false},
                      OptionCase{"pipename", {"--pipename=P1"}, true, false},
                      OptionCase{"parentPIDOnly", {"--parentPID=12"}, false, false},
                      OptionCase{"volumeNameOnly", {"--volumeName=/Volumes/V"}, false, false},
                      OptionCase{"cleanUp", {"--parentPID=12", "--volumeName=/Volumes/V"}, false,
                                 true}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST_F(PreInitializeTest, CopiesOptionsAndMakesTheRunsIdentifiers) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run({"--workflowId=W1", "--btxInstallerWorkflowID=B2", "--locale=de_DE",
                   "--environment=qe", "--rznWorkFlow=1"}));
  EXPECT_EQ(context_->workflowId, "W1");
  EXPECT_EQ(context_->btxInstallerWorkflowID, "B2");
  EXPECT_EQ(context_->locale, "de_DE");
  // The configuration says prod and the option says qe: the option wins and is returned in upper
  // case.
  EXPECT_EQ(context_->configXml.getEnvironment(), "QE");
  // Not a suite-app code, so the option does not count.
  EXPECT_EQ(context_->rznWorkflow, "false");
  // A GUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all; the next
  // check rules out braces around it.
  EXPECT_EQ(context_->sessionId.size(), 36u);
  EXPECT_EQ(context_->sessionId.find_first_of("{}"), std::string::npos);
  // "<GUID>/<GUID>", its private folder made before the name is sent anywhere.
  const std::string& helperPipe = context_->installHelperPipeName;
  // Two GUIDs and the slash between them: 36 + 1 + 36 = 73. The slash is therefore at index 36 and
  // the second GUID starts at 37. This is an ASSERT because the substr calls below need that
  // length.
  ASSERT_EQ(helperPipe.size(), 73u);
  EXPECT_EQ(helperPipe[36], '/');
  EXPECT_NE(helperPipe.substr(0, 36), helperPipe.substr(37));
  EXPECT_NE(helperPipe.substr(0, 36), context_->sessionId);
  struct stat folder;
  // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check
  // below.
  ASSERT_EQ(0, lstat(("/tmp/" + helperPipe.substr(0, 36)).c_str(), &folder));
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask drops the file type and keeps the permission, set-ID and sticky bits, so the folder
  // must have exactly 0700 and nothing more.
  EXPECT_EQ(0700u, folder.st_mode & 07777);
  EXPECT_EQ(geteuid(), folder.st_uid);
  EXPECT_TRUE(capture_.Logged(30, "Application pre initialized successfully."));
  // No handshake used it: the run takes its folder away at its end.
  const std::string folderPath = "/tmp/" + helperPipe.substr(0, 36);
  // The folder's path was copied into a string of its own before this, because helperPipe refers
  // to a member of the context that goes away here.
  ApplicationContext::destroyInstance();
  // The fixture's pointer would otherwise still lead to the destroyed context.
  context_ = nullptr;
  EXPECT_NE(0, lstat(folderPath.c_str(), &folder));
}

// The value depends on the machine the test runs on, so it is only checked not to be empty.
TEST_F(PreInitializeTest, WithoutTheLocaleOptionTheSystemsLocaleIsUsed) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run({}));
  EXPECT_FALSE(context_->locale.empty());
}

// The context is made without administrator rights, yet the product code "test" leaves isAdmin set
// after the run.
TEST_F(PreInitializeTest, TestWorkflowCountsAsAdministrator) {
  WriteConfig(Config("test"));
  ASSERT_TRUE(Run({}, false));
  EXPECT_TRUE(context_->isTestWorkflow);
  EXPECT_TRUE(context_->isAdmin);
}

// One run: what lies beside the bundle, the product code, the options and the rights, followed by
// the expected outcome.
struct EsdCase {
  const char* name;
  const char* sapCode;
  // When false, only an empty packages folder is made, without ApplicationInfo.xml or a resources
  // folder.
  bool engine;  // the engine file is there
  bool engineAsFolder;
  std::vector<std::string> options;
  bool admin;
  bool result;
  // The cases expect 0 when the run does not count as ESD, 1 when it does, and 5 when
  // --delayLaunch=true is added to an ESD run.
  uint32_t installMode;
  bool silent;
  bool updater;
  // Compared only when the run succeeds. An empty text also stands for a wrapper that was never
  // made.
  const char* qtrInstallMode;
  // The exact text expected on standard output; empty means that nothing may be printed.
  const char* output;
};
void PrintTo(const EsdCase& c, std::ostream* os) { *os << c.name; }


class PreInitializeEsdTest : public PreInitializeTest,
                             public ::testing::WithParamInterface<EsdCase> {};

TEST_P(PreInitializeEsdTest, LayoutAndOptionsDecideTheMode) {
  const EsdCase& c = GetParam();
  WriteConfig(Config(c.sapCode));
  if (c.engine) {
    LayOutEsd(dir_.path(), c.engineAsFolder);
  } else {
    MakeFolders(dir_.path() + "/packages");
  }
  ::testing::internal::CaptureStdout();
  const bool result = Run(c.options, c.admin);
  // Fetched before the checks, so that capturing has ended by the time a failed check prints its
  // message.
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(context_->installMode, c.installMode);
  EXPECT_EQ(context_->isSilent, c.silent);
  EXPECT_EQ(context_->isUpdaterMode, c.updater);
  EXPECT_EQ(output, c.output);
  if (c.result) {
    // The event-tracking wrapper is made only when something is set on it.
    const std::string qtrInstallMode =
        factory_->qtrWrapper != nullptr ? factory_->qtrWrapper->installMode : "";
    EXPECT_EQ(qtrInstallMode, c.qtrInstallMode);
    // Stops the test here on a null wrapper, since the next statement reads through the pointer.
    ASSERT_NE(factory_->ingestWrapper, nullptr);
    // Looks at the last recorded call only. Its single argument tells whether the run is an ESD
    // one: modes 1 and 5 both give "true", mode 0 gives "false".
    EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back().args,
              std::vector<std::string>{c.installMode != 0 ? "true" : "false"});
  }
}

const char kStarting[] = "Starting installer...\n";
// The starting line comes first even when the run is refused, so the rights are checked after it
// has been printed.
const char kStartingAndQuit[] = "Starting installer...\nPlease run in admin mode. Quitting.\n";

// The delayLaunch value is compared exactly: "TRUE" and "true " with a space leave mode 1 instead
// of 5. Silent mode counts only in an ESD run, so "silentOutsideEsd" succeeds without rights and
// prints nothing. The option --mode=UPQ sets both the silent and the updater flag, while the
// product KUPQ sets the updater flag alone and stays quiet.
INSTANTIATE_TEST_SUITE_P(
    Runs, PreInitializeEsdTest,
    ::testing::Values(
        EsdCase{"esd", "KVLC", true, false, {}, true, true, 1, false, false, "ESD", ""},
        EsdCase{"noEngine", "KVLC", false, false, {}, true, true, 0, false, false, "", ""},
        EsdCase{"engineIsAFolder", "KVLC", true, true, {}, true, true, 0, false, false, "", ""},
        EsdCase{"notTheSuiteApp", "ABC", true, false, {}, true, true, 0, false, false, "", ""},
        EsdCase{"oemEsd", "KVLC", true, false, {"--delayLaunch=true"}, true, true, 5, false, false,
                "ESD", ""},
        EsdCase{"delayLaunchUpperCase", "KVLC", true, false, {"--delayLaunch=TRUE"}, true, true, 1,
                false, false, "ESD", ""},
        EsdCase{"delayLaunchWithSpace", "KVLC", true, false, {"--delayLaunch=true "}, true, true,
                1, false, false, "ESD", ""},
        EsdCase{"silentAsRoot", "KVLC", true, false, {"--mode=silent"}, true, true, 1, true, false,
                "ESD", kStarting},
        EsdCase{"silentWithoutRoot", "KVLC", true, false, {"--mode=silent"}, false, false, 1, true,
                false, "", kStartingAndQuit},
        EsdCase{"updaterAsRoot", "KVLC", true, false, {"--mode=UPQ"}, true, true, 1, true, true,
                "UPQ", kStarting},
        EsdCase{"updaterWithoutRoot", "KVLC", true, false, {"--mode=UPQ"}, false, false, 1, true,
                true, "", kStartingAndQuit},
        EsdCase{"updaterProduct", "KUPQ", true, false, {}, true, true, 1, false, true, "UPQ", ""},
        EsdCase{"silentOutsideEsd", "KVLC", false, false, {"--mode=silent"}, false, true, 0, false,
                false, "", ""}),
    [](const ::testing::TestParamInfo<EsdCase>& info) { return info.param.name; });

// The version and platform expected here are those in kApplicationInfo, which LayOutEsd writes to
// the packages folder.
TEST_F(PreInitializeTest, EsdRunReadsItsDescriptionAndHandsOverItsProducts) {
  WriteConfig(Config("KVLC"));
  LayOutEsd(dir_.path());
  MakeFolders(dir_.path() + "/products");
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->workflowManager->applicationXMLPath(),
            dir_.path() + "/packages/ApplicationInfo.xml");
  EXPECT_EQ(context_->workflowManager->zvlApplication().appVersion, "6.1.0.12");
  EXPECT_EQ(context_->workflowManager->zvlApplication().platform, "osx10");
  EXPECT_EQ(context_->asyncProductInstallManager->productsFolder, dir_.path() + "/products");
}

// The products folder is optional: without it the run still counts as ESD, and the manager's
// folder stays empty.
TEST_F(PreInitializeTest, WithoutAProductsFolderNoneIsHandedOver) {
  WriteConfig(Config("KVLC"));
  LayOutEsd(dir_.path());
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->installMode, 1u);
  EXPECT_EQ(context_->asyncProductInstallManager->productsFolder, "");
}

// Each place holds only half of the layout: packages and products at the source path, the engine
// beside the bundle. Mode 1 is reached only if the run looks for each half in its own place.
TEST_F(PreInitializeTest, ChildTakesPackagesFromSourcePathButTheEngineFromBesideTheBundle) {
  WriteConfig(Config("KVLC"));
  TempDir source("pre-initialize-source");
  MakeFolders(source.path() + "/packages");
  ASSERT_TRUE(WriteFile(source.path() + "/packages/ApplicationInfo.xml", kApplicationInfo));
  MakeFolders(source.path() + "/products");
  MakeFolders(dir_.path() + "/resources");
  ASSERT_TRUE(WriteFile(dir_.path() + "/resources/ZorvoBRENK.dylib", "engine"));

  // The pipe name makes this run a child, which is what lets the source path count.
  ASSERT_TRUE(Run({"--pipename=P", "--sourcePath=" + source.path()}));
  EXPECT_EQ(context_->installMode, 1u);
  EXPECT_EQ(context_->workflowManager->applicationXMLPath(),
            source.path() + "/packages/ApplicationInfo.xml");
  EXPECT_EQ(context_->asyncProductInstallManager->productsFolder, source.path() + "/products");
}

// The source holds a complete layout, so mode 0 shows that the run did not look there at all.
TEST_F(PreInitializeTest, SourcePathCountsOnlyInTheChild) {
  WriteConfig(Config("KVLC"));
  TempDir source("pre-initialize-source");
  LayOutEsd(source.path());
  MakeFolders(dir_.path() + "/resources");
  ASSERT_TRUE(WriteFile(dir_.path() + "/resources/ZorvoBRENK.dylib", "engine"));
  ASSERT_TRUE(Run({"--sourcePath=" + source.path()}));
  EXPECT_EQ(context_->installMode, 0u);  // no packages beside the bundle
}

// An empty Desktop Common folder is enough to count as an existing installation. The mode reported
// then joins both facts, "ESD-Update".
TEST_F(PreInitializeTest, SuiteFoldersMakeAnUpdateRun) {
  WriteConfig(Config("KVLC"));
  LayOutEsd(dir_.path());
  MakeFolders(DesktopCommon());
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(context_->isUpdate);
  EXPECT_TRUE(factory_->ingestWrapper->isUpdate);
  EXPECT_EQ(factory_->qtrWrapper->installMode, "ESD-Update");
  // No engine is installed, so the installed version stays unknown.
  EXPECT_EQ(factory_->qtrWrapper->versionOnMachine, "");
}

// The Utilities folder alone is enough as well, and with no ESD layout the reported mode is plain
// "Update".
TEST_F(PreInitializeTest, UpdateOutsideEsd) {
  WriteConfig(Config("ABC"));
  MakeFolders(Utilities());
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(context_->isUpdate);
  EXPECT_EQ(factory_->qtrWrapper->installMode, "Update");
}

// Depends on SetUp having cleared the suite folders under the test root.
TEST_F(PreInitializeTest, FreshMachineIsNoUpdate) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run({}));
  EXPECT_FALSE(context_->isUpdate);
  EXPECT_FALSE(factory_->ingestWrapper->isUpdate);
}

TEST_F(PreInitializeTest, RootMakesTheInstallMarkerAndTouchesItLater) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run({}));
  struct stat first;
  ASSERT_EQ(lstat(CapsFile().c_str(), &first), 0);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(first.st_size, 0);
  // Ends the first run's context, so that the second Run starts from a new one while the marker
  // stays on disk.
  ApplicationContext::destroyInstance();

  // Sets access and modification time to 1000 seconds after the epoch. Comparing with the first
  // run's time instead could fail, because both runs may fall within the same second.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, CapsFile().c_str(), old, 0), 0);
  ASSERT_TRUE(Run({}));
  struct stat second;
  ASSERT_EQ(lstat(CapsFile().c_str(), &second), 0);
  EXPECT_GT(second.st_mtime, 1000);
}

// The configuration is the one used for the marker test above; only the rights differ, and no
// marker appears.
TEST_F(PreInitializeTest, UserProcessLeavesTheInstallMarkerAlone) {
  WriteConfig(Config("ABC"));
  ASSERT_TRUE(Run({}, false));
  EXPECT_FALSE(velmora_test::Exists(CapsFile()));
}

TEST_F(PreInitializeTest, MarkerIsNotWrittenThroughALinkedFolder) {
  WriteConfig(Config("ABC"));
  TempDir elsewhere("pre-initialize-elsewhere");
  MakeFolders(Root("/Library/Application Support/Zorvo"));
  // The parent is a real folder and only caps is a link, so writing through it would put caps.db
  // into the other folder, which the test then expects to be empty.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), Root("/Library/Application Support/Zorvo/caps").c_str()),
            0);
  ASSERT_TRUE(Run({}));  // a marker that cannot be made never fails the run
  EXPECT_TRUE(velmora_test::FolderEntries(elsewhere.path()).empty());
  EXPECT_TRUE(capture_.Logged(40, "Failed to create caps.db at path: " + CapsFile()));
}

// The first namespace is a decoy: its sapCode XYZ must never reach the configuration. The given
// properties go into the yrt.bootstrapper namespace, the one that counts.
void WriteVantConfig(const std::string& folder, const std::string& properties) {
  MakeFolders(folder);
  ASSERT_TRUE(WriteFile(folder + "/VantConfig.xml",
                        "<VantConfig><config><namespace name='other'><property name='sapCode'>"
                        "XYZ</property></namespace><namespace name='yrt.bootstrapper'>" +
                            properties + "</namespace></config></VantConfig>"));
}

// The wait time goes from 100 to 200 through VantConfig.xml, and the environment from prod over
// stage to QE through the option. The product name, which VantConfig.xml does not mention, stays
// P. The XML comments between and inside the properties must not disturb the values.
TEST_F(PreInitializeTest, VantConfigOverridesConfigXmlAndTheOptionOverridesBoth) {
  WriteConfig(Config("ABC", "<installerWaitTime>100</installerWaitTime><productName>P"
                            "</productName>"));
  WriteVantConfig(Utilities(),
                  "<property name='installerWaitTime'>200</property>"
                  "<property name='environment'>stage</property>"
                  "<!-- a note --><property name='browser'><!-- first -->chrome</property>");
  ASSERT_TRUE(Run({"--environment=qe"}));
  EXPECT_EQ(context_->configXml.getInstallerWaitTime(), "200");
  EXPECT_EQ(context_->configXml.getBrowser(), "chrome");
  EXPECT_EQ(context_->configXml.getProductName(), "P");
  EXPECT_EQ(context_->configXml.getSapCode(), "ABC");  // other namespaces do not count
  EXPECT_EQ(context_->configXml.getEnvironment(), "QE");
}

// A plain http address is dropped and the one from config.xml stays, while an https address
// replaces it. The decision is made for each property, not for the whole file.
TEST_F(PreInitializeTest, VantConfigServiceAddressesMustBeSecure) {
  WriteConfig(Config("ABC", "<packageServiceUrl>https://packages.example/a</packageServiceUrl>"
                            "<featureServiceUrl>https://features.example/a</featureServiceUrl>"));
  WriteVantConfig(Utilities(),
                  "<property name='packageServiceUrl'>http://packages.example/b</property>"
                  "<property name='featureServiceUrl'>https://features.example/b</property>");
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->configXml.getPackageServiceUrl(), "https://packages.example/a");
  EXPECT_EQ(context_->configXml.getFeatureServiceUrl(), "https://features.example/b");
}

// The file is well-formed but has no namespace to read, which gives a different log line from a
// file that cannot be parsed.
TEST_F(PreInitializeTest, VantConfigWithoutPropertiesChangesNothing) {
  WriteConfig(Config("ABC", "<installerWaitTime>100</installerWaitTime>"));
  MakeFolders(Utilities());
  ASSERT_TRUE(WriteFile(Utilities() + "/VantConfig.xml", "<VantConfig/>"));
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->configXml.getInstallerWaitTime(), "100");
  EXPECT_TRUE(capture_.Logged(40, "No yrt property node found in VantConfig xml"));
}

// The elements are never closed, so parsing fails; the run still succeeds.
TEST_F(PreInitializeTest, BrokenVantConfigIsLoggedAndIgnored) {
  WriteConfig(Config("ABC"));
  MakeFolders(Utilities());
  ASSERT_TRUE(WriteFile(Utilities() + "/VantConfig.xml", "<VantConfig><config>"));
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(capture_.Logged(40, "Could not initialize VantConfig xml"));
}

// Each case spoils one property of an otherwise accepted VantConfig.xml. The function receives the
// folder that holds the file.
struct UntrustedCase {
  const char* name;
  std::function<void(const std::string& folder)> spoil;
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }


class PreInitializeUntrustedVantConfigTest
    : public PreInitializeTest,
      public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(PreInitializeUntrustedVantConfigTest, RootIgnoresAFileOthersCouldHaveWritten) {
  // Giving files to another user needs root, and the rule under test is the one for a process
  // running as root.
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  WriteConfig(Config("ABC", "<installerWaitTime>100</installerWaitTime>"));
  WriteVantConfig(Utilities(), "<property name='installerWaitTime'>999</property>");
  // Comes after the file is written and before Run. If the value 999 were taken over, the check
  // for 100 below would fail.
  GetParam().spoil(Utilities());
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(context_->configXml.getInstallerWaitTime(), "100");
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, PreInitializeUntrustedVantConfigTest,
    ::testing::Values(
        UntrustedCase{"fileOwnedByAUser",
                      [](const std::string& folder) {
                        // The number only has to be an ID other than root's.
                        ASSERT_EQ(chown((folder + "/VantConfig.xml").c_str(), 4321, 4321), 0);
                      }},
        UntrustedCase{"fileGroupWritable",
                      [](const std::string& folder) {
                        ASSERT_EQ(chmod((folder + "/VantConfig.xml").c_str(), 0664), 0);
                      }},
        UntrustedCase{"folderWorldWritable",
                      [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); }},
        UntrustedCase{"parentOwnedByAUser",
                      [](const std::string& folder) {
                        // Cuts the path at its last slash, which leaves the Utilities folder
                        // above. The file and its own folder stay as they were, so the check must
                        // reach further up.
                        std::string parent = folder.substr(0, folder.rfind('/'));
                        ASSERT_EQ(chown(parent.c_str(), 4321, 4321), 0);
                      }},
        UntrustedCase{"fileIsALink",
                      [](const std::string& folder) {
                        const std::string file = folder + "/VantConfig.xml";
                        // Renaming keeps the content, owner and mode of the real file. The
                        // relative link resolves within the same folder, so the link itself is the
                        // only thing that can make the file be ignored.
                        ASSERT_EQ(rename(file.c_str(), (folder + "/real.xml").c_str()), 0);
                        ASSERT_EQ(symlink("real.xml", file.c_str()), 0);
                      }}),
    [](const ::testing::TestParamInfo<UntrustedCase>& info) { return info.param.name; });

}  // namespace
