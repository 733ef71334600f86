// The product information XML handed to the desktop app: its elements, and how the file is
// written at a path someone else may have prepared.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "foundation/XMLParser.h"

namespace {

namespace WS = WorkflowState;
using Elements = std::vector<std::pair<std::string, std::string>>;

// Checks which elements ConfigXml::createProductXml writes, in which order and with which values,
// and how it treats what already lies at the path. SetUp prepares a state that gives nearly all
// elements; a test then changes the configuration, the workflow state or a fake, Write makes the
// file and Read turns it back into ordered pairs of name and text. Names, Has and Value search
// those pairs. RefProducts reads the file again, so it needs a Write before it. Tests that expect
// a refusal call createProductXml directly, because Write counts a failure as an error.
class ProductInfoXmlTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(true);
    folder_ = std::make_unique<velmora_test::TempDir>("ProductInfoXml_" +
                                                      velmora_test::CurrentTestName());
    path_ = folder_->path() + "/productInfo.xml";
    // This state makes the writer add the reference products; the test that switches to LAUNCH_ZDS
    // gets a file without them.
    workflow_->setCurrentState(WS::LAUNCH_VLD);
    // Lower case on purpose: the file is expected to hold "PHSP".
    config().setValue("sapCode", "phsp");
    config().setValue("locale", "en_US");
    config().setValue("actionList", "install,launch");
    // Already percent-encoded, and expected in the file unchanged, neither decoded nor encoded a
    // second time.
    config().setValue("context_params", "a%3Db");
    // A fixed GUID makes the expected element exact; without one the writer makes its own.
    config().setContextGuid("guid-1", "true");
  }

  // Returns a reference to the context's own configuration, so a value set through it counts from
  // the next write on.
  ConfigXml& config() { return context_->configXml; }

  // The root's children in document order: names and own text, whitespace normalised.
  Elements Read(const std::string& path) {
    Elements elements;
    XMLParser parser;
    if (!parser.initWithXMLPath(path)) {
      ADD_FAILURE() << "unreadable " << path;
      return elements;
    }
    std::string root;
    EXPECT_TRUE(parser.stringValueForXQuery("name(/*)", root));
    EXPECT_EQ("product_info", root);
    std::string count;
    EXPECT_TRUE(parser.stringValueForXQuery("count(/product_info/*)", count));
    for (int i = 1; i <= std::stoi(count); ++i) {
      const std::string item = "/product_info/*[" + std::to_string(i) + "]";
      std::string name, value;
      EXPECT_TRUE(parser.stringValueForXQuery("name(" + item + ")", name));
      // The result is not checked, because an element without text is allowed and leaves the value
      // empty. Only the element's own text is read, so refProductList gives "" even when its
      // children hold codes.
      parser.stringValueForXQuery("normalize-space(" + item + "/text())", value);
      elements.emplace_back(name, value);
    }
    return elements;
  }

  Elements Write(bool addActionList, bool addSapCode) {
    // A failed write is recorded but does not stop the test: Read still runs and may find the file
    // of an earlier write.
    EXPECT_TRUE(config().createProductXml(path_, addActionList, addSapCode));
    return Read(path_);
  }

  static std::vector<std::string> Names(const Elements& elements) {
    std::vector<std::string> names;
    for (const auto& element : elements) names.push_back(element.first);
    return names;
  }

  static bool Has(const Elements& elements, const std::string& name) {
    for (const auto& element : elements)
      if (element.first == name) return true;
    return false;
  }

  // Takes the first element of that name. A missing one is reported as a failure, so it cannot be
  // mistaken for an element that is present but empty.
  static std::string Value(const Elements& elements, const std::string& name) {
    for (const auto& element : elements)
      if (element.first == name) return element.second;
    ADD_FAILURE() << "no " << name;
    return std::string();
  }

  std::vector<std::string> RefProducts() {
    XMLParser parser;
    std::vector<std::string> values;
    EXPECT_TRUE(parser.initWithXMLPath(path_));
    // The query must succeed for an empty list too, since one test calls this when no reference
    // products are set.
    EXPECT_TRUE(parser.stringValueListForXQuery("/product_info/refProductList/refProduct", values));
    return values;
  }

  // Made in SetUp rather than with the fixture, because its name contains that of the running
  // test.
  std::unique_ptr<velmora_test::TempDir> folder_;
  std::string path_;
};

TEST_F(ProductInfoXmlTest, ProductCodeGivesEveryElementInOrder) {
  context_->featuresData->referenceProducts = {"ILST", "IDSN"};
  config().setValue("userGuid", "user-7");
  config().setValue("contextComName", "ABC");
  config().setValue("contextSvcName", "svc");
  config().setValue("contextOrigin", "web");

  // Compared as a whole, so a missing, extra or misplaced element fails the test. The code is put
  // into upper case, and the names of company and origin get ":VLI" appended, as in "ABC:VLI",
  // while the service name stays as it is.
  const Elements expected = {{"SAPCode", "PHSP"},
                             {"refProductList", ""},
                             {"actionList", "install,launch"},
                             {"locale", "en_US"},
                             {"context_guid", "guid-1"},
                             {"context_params", "a%3Db"},
                             {"context_user_guid", "user-7"},
                             {"context_com_name", "ABC:VLI"},
                             {"context_svc_name", "svc"},
                             {"context_origin", "web:VLI"},
                             {"context_vld_installation_mode", "fresh"},
                             {"showCME", "true"}};
  EXPECT_EQ(expected, Write(true, true));
  EXPECT_EQ((std::vector<std::string>{"ILST", "IDSN"}), RefProducts());
  EXPECT_TRUE(capture_.Logged(30, "Inside createProductXml. addActionList(1) addSapCode(1)"));
  EXPECT_TRUE(capture_.Logged(30, "Inside createProductXml. Adding params for VLD UI"));
  bool dataLogged = false;
  // The whole XML follows a fixed prefix in a single message. Looking for the last element in it
  // shows that the text was logged to its end.
  for (const auto& message : capture_.Messages())
    if (message.rfind("Inside createProductXml. ProductXml data : ", 0) == 0 &&
        message.find("<showCME>true</showCME>") != std::string::npos)
      dataLogged = true;
  EXPECT_TRUE(dataLogged);
}

// For the suite's code the file carries the secondary code instead. Translation mode is on, yet
// the dialog skip is not written.
TEST_F(ProductInfoXmlTest, SuiteCodeWritesTheSecondaryCode) {
  config().setValue("sapCode", "KVLC");
  config().setValue("secondarySapCode", "AEFT");
  factory_->productsData->translationModeEnabled = true;
  const Elements elements = Write(false, true);
  EXPECT_EQ("SAPCode", elements.at(0).first);
  EXPECT_EQ("AEFT", elements.at(0).second);
  EXPECT_FALSE(Has(elements, "skipTranslatedAppDialog"));

  // With no secondary code the element is left out; the suite's own code does not take its place.
  config().setValue("secondarySapCode", "");
  EXPECT_FALSE(Has(Write(false, true), "SAPCode"));
}

// The first element is now the product list, so nothing stands in for the missing code.
TEST_F(ProductInfoXmlTest, SapCodeOnlyWhenAsked) {
  const Elements elements = Write(false, false);
  EXPECT_FALSE(Has(elements, "SAPCode"));
  EXPECT_EQ("refProductList", elements.at(0).first);
}

// The skip element must come directly after the code, which is why positions 0 and 1 are checked.
TEST_F(ProductInfoXmlTest, TranslationModeAddsTheDialogSkip) {
  factory_->productsData->translationModeEnabled = true;
  const std::vector<std::string> names = Names(Write(false, true));
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ("SAPCode", names[0]);
  EXPECT_EQ("skipTranslatedAppDialog", names[1]);
  EXPECT_EQ("true", Value(Read(path_), "skipTranslatedAppDialog"));
}

// The code is left out only when three things hold together: the LAUNCH_VLD state from SetUp, the
// arguments already added, and an in-app installer. The dialog skip goes with it, although
// translation mode is on.
TEST_F(ProductInfoXmlTest, NoSapCodeForAnInAppLaunchAfterTheArguments) {
  factory_->productsData->translationModeEnabled = true;
  factory_->vldManager->productInfoArgumentAdded = true;
  config().setValue("isInAppInstaller", "true");
  Elements elements = Write(false, true);
  EXPECT_FALSE(Has(elements, "SAPCode"));
  EXPECT_FALSE(Has(elements, "skipTranslatedAppDialog"));

  // Any one of the three missing brings the code back.
  workflow_->setCurrentState(WS::POST_PRODUCT_INSTALL);
  EXPECT_EQ("PHSP", Value(Write(false, true), "SAPCode"));
  // Puts back each condition before the next is changed, so that exactly one is missing in each
  // write.
  workflow_->setCurrentState(WS::LAUNCH_VLD);
  config().setValue("isInAppInstaller", "false");
  EXPECT_EQ("PHSP", Value(Write(false, true), "SAPCode"));
  config().setValue("isInAppInstaller", "true");
  factory_->vldManager->productInfoArgumentAdded = false;
  elements = Write(false, true);
  EXPECT_EQ("PHSP", Value(elements, "SAPCode"));
  EXPECT_EQ("true", Value(elements, "skipTranslatedAppDialog"));
}

TEST_F(ProductInfoXmlTest, ReferenceProductsPresentEmptyOrAbsent) {
  context_->featuresData->referenceProducts = {"ILST"};
  Write(false, false);
  EXPECT_EQ((std::vector<std::string>{"ILST"}), RefProducts());

  // An empty list still gives the element, without children; it disappears only when the state
  // changes below.
  context_->featuresData->referenceProducts.clear();
  const Elements empty = Write(false, false);
  ASSERT_TRUE(Has(empty, "refProductList"));
  EXPECT_EQ("", Value(empty, "refProductList"));
  EXPECT_TRUE(RefProducts().empty());

  context_->featuresData->referenceProducts = {"ILST"};
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  // The log keeps the messages of the two writes above, which include the line looked for.
  // Counting first limits the search to what the next write logs.
  const size_t before = capture_.Messages().size();
  EXPECT_FALSE(Has(Write(false, false), "refProductList"));
  const auto messages = capture_.Messages();
  for (size_t i = before; i < messages.size(); ++i)
    EXPECT_NE("Inside createProductXml. Adding params for VLD UI", messages[i]);
}

TEST_F(ProductInfoXmlTest, ActionListOnlyWhenAsked) {
  EXPECT_FALSE(Has(Write(false, false), "actionList"));
  EXPECT_EQ("install,launch", Value(Write(true, false), "actionList"));
}

// Two things decide: with no user GUID set the element is missing, and once the arguments are
// added it is left out even though the GUID is still set.
TEST_F(ProductInfoXmlTest, UserGuidOnlyBeforeTheArgumentsAreAdded) {
  EXPECT_FALSE(Has(Write(false, false), "context_user_guid"));
  config().setValue("userGuid", "user-7");
  EXPECT_EQ("user-7", Value(Write(false, false), "context_user_guid"));
  factory_->vldManager->productInfoArgumentAdded = true;
  EXPECT_FALSE(Has(Write(false, false), "context_user_guid"));
}

// With nothing set, company and origin are just "VLI", without a colon in front. The service name
// has no such suffix, so an empty one gives no element at all.
TEST_F(ProductInfoXmlTest, ContextNamesAndOrigin) {
  Elements elements = Write(false, false);
  EXPECT_EQ("VLI", Value(elements, "context_com_name"));
  EXPECT_FALSE(Has(elements, "context_svc_name"));
  EXPECT_EQ("VLI", Value(elements, "context_origin"));

  config().setValue("contextComName", "ABC");
  config().setValue("contextOrigin", "ABC");
  elements = Write(false, false);
  EXPECT_EQ("ABC:VLI", Value(elements, "context_com_name"));
  EXPECT_EQ("ABC:VLI", Value(elements, "context_origin"));
}

// Only isUpdate changes between the two writes, and it turns "fresh" into "update".
TEST_F(ProductInfoXmlTest, InstallationModeAndShowCme) {
  Elements elements = Write(false, false);
  EXPECT_EQ("fresh", Value(elements, "context_vld_installation_mode"));
  EXPECT_EQ("showCME", elements.back().first);
  EXPECT_EQ("true", elements.back().second);
  context_->isUpdate = true;
  EXPECT_EQ("update", Value(Write(false, false), "context_vld_installation_mode"));
}

// Uses a configuration of its own, as the fixture's already has a GUID. The GUID made while
// writing must be kept: asking for it afterwards gives the one in the file, not a new one.
TEST_F(ProductInfoXmlTest, ContextGuidIsMadeWhenMissing) {
  ConfigXml fresh;
  const std::string path = folder_->path() + "/fresh.xml";
  ASSERT_TRUE(fresh.createProductXml(path, false, false));
  const std::string guid = Value(Read(path), "context_guid");
  EXPECT_FALSE(guid.empty());
  std::string initText;
  EXPECT_EQ(guid, fresh.getOrCreateContextGuid(initText));
}

TEST_F(ProductInfoXmlTest, WrittenFileIsReadableByAllAndNoTemporaryIsLeft) {
  Write(true, true);
  struct stat info {};
  ASSERT_EQ(0, lstat(path_.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  // Compares the complete folder listing, so a temporary file left beside the result would show up
  // under any name.
  EXPECT_EQ(std::vector<std::string>{"productInfo.xml"},
            velmora_test::FolderEntries(folder_->path()));
}

// Skipped when the test account is not available. The file must belong to that user and group
// while its mode stays 0644.
TEST_F(ProductInfoXmlTest, RootGivesTheFileToTheConsoleUser) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  Write(false, true);
  struct stat info {};
  ASSERT_EQ(0, lstat(path_.c_str(), &info));
  EXPECT_EQ(user->uid, info.st_uid);
  EXPECT_EQ(user->gid, info.st_gid);
  EXPECT_EQ(0644u, info.st_mode & 07777);
}

TEST_F(ProductInfoXmlTest, ExistingFileIsReplaced) {
  // The old file has mode 0600, so finding 0644 afterwards shows that the mode is not taken over
  // from it.
  ASSERT_TRUE(velmora_test::WriteFile(path_, "old", 0600));
  Write(false, true);
  struct stat info {};
  ASSERT_EQ(0, lstat(path_.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_NE("old", velmora_test::ReadFile(path_));
}

// A snapshot of what lies at a path, taken before and after a refused write. A path that does not
// exist leaves all fields at their defaults.
struct FileFacts {
  ino_t inode = 0;
  mode_t mode = 0;
  // Tells whether a hard link was broken: a file with two names counts 2, and replacing one of the
  // names would bring the other down to 1.
  nlink_t links = 0;
  // In nanoseconds, because a rewrite within the same second would not show in whole seconds.
  int64_t modifiedNs = 0;
  std::string link;     // where a symbolic link points
  std::string content;  // of a regular file
  bool operator==(const FileFacts& other) const {
    return inode == other.inode && mode == other.mode && links == other.links &&
           modifiedNs == other.modifiedNs && link == other.link && content == other.content;
  }
};

FileFacts FactsOf(const std::string& path) {
  FileFacts facts;
  struct stat info {};
  // lstat describes a link itself rather than its target, so replacing the link by a file changes
  // the facts.
  if (lstat(path.c_str(), &info) != 0) return facts;
  facts.inode = info.st_ino;
  facts.mode = info.st_mode;
  facts.links = info.st_nlink;
  // Widened to 64 bits before the multiplication, so that the product does not depend on the width
  // of the platform's time type.
  facts.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  if (S_ISLNK(info.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink does not end its text with a null character, so the length it returns sets the
    // string.
    if (n > 0) facts.link.assign(target, static_cast<size_t>(n));
  } else {
    facts.content = velmora_test::ReadFile(path);
  }
  return facts;
}

TEST_F(ProductInfoXmlTest, LinkAtThePathIsRefusedAndNothingIsTouched) {
  // The symlink and link functions both take the target first and the new path second, so one
  // pointer type can plant either kind.
  const struct {
    const char* name;
    int (*plant)(const char* target, const char* path);
  } cases[] = {{"symbolic link", symlink}, {"hard link", link}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = folder_->path() + "/target.txt";
    ASSERT_TRUE(velmora_test::WriteFile(target, "keep", 0600));
    ASSERT_EQ(0, c.plant(target.c_str(), path_.c_str()));
    // Taken after planting, so that the link count and the folder listing already include the
    // link. For the hard link both snapshots describe the same file, with a count of 2.
    const FileFacts linkBefore = FactsOf(path_);
    const FileFacts targetBefore = FactsOf(target);
    const auto entries = velmora_test::FolderEntries(folder_->path());

    EXPECT_FALSE(config().createProductXml(path_, true, true));
    bool refused = false;
    // The message must start with this text, path included; whatever follows "unsafe path" is not
    // checked.
    for (const auto& message : capture_.Messages())
      refused |= message.rfind("Refusing to write xml at path=\"" + path_ + "\": unsafe path", 0) == 0;
    EXPECT_TRUE(refused);
    EXPECT_TRUE(FactsOf(path_) == linkBefore);
    EXPECT_TRUE(FactsOf(target) == targetBefore);
    EXPECT_EQ("keep", velmora_test::ReadFile(target));
    EXPECT_EQ(entries, velmora_test::FolderEntries(folder_->path()));
    // The next case plants its link under the same names, which would fail if these were still
    // there.
    velmora_test::RemoveTree(path_);
    velmora_test::RemoveTree(target);
  }
}

// The folder that the link leads to exists and is empty, so a write that followed the link would
// leave a file for the last check to find.
TEST_F(ProductInfoXmlTest, LinkedFolderAboveIsRefused) {
  const std::string real = folder_->path() + "/real";
  const std::string linked = folder_->path() + "/linked";
  velmora_test::MakeFolders(real);
  ASSERT_EQ(0, symlink(real.c_str(), linked.c_str()));
  EXPECT_FALSE(config().createProductXml(linked + "/productInfo.xml", true, true));
  EXPECT_TRUE(velmora_test::FolderEntries(real).empty());
}

// The writer does not make missing folders: it fails with a log line, and the folder is still
// absent afterwards.
TEST_F(ProductInfoXmlTest, MissingFolderIsAFailure) {
  const std::string path = folder_->path() + "/missing/productInfo.xml";
  EXPECT_FALSE(config().createProductXml(path, true, true));
  EXPECT_TRUE(capture_.Logged(40, "Could not write xml at path=\"" + path + "\""));
  EXPECT_FALSE(velmora_test::Exists(folder_->path() + "/missing"));
}

}  // namespace
