// The version of the desktop app already on the machine, asked from the installed install engine
// only after a copy of it, made in the run's private folder, carries the publisher's signature.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "FolderKinds.h"
#include "PreInitialization.h"
#include "TestHelpers.h"
#include "TestPki.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

const char kEngineName[] = "ZorvoBRENK.dylib";
const char kRecordName[] = "BrenkInstalledPackages.xml";
const char kPublisher[] = "Zorvo Systems Incorporated";

// ---- certificates, made when the tests run ----

// The pinned root with the publisher's signing certificate and another vendor's under it, and a
// foreign root with a signing certificate that bears the publisher's name.
const velmora_test::TestPki& TestPki() {
  using Kind = velmora_test::TestPki::Kind;
  static const velmora_test::TestPki* pki = [] {
    auto* made = new velmora_test::TestPki(velmora_test::TempRoot() + "/engine-pki");
    made->Add("root", "Velmora Engine Test Root", Kind::Root, "");
    made->Add("publisher", kPublisher, Kind::CodeSigning, "root");
    made->Add("other", "Other Vendor Ltd", Kind::CodeSigning, "root");
    made->Add("foreignRoot", "Foreign Root", Kind::Root, "");
    made->Add("foreign", kPublisher, Kind::CodeSigning, "foreignRoot");
    return made;
  }();
  return *pki;
}

// ---- fixture ----

struct Answer {
  bool found = false;
  std::string version;
};

std::string Record(const std::vector<std::pair<std::string, std::string>>& packages) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_installation_info>";
  for (const auto& package : packages)
    xml += "<installed_package_element><name>" + package.first + "</name><version>" +
           package.second + "</version><platform>osx10</platform></installed_package_element>";
  return xml + "</package_installation_info>\n";
}

class InstalledEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationContext::destroyInstance();
    TestPki();
    settings_.Change([](platform::Settings& s) {
      s.publisherCertificate = TestPki().Get("root").certPath;
      s.publisherIdentity = kPublisher;
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, desktopCommon_));
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities_));
    ASSERT_EQ(0u, desktopCommon_.rfind(velmora_test::TempRoot() + "/", 0)) << desktopCommon_;
    ASSERT_EQ(0u, utilities_.rfind(velmora_test::TempRoot() + "/", 0)) << utilities_;
    engine_ = desktopCommon_ + "/Core/" + kEngineName;
    Clean();
  }

  void TearDown() override {
    ApplicationContext::destroyInstance();
    Clean();
  }

  void Clean() {
    RemoveTree(desktopCommon_);
    RemoveTree(utilities_);
  }

  // The built engine at its installed place, signed by the identity (empty: not signed).
  void InstallEngine(const std::string& signer) {
    MakeFolders(desktopCommon_ + "/Core");
    ASSERT_TRUE(velmora_test::CopyFile(ENGINE_LIBRARY_PATH, engine_, 0755));
    if (signer.empty()) return;
    std::string output;
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, TestPki().Get(signer), engine_,
                                           &output))
        << output;
    ASSERT_TRUE(Exists(engine_ + ".p7s"));
  }

  void WriteRecord(const std::string& xml) {
    MakeFolders(utilities_);
    ASSERT_TRUE(WriteFile(utilities_ + "/" + kRecordName, xml));
  }

  // Asks in a context of its own, which is destroyed afterwards; its temporary folder must be
  // gone with it.
  Answer Ask() {
    ApplicationContext::Setup setup;
    setup.bundlePath = velmora_test::TempRoot() + "/Install.app";
    setup.isAdmin = false;
    ApplicationContext::configure(std::move(setup));
    ApplicationContext* context = ApplicationContext::getInstance();
    Answer answer;
    answer.found = getInstalledApplicationVersion(answer.version);
    tempFolder_ = context->tempLocation;
    if (!tempFolder_.empty()) {
      // The copy was checked where only this process's user can write.
      struct stat info;
      EXPECT_EQ(0, lstat((tempFolder_ + "/verified").c_str(), &info));
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(0700u, info.st_mode & 07777);
      EXPECT_EQ(geteuid(), info.st_uid);
    }
    ApplicationContext::destroyInstance();
    if (!tempFolder_.empty()) {
      EXPECT_FALSE(Exists(tempFolder_)) << tempFolder_;
    }
    return answer;
  }

  velmora_test::ScopedSettings settings_;
  std::string desktopCommon_, utilities_, engine_;
  std::string tempFolder_;
};

TEST_F(InstalledEngineTest, SignedEngineGivesTheRecordedSuiteVersion) {
  InstallEngine("publisher");
  WriteRecord(Record({{"ZVLCore", "1.0"}, {"ZVLC", "24.1.0.77"}, {"ZVLX", "9.9"}}));
  const Answer answer = Ask();
  EXPECT_TRUE(answer.found);
  EXPECT_EQ("24.1.0.77", answer.version);
  EXPECT_FALSE(tempFolder_.empty());
  // The installed engine and its signature are left as they were.
  EXPECT_EQ(ReadFile(ENGINE_LIBRARY_PATH), ReadFile(engine_));
  EXPECT_TRUE(Exists(engine_ + ".p7s"));
}

TEST_F(InstalledEngineTest, EachQuestionOfARunChecksAFreshCopy) {
  InstallEngine("publisher");
  WriteRecord(Record({{"ZVLC", "24.1.0.77"}}));
  ApplicationContext::Setup setup;
  setup.isAdmin = false;
  ApplicationContext::configure(std::move(setup));
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string first, second, third;
  EXPECT_TRUE(getInstalledApplicationVersion(first));
  EXPECT_EQ("24.1.0.77", first);
  WriteRecord(Record({{"ZVLC", "24.2.0.1"}}));
  EXPECT_TRUE(getInstalledApplicationVersion(second));
  EXPECT_EQ("24.2.0.1", second);
  // The copy verified before does not vouch for an engine changed since.
  ASSERT_TRUE(WriteFile(engine_, ReadFile(engine_) + "changed", 0755));
  EXPECT_FALSE(getInstalledApplicationVersion(third));
  EXPECT_TRUE(third.empty());
  const std::string tempFolder = context->tempLocation;
  ASSERT_FALSE(tempFolder.empty());
  ApplicationContext::destroyInstance();
  EXPECT_FALSE(Exists(tempFolder)) << tempFolder;
}

TEST_F(InstalledEngineTest, EngineWithoutThePublishersSignatureIsNotAsked) {
  const struct {
    const char* name;
    const char* signer;
    bool alterAfterSigning;
  } cases[] = {
      {"signature missing", "", false},
      {"signed under a foreign root", "foreign", false},
      {"signed by another vendor under the pinned root", "other", false},
      {"altered after signing", "publisher", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    InstallEngine(c.signer);
    if (c.alterAfterSigning) {
      ASSERT_TRUE(WriteFile(engine_, ReadFile(engine_) + std::string(16, '\0'), 0755));
    }
    // A record the engine would answer from, were it loaded.
    WriteRecord(Record({{"ZVLC", "24.1.0.77"}}));
    const Answer answer = Ask();
    EXPECT_FALSE(answer.found);
    EXPECT_TRUE(answer.version.empty());
  }
}

TEST_F(InstalledEngineTest, NoInstalledEngineGivesNoVersion) {
  WriteRecord(Record({{"ZVLC", "24.1.0.77"}}));
  const Answer answer = Ask();
  EXPECT_FALSE(answer.found);
  EXPECT_TRUE(answer.version.empty());

  // The folder without the engine, or the signature alone, is no better.
  MakeFolders(desktopCommon_ + "/Core");
  EXPECT_FALSE(Ask().found);
  InstallEngine("publisher");
  ASSERT_EQ(0, unlink(engine_.c_str()));
  EXPECT_FALSE(Ask().found);
}

TEST_F(InstalledEngineTest, RecordWithoutTheSuitePackageGivesNoVersion) {
  const struct {
    const char* name;
    bool utilitiesFolder;
    std::string record;  // empty: no record file
  } cases[] = {
      {"no Utilities folder", false, ""},
      {"no record", true, ""},
      {"empty record", true, Record({})},
      {"other packages only", true, Record({{"ZVLCore", "1.0"}, {"zvlc", "2.0"}, {"ZVL", "3.0"}})},
      {"not XML", true, "ZVLC 24.1.0.77\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    InstallEngine("publisher");
    if (c.utilitiesFolder) MakeFolders(utilities_);
    if (!c.record.empty()) WriteRecord(c.record);
    const Answer answer = Ask();
    EXPECT_FALSE(answer.found);
    EXPECT_TRUE(answer.version.empty());
    EXPECT_FALSE(tempFolder_.empty());
  }
}

}  // namespace
