// The application context: what it makes and in which order, how it goes, its log route, its
// initialisation choices and the run's temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "IngestWrapper.h"
#include "LogCallback.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "StringUtils.h"
#include "TestHelpers.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;

// Shared fixture for the tests below. The journal, the log capture and the recording factory are
// used from the base; a test that needs several contexts destroys the current one before it calls
// Make() again.
class ContextTest : public velmora_test::RecordingContextTest {
 protected:
  ApplicationContext* Make(bool isAdmin = true) { return MakeContext(isAdmin); }
};

// The journal is read twice. The first reading, straight after construction, fixes which managers
// exist at once and in what order; the second, after destroyInstance(), fixes the order of
// deletion. A manager added to the context has to be added to one or both lists, at its exact
// place.
TEST_F(ContextTest, MakesItsManagersInStartUpOrderAndDeletesThemInShutDownOrder) {
  ApplicationContext* context = Make();
  EXPECT_EQ(journal_->with("new "),
            (std::vector<std::string>{"UserProfile", "MessageGateway", "WorkflowManager",
                                      "SurveyManager", "CompatibilityCheck", "ProductsData",
                                      "FeaturesData", "AsyncProductInstallManager",
                                      "SkelmWrapperHelper", "VLDManager", "UIBridge"}));
  // These two are still null at this point: the mediator comes with initialize(), the client
  // config with the first getMessagingClientConfig().
  EXPECT_EQ(context->viewMediator, nullptr);
  EXPECT_EQ(context->messagingClientConfig, nullptr);

  // Everything made later or on first use, so that every manager is there to be deleted.
  ASSERT_TRUE(context->configXml.initWithXmlString(
      "<config><isInAppInstaller>true</isInAppInstaller></config>"));
  // The configuration has to be loaded first, because initialize() makes OnboardingCarouselManager
  // only when it finds isInAppInstaller set. The same call makes ViewMediatorUI and
  // ProductInstallManager, which are missing from the start-up list above but present in the
  // deletion list below.
  ASSERT_TRUE(context->initialize(0, nullptr));
  context->getMessagingClientConfig();
  context->getOtherInstallerHandler();
  context->getHrvWorkflowHandler();
  QTRWrapper::getInstance();
  IngestWrapper::getInstance();

  ApplicationContext::destroyInstance();
  std::vector<std::string> deleted = journal_->with("delete ");
  // The two analytics wrappers drain side by side: either may be deleted first.
  ASSERT_GE(deleted.size(), 3u);
  // Brings both permitted orders to one form. For example OtherInstallerHandler, IngestWrapper,
  // QTRWrapper becomes OtherInstallerHandler, QTRWrapper, IngestWrapper, which the fixed list
  // expects. The size check above keeps the indices 1 and 2 in range.
  if (deleted[1] == "IngestWrapper") std::swap(deleted[1], deleted[2]);
  EXPECT_EQ(deleted,
            (std::vector<std::string>{
                "OtherInstallerHandler", "QTRWrapper", "IngestWrapper", "HrvWorkflowHandler",
                "ProductsData", "VLDManager", "AsyncProductInstallManager",
                "MessagingClientConfig", "ViewMediatorUI", "UIBridge",
                "OnboardingCarouselManager", "ProductInstallManager", "SurveyManager",
                "CompatibilityCheck", "FeaturesData", "SkelmWrapperHelper", "WorkflowManager",
                "MessageGateway", "UserProfile"}));
  // The pollers must see the flag before anything they use goes.
  EXPECT_TRUE(journal_->with("alive at delete ").empty());
  // The instance pointer must be cleared as well, so that a late caller gets null and not a
  // deleted context.
  EXPECT_EQ(ApplicationContext::instanceIfAny(), nullptr);
}

// Notes its shut-down in the journal, so the order across managers shows.
template <typename Manager>
class ShutDownNoted : public Manager {
 public:
  ShutDownNoted(std::shared_ptr<Journal> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {}
  // The entry is written before the base class does its work, so the journal shows the order in
  // which the shut-downs begin, and anything the base writes comes after it.
  void shutDown() override {
    journal_->add("shutDown " + name_);
    Manager::shutDown();
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

// Wraps the five managers whose shut-down order is under test. Every other manager still comes
// from RecordingContextFactory, and all of them write to the same journal, which is what makes
// shut-downs and deletions comparable in one sequence.
class ShutDownNotingFactory : public RecordingContextFactory {
 public:
  // The journal is copied to the base and copied again into this class; moving it into the base
  // would leave nothing for the second use.
  explicit ShutDownNotingFactory(std::shared_ptr<Journal> journal)
      : RecordingContextFactory(journal), journal_(journal) {}
  std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext&) override {
    return std::make_unique<ShutDownNoted<RecordingMessageGateway>>(journal_, "MessageGateway");
  }
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override {
    return std::make_unique<ShutDownNoted<RecordingSkelmWrapperHelper>>(journal_, "Skelm");
  }
  std::unique_ptr<VLDManager> createVLDManager() override {
    return std::make_unique<ShutDownNoted<RecordingVLDManager>>(journal_, "VLDManager");
  }
  std::unique_ptr<ProductInstallManager> createProductInstallManager() override {
    return std::make_unique<ShutDownNoted<RecordingProductInstallManager>>(journal_,
                                                                           "ProductInstall");
  }
  std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() override {
    return std::make_unique<ShutDownNoted<RecordingHrvWorkflowHandler>>(journal_, "HrvWorkflow");
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Messages stop first, then the threads that wait on them, before anything they report to goes.
TEST_F(ContextTest, ThreadsThatReportIntoManagersEndBeforeAnyManagerGoes) {
  // The context is configured by hand here because Make() has no parameter for another factory.
  // The setup owns its factory through a unique_ptr, so it has to be moved into configure().
  ApplicationContext::Setup setup;
  setup.factory = std::make_unique<ShutDownNotingFactory>(journal_);
  setup.isAdmin = true;
  ApplicationContext::configure(std::move(setup));
  // Must run before the shut-down, since ProductInstallManager is made here and not by the
  // constructor.
  ASSERT_TRUE(ApplicationContext::getInstance()->initialize(0, nullptr));
  // Made only on request: without this call there would be no HrvWorkflow shut-down to find in the
  // journal.
  ApplicationContext::getInstance()->getHrvWorkflowHandler();
  ASSERT_NE(IngestWrapper::getInstance(), nullptr);  // the log collection reports through it
  ApplicationContext::destroyInstance();
  std::vector<std::string> order;
  // Keeps shut-downs and deletions in their original sequence and drops the other entries, such as
  // those for construction. The lengths 9 and 7 are those of the two prefixes with their trailing
  // space.
  for (const std::string& entry : journal_->entries())
    if (entry.compare(0, 9, "shutDown ") == 0 || entry.compare(0, 7, "delete ") == 0)
      order.push_back(entry);
  // Five shut-downs and at least one deletion are needed, or order[5] below would read past the
  // end.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"shutDown MessageGateway", "shutDown Skelm",
                                      "shutDown VLDManager", "shutDown ProductInstall",
                                      "shutDown HrvWorkflow"}));
  // With the first five entries fixed as shut-downs, a deletion in sixth place proves that no
  // manager was deleted before all five had been told to stop.
  EXPECT_EQ(order[5].compare(0, 7, "delete "), 0) << order[5];
}

// Each getter is called twice and must return the same pointer, and the journal must show one
// construction for each name. IngestWrapper is not asked for in this test, so its count of zero
// shows that nothing else makes it.
TEST_F(ContextTest, LazyManagersAreMadeOnceAndOnlyWhenAskedFor) {
  ApplicationContext* context = Make();
  MessagingClientConfig* config = context->getMessagingClientConfig();
  EXPECT_EQ(context->getMessagingClientConfig(), config);
  EXPECT_EQ(context->getOtherInstallerHandler(), context->getOtherInstallerHandler());
  EXPECT_EQ(context->getHrvWorkflowHandler(), context->getHrvWorkflowHandler());
  EXPECT_EQ(QTRWrapper::getInstance(), QTRWrapper::getInstance());
  const auto made = journal_->with("new ");
  for (const char* name : {"MessagingClientConfig", "OtherInstallerHandler",
                           "HrvWorkflowHandler", "QTRWrapper"})
    EXPECT_EQ(std::count(made.begin(), made.end(), name), 1) << name;
  EXPECT_EQ(std::count(made.begin(), made.end(), "IngestWrapper"), 0);
}

// The callback is static and can be called with no context alive. It returns 0 in all three
// phases, so the caller cannot tell a dropped message from a written one; only the capture shows
// the difference.
TEST_F(ContextTest, LogCallbackWritesOnlyWhileTheLoggerLives) {
  EXPECT_EQ(ApplicationContext::logCallback(30, "YRTB", "T", "", "", "%s", "before"), 0);
  Make();
  // The format and its arguments are expanded before capture: "%s %d" with "during" and 7 arrives
  // as the message "during 7", which the loop below searches for.
  EXPECT_EQ(ApplicationContext::logCallback(40, "YRTB", "WorkflowManager", "ignored", "ctx", "%s %d",
                                            "during", 7),
            0);
  ApplicationContext::destroyInstance();
  EXPECT_EQ(ApplicationContext::logCallback(30, "YRTB", "T", "", "", "%s", "after"), 0);

  const auto messages = capture_.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "before"), 0);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "after"), 0);
  // Without this flag the test would pass when the message is missing, because the checks inside
  // the loop would not run.
  bool found = false;
  for (const auto& line : capture_.Lines()) {
    if (line.message != "during 7") continue;
    found = true;
    EXPECT_EQ(line.level, 40u);
    EXPECT_EQ(line.module, "YRTB");
    EXPECT_EQ(line.tag, "WorkflowManager");
    EXPECT_EQ(line.text1, "ctx");  // the caller's second text; its first is not passed on
    // The module name is written twice, once as the module and once as the second text.
    EXPECT_EQ(line.text2, "YRTB");
  }
  EXPECT_TRUE(found);
  // The banners open and close the run.
  ASSERT_GE(messages.size(), 2u);
  // First and last place matter here: nothing may be logged ahead of the start banner or behind
  // the end banner.
  EXPECT_EQ(messages.front(),
            "*********************** Workflow start. Version: 2.8.0.27 **************************");
  EXPECT_EQ(messages.back(),
            "*********************** Workflow end. Version: 2.8.0.27 **************************");
}

// Each round runs a whole context from start to end, so the capture holds one start banner per
// round, in round order. The role is read from that line's context2: true gives "Admin", false
// gives "Setup".
TEST_F(ContextTest, LoggerNamesTheProcessAdminOrSetup) {
  for (bool admin : {true, false}) {
    Make(admin);
    ApplicationContext::destroyInstance();
  }
  std::vector<std::string> roles;
  for (const auto& line : capture_.Lines())
    if (line.message.find("Workflow start.") != std::string::npos) roles.push_back(line.context2);
  EXPECT_EQ(roles, (std::vector<std::string>{"Admin", "Setup"}));
}

// One way of starting the program. The fields child, silent, updater and admin are put into the
// context; those after them are the expected outcome.
struct InitializeCase {
  const char* name;
  bool child;
  bool silent;
  bool updater;
  bool admin;
  bool selectsEnvironment;
  const char* mediator;
  bool blesses;
  bool initialisesGateway;
};
// googletest finds this by argument-dependent lookup and prints the case name on a failure;
// without it the raw bytes of the struct would be shown.
void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.name; }


class ContextInitializeTest : public ContextTest,
                              public ::testing::WithParamInterface<InitializeCase> {};

TEST_P(ContextInitializeTest, ChoosesMediatorEnvironmentAndHelper) {
  const InitializeCase& c = GetParam();
  ApplicationContext* context = Make(c.admin);
  // These fields are set between Make() and initialize(), because initialize() makes its choices
  // from them. Only the admin flag has to be known earlier, when the context is configured.
  context->isChild = c.child;
  context->isSilent = c.silent;
  context->isUpdaterMode = c.updater;
  context->locale = "fr_FR";
  context->configXml.setEnvironment("stage");
  ASSERT_TRUE(context->initialize(0, nullptr));

  // A child does not select an environment itself; the other four runs do so exactly once.
  EXPECT_EQ(factory_->userProfile->recorder.count("setEnvironment"), c.selectsEnvironment ? 1u : 0u);
  if (c.selectsEnvironment) {
    // The name is configured as "stage" and must reach the user profile in upper case. Index 0
    // also requires this to be the first call recorded on the profile.
    EXPECT_EQ(factory_->userProfile->recorder.calls()[0].args,
              std::vector<std::string>{"STAGE"});
  }
  const auto made = journal_->with("new ");
  EXPECT_EQ(std::count(made.begin(), made.end(), c.mediator), 1);
  // Both mediator kinds are reached through the same factory pointer, so the count can be read in
  // silent runs too, where it must be zero.
  EXPECT_EQ(factory_->viewMediator->recorder.count("loadTranslations"),
            std::string(c.mediator) == "ViewMediatorUI" ? 1u : 0u);
  // In the table the helper is blessed only for a silent admin run that is not an updater:
  // silentUser lacks admin, updaterRoot is an updater and child is not silent.
  EXPECT_EQ(factory_->messageGateway->recorder.count("blessHelperTool"), c.blesses ? 1u : 0u);
  EXPECT_EQ(factory_->messageGateway->recorder.count("InitMessageGateway"),
            c.initialisesGateway ? 1u : 0u);
  EXPECT_EQ(std::count(made.begin(), made.end(), "ProductInstallManager"), 1);
  // The configuration of these cases does not set isInAppInstaller, so even the interactive run
  // gets no carousel.
  EXPECT_EQ(std::count(made.begin(), made.end(), "OnboardingCarouselManager"), 0);
}

// The case name becomes part of the test name, where googletest accepts no spaces or punctuation,
// hence the camel case.
INSTANTIATE_TEST_SUITE_P(
    Runs, ContextInitializeTest,
    ::testing::Values(
        InitializeCase{"interactive", false, false, false, false, true, "ViewMediatorUI", false, false},
        InitializeCase{"silentRoot", false, true, false, true, true, "ViewMediatorSilent", true, false},
        InitializeCase{"updaterRoot", false, true, true, true, true, "ViewMediatorSilent", false, false},
        InitializeCase{"silentUser", false, true, false, false, true, "ViewMediatorSilent", false, false},
        InitializeCase{"child", true, false, false, true, false, "ViewMediatorSilent", false, true}),
    [](const ::testing::TestParamInfo<InitializeCase>& info) { return info.param.name; });

// Only a child initialises its gateway inside initialize(), so isChild is needed for the failing
// result to be met at all. The failure must be returned, logged at level 50, and must stop the
// success message.
TEST_F(ContextTest, ChildFailsWhenItsGatewayCannotBeSetUp) {
  ApplicationContext* context = Make();
  context->isChild = true;
  factory_->messageGateway->initResult = false;
  EXPECT_FALSE(context->initialize(0, nullptr));
  EXPECT_TRUE(capture_.Logged(50, "Failed to initialize message gateway."));
  EXPECT_FALSE(capture_.Logged(30, "Application initialized successfully."));
}

// Covers the silent half: the configuration asks for onboarding, yet isSilent wins. The
// interactive half is covered by the first test, whose deletion list contains the carousel
// manager.
TEST_F(ContextTest, OnboardingOnlyForTheInAppInstallerOutsideSilentRuns) {
  ApplicationContext* context = Make();
  ASSERT_TRUE(context->configXml.initWithXmlString(
      "<config><isInAppInstaller>true</isInAppInstaller></config>"));
  context->isSilent = true;
  ASSERT_TRUE(context->initialize(0, nullptr));
  const auto made = journal_->with("new ");
  EXPECT_EQ(std::count(made.begin(), made.end(), "OnboardingCarouselManager"), 0);
}

TEST_F(ContextTest, StartWorkflowStartsTheWorkerOnce) {
  ApplicationContext* context = Make();
  // The machine-wide locks are for the tests that run one at a time.
  context->workflowManager->setHandler(WorkflowState::ACQUIRE_LOCKS, [] {});
  EXPECT_TRUE(context->startWorkflow());
  EXPECT_TRUE(capture_.Logged(30, "Workflow started"));
  // A second start is not an error: it returns true as well and leaves only a warning behind.
  EXPECT_TRUE(context->startWorkflow());
  // The thread's identifier differs from run to run, so the line is matched by its level, its
  // beginning and the text after the bracket, not as a whole.
  bool warned = false;
  for (const auto& line : capture_.Lines())
    warned = warned || (line.level == 40 &&
                        line.message.find("StartWorkflow: thread (") == 0 &&
                        line.message.find(") is already running") != std::string::npos);
  EXPECT_TRUE(warned);
}

// Uses lstat, so a link reports its own mode and not that of its target. A missing path gives 0,
// which S_ISDIR then rejects.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(ContextTest, TemporaryFolderIsMadeOnRequestAndRemovedAtTheEnd) {
  ApplicationContext* context = Make();
  const std::string folder = context->getTempLocation();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.rfind("/tmp/", 0), 0u);
  // Five characters for "/tmp/" and 36 for a GUID written as 32 hex digits with four hyphens.
  EXPECT_EQ(folder.size(), 5u + 36u);
  EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
  // The mask removes the file type and keeps the permission bits together with set-user, set-group
  // and sticky, so none of those three may be set either.
  EXPECT_EQ(ModeOf(folder) & 07777, 0755u);
  // The name is chosen once: later calls return the same folder for the whole run.
  EXPECT_EQ(context->getTempLocation(), folder);

  const std::string privateFolder = context->getPrivateTempLocation();
  ASSERT_FALSE(privateFolder.empty());
  EXPECT_EQ(privateFolder, folder + "/verified");
  // The outer folder can be read by others, while this one is open to its owner alone.
  EXPECT_EQ(ModeOf(privateFolder) & 07777, 0700u);
  // Puts content two levels down, so the removal at the end has to be recursive; a plain rmdir
  // fails on a folder that is not empty.
  ASSERT_TRUE(velmora_test::WriteFile(privateFolder + "/file", "x"));

  ApplicationContext::destroyInstance();
  EXPECT_FALSE(velmora_test::Exists(folder));
}

// initialize() alone must not touch the disk for this: both the path and the flag keep their
// initial state until getTempLocation() is called.
TEST_F(ContextTest, NoTemporaryFolderWhenNoneWasAskedFor) {
  ApplicationContext* context = Make();
  context->initialize(0, nullptr);
  EXPECT_TRUE(context->tempLocation.empty());
  EXPECT_FALSE(context->tempLocationCreated);
}

// What may already stand at a name: the case lays it out at the path.
struct PlantedCase {
  const char* name;
  // Gets the path to occupy and a second location outside it, which only the link case uses. An
  // ASSERT that fails inside leaves the lambda, not the test that called it.
  std::function<void(const std::string& path, const std::string& elsewhere)> plant;
};

const PlantedCase kPlanted[] = {
    {"own folder",
     [](const std::string& path, const std::string&) {
       velmora_test::MakeFolders(path);
       // The marker gives the folder content, so emptying or replacing it shows up in the later
       // comparison.
       ASSERT_TRUE(velmora_test::WriteFile(path + "/marker", "keep"));
     }},
    {"another user's folder",
     [](const std::string& path, const std::string&) {
       velmora_test::MakeFolders(path);
       ASSERT_TRUE(velmora_test::WriteFile(path + "/marker", "keep"));
       // Giving a folder to another user needs root, so this case fails in an ordinary user's run.
       ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
       // Open to everyone, so that being able to write there cannot pass for owning it.
       ASSERT_EQ(0, chmod(path.c_str(), 0777));
     }},
    {"link to a folder",
     [](const std::string& path, const std::string& elsewhere) {
       velmora_test::MakeFolders(elsewhere);
       // The target is a real, empty folder: code that follows the link would find a usable place,
       // and whatever it made would appear in elsewhere.
       ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
     }},
    {"file",
     [](const std::string& path, const std::string&) {
       ASSERT_TRUE(velmora_test::WriteFile(path, "keep"));
     }},
};

// Identifies what stands at a path. Another inode means it was replaced; a changed mode or owner
// means it was altered in place. The zero defaults stand for a path with nothing there.
struct Entry {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Entry& other) const {
    return inode == other.inode && mode == other.mode && owner == other.owner;
  }
};

// Looks at the link itself, so a link replaced by a folder counts as a change even if the target
// is untouched.
Entry EntryAt(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return Entry();
  return Entry{info.st_ino, info.st_mode, info.st_uid};
}

TEST_F(ContextTest, TemporaryFolderIsNeverTakenOver) {
  std::string guid;
  // The name is drawn beforehand so that the test can occupy the path before the context tries it.
  ASSERT_TRUE(StringUtils::CreateGUIDString(guid));
  const std::string path = "/tmp/" + guid;
  const std::string elsewhere = velmora_test::TempRoot() + "/temp-elsewhere";
  // Has to be set before Make(). The lambda holds its own copy of the name and returns it every
  // time, so each round's context aims for the occupied path.
  temporaryFolderName_ = [guid] { return guid; };
  for (const PlantedCase& c : kPlanted) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so what the previous case planted must go first.
    velmora_test::RemoveTree(path);
    velmora_test::RemoveTree(elsewhere);
    c.plant(path, elsewhere);
    // Taken after planting and before the context exists, as the reference for the comparison once
    // the context is gone.
    const Entry before = EntryAt(path);
    const std::vector<std::string> inside = velmora_test::FolderEntries(path);

    ApplicationContext* context = Make();
    EXPECT_EQ(context->getTempLocation(), "");
    // The private folder lies inside the temporary one, so it cannot be had either when the outer
    // one was refused.
    EXPECT_EQ(context->getPrivateTempLocation(), "");
    EXPECT_TRUE(capture_.Logged(50, "Failed to created directory in temp."));
    ApplicationContext::destroyInstance();
    // Neither used nor removed at the end.
    EXPECT_TRUE(EntryAt(path) == before);
    EXPECT_EQ(velmora_test::FolderEntries(path), inside);
    // In the link case this path leads through the link, so it also covers a folder made in the
    // target.
    EXPECT_FALSE(velmora_test::Exists(path + "/verified"));
    EXPECT_TRUE(velmora_test::FolderEntries(elsewhere).empty());
  }
  velmora_test::RemoveTree(path);
  velmora_test::RemoveTree(elsewhere);
}

// Here the context makes its outer folder normally, and only the inner name is occupied before the
// first request for it. Each refusal must leave the planted entry as it was and return an empty
// path.
TEST_F(ContextTest, PrivateFolderIsNeverTakenOver) {
  const std::string elsewhere = velmora_test::TempRoot() + "/private-elsewhere";
  for (const PlantedCase& c : kPlanted) {
    SCOPED_TRACE(c.name);
    velmora_test::RemoveTree(elsewhere);
    ApplicationContext* context = Make();
    const std::string folder = context->getTempLocation();
    ASSERT_FALSE(folder.empty());
    c.plant(folder + "/verified", elsewhere);
    const Entry before = EntryAt(folder + "/verified");
    EXPECT_EQ(context->getPrivateTempLocation(), "");
    EXPECT_TRUE(capture_.Logged(50, "Failed to create the private folder in temp."));
    EXPECT_TRUE(EntryAt(folder + "/verified") == before);
    EXPECT_TRUE(velmora_test::FolderEntries(elsewhere).empty());
    ApplicationContext::destroyInstance();
    // Unlike in the test above, the outer folder was made by this context, so it is removed at the
    // end along with whatever was planted inside.
    EXPECT_FALSE(velmora_test::Exists(folder));
  }
  velmora_test::RemoveTree(elsewhere);
}

// The two names are separate values: on x86_64 the context says "mac" while getPlatformName gives
// "osx10"; on arm64 both are "macarm64".
struct ArchitectureCase {
  const char* architecture;
  const char* contextPlatform;
  const char* platformName;
  bool x64;
  bool arm64;
};
void PrintTo(const ArchitectureCase& c, std::ostream* os) { *os << c.architecture; }


class ContextArchitectureTest : public ContextTest,
                                public ::testing::WithParamInterface<ArchitectureCase> {};

TEST_P(ContextArchitectureTest, PlatformNamesFollowTheArchitecture) {
  const ArchitectureCase& c = GetParam();
  // In place before Make() and alive until the test ends, so the context and the calls below see
  // the same architecture.
  velmora_test::ScopedSettings settings(
      [&](platform::Settings& s) { s.architecture = c.architecture; });
  ApplicationContext* context = Make();
  EXPECT_EQ(context->platform, c.contextPlatform);
  std::string name;
  getPlatformName(name);
  EXPECT_EQ(name, c.platformName);
  EXPECT_EQ(ApplicationContext::isX64(), c.x64);
  EXPECT_EQ(ApplicationContext::isArm64(), c.arm64);
}

INSTANTIATE_TEST_SUITE_P(Machines, ContextArchitectureTest,
                         ::testing::Values(ArchitectureCase{"x86_64", "mac", "osx10", true, false},
                                           ArchitectureCase{"arm64", "macarm64", "macarm64",
                                                            false, true}),
                         [](const ::testing::TestParamInfo<ArchitectureCase>& info) {
                           // Uses "mac" and "macarm64" as test names, since the underscore in
                           // "x86_64" is a character googletest asks names to avoid.
                           return std::string(info.param.contextPlatform);
                         });

TEST(ClientKindName, NamesTheReportingComponent) {
  // The three known kinds, then the values just outside them on both sides and a negative one,
  // which must all give "invalid".
  const std::pair<int32_t, const char*> cases[] = {
      {1, "brenk"}, {2, "vlim"}, {3, "yrt"}, {0, "invalid"}, {4, "invalid"}, {-1, "invalid"}};
  for (const auto& c : cases) EXPECT_EQ(getClientKindName(c.first), c.second) << c.first;
}

}  // namespace
