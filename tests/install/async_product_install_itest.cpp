// Products installed beside the desktop app: the product list, the Setup runs (the built Setup
// stand-in, run as root from a signed, root-only copy), what is refused before anything runs, the
// support test, and the deployment events against a context of recording fakes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DeploymentEvent.h"
#include "DesktopAsyncProductInstallManager.h"
#include "RecordingContextTest.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace {

namespace WS = WorkflowState;
using Message = DesktopAsyncProductInstallManager::AsyncProgressMessage;
using Strings = std::vector<std::string>;

const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

// Runs the Setup found at one place.
class PlacedSetupManager : public DesktopAsyncProductInstallManager {
 public:
  PlacedSetupManager(std::string tool, int64_t timeoutMs = kDefaultSetupTimeoutMs)
      : DesktopAsyncProductInstallManager(timeoutMs), tool_(std::move(tool)) {}

 protected:
  std::string setupToolPath() override { return tool_; }

 private:
  std::string tool_;
};

std::string Driver(int exitCode, const std::string& marker, int sleepMs = 0) {
  return "<Driver><ExitCode>" + std::to_string(exitCode) + "</ExitCode><Marker>" + marker +
         "</Marker><SleepMs>" + std::to_string(sleepMs) + "</SleepMs></Driver>";
}

std::string ProductsXml(const Strings& entries) {
  std::string xml = "<Products>";
  for (const std::string& entry : entries)
    xml += "<Product><DriverXmlPath>" + entry + "</DriverXmlPath></Product>";
  return xml + "</Products>";
}

class AsyncProductInstallTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    settings_ = std::make_unique<velmora_test::ScopedSettings>([](platform::Settings& s) {
      s.publisherCertificate = Pki().Get("root").certPath;
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    MakeContext();
    auto page = std::make_unique<RecordingViewMediator>();
    page_ = page.get();
    context_->viewMediator = std::move(page);
    auto products = std::make_unique<RecordingProductInstallManager>();
    products_ = products.get();
    context_->productInstallManager = std::move(products);
    dir_ = std::make_unique<velmora_test::TempDir>("async/" + velmora_test::CurrentTestName());
    productsFolder_ = dir_->path() + "/esd/products";
    velmora_test::MakeFolders(productsFolder_);
    RemoveMarkers();
  }
  void TearDown() override {
    RemoveMarkers();
    RecordingContextTest::TearDown();
    dir_.reset();
    settings_.reset();
  }

  // A signed copy of the Setup stand-in at <folder>/KQBox/Setup.
  std::string InstallSetup(const std::string& folder) {
    const std::string tool = folder + "/KQBox/Setup";
    velmora_test::MakeFolders(folder + "/KQBox");
    EXPECT_TRUE(velmora_test::CopyFile(SETUP_TOOL_PATH, tool, 0755));
    std::string output;
    EXPECT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), tool,
                                           &output))
        << output;
    return tool;
  }

  void WriteProduct(const std::string& relative, const std::string& content) {
    const std::string path = productsFolder_ + "/" + relative;
    velmora_test::MakeFolders(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(velmora_test::WriteFile(path, content));
  }

  // The "run" records of the Setup beside the tool: the arguments of each run.
  std::vector<Json::Value> Runs(const std::string& tool) const {
    std::vector<Json::Value> runs;
    for (const Json::Value& line :
         velmora_test::ReadRecords(tool.substr(0, tool.rfind('/')) + "/setup.jsonl"))
      if (line["event"] == "run") runs.push_back(line);
    return runs;
  }
  static Strings Arguments(const Json::Value& run) {
    Strings out;
    for (const Json::Value& argument : run["arguments"]) out.push_back(argument.asString());
    return out;
  }
  std::vector<int> Page() const {
    std::vector<int> values;
    for (const auto& call : page_->recorder.calls())
      if (call.name == "updateAsyncProgress") values.push_back(std::stoi(call.args.at(0)));
    return values;
  }
  static std::string MarkerFolder() {
    return velmora_test::TempRoot() + "/Library/Application Support/Zorvo/KQBox/installed";
  }
  static void RemoveMarkers() { velmora_test::RemoveTree(MarkerFolder()); }
  bool NeedsRoot() const { return geteuid() != 0; }
  // Whether the line was logged after the first `from` lines.
  bool LoggedSince(size_t from, uint64_t level, const std::string& message) const {
    const auto lines = capture_.Lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].level == level && lines[i].message == message) return true;
    return false;
  }

  std::unique_ptr<velmora_test::ScopedSettings> settings_;
  std::unique_ptr<velmora_test::TempDir> dir_;
  std::string productsFolder_;
  RecordingViewMediator* page_ = nullptr;
  RecordingProductInstallManager* products_ = nullptr;
};

TEST_F(AsyncProductInstallTest, EachEntryRunsSetupInTurnAndTheMissingOneFails) {
  if (NeedsRoot()) GTEST_SKIP() << "the Setup tool runs as root from root's folders";
  const std::string tool = InstallSetup(dir_->path() + "/common");
  WriteProduct("One/Driver.xml", Driver(0, "One"));
  WriteProduct("Three/Driver.xml", Driver(0, "Three"));
  ASSERT_TRUE(velmora_test::WriteFile(
      productsFolder_ + "/products.xml",
      ProductsXml({"One/Driver.xml", "Two/Driver.xml", "Three/Driver.xml"})));
  PlacedSetupManager manager(tool);
  manager.productsFolder = productsFolder_;
  ASSERT_EQ(manager.readProductsXML(), 3);

  EXPECT_FALSE(manager.installAsyncProducts());
  EXPECT_EQ(Page(), (std::vector<int>{32, 33, 65, 66, 99, 100}));
  const std::vector<Json::Value> runs = Runs(tool);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Arguments(runs[0]),
            (Strings{"--install=1", "--driverXML=" + productsFolder_ + "/One/Driver.xml"}));
  EXPECT_EQ(Arguments(runs[1]),
            (Strings{"--install=1", "--driverXML=" + productsFolder_ + "/Three/Driver.xml"}));
  for (const Json::Value& run : runs) EXPECT_EQ(run["euid"].asInt64(), 0);
  EXPECT_TRUE(velmora_test::Exists(MarkerFolder() + "/One"));
  EXPECT_TRUE(velmora_test::Exists(MarkerFolder() + "/Three"));
  EXPECT_TRUE(capture_.Logged(
      40, "Found async product entry " + productsFolder_ + "/Two/Driver.xml but path doesn't exist"));
  for (const char* product : {"One", "Three"})
    EXPECT_TRUE(capture_.Logged(30, "Successfully installed async product from " +
                                        productsFolder_ + "/" + product + "/Driver.xml"));
}

TEST_F(AsyncProductInstallTest, SetupOutcomesDecideTheEntry) {
  if (NeedsRoot()) GTEST_SKIP() << "the Setup tool runs as root from root's folders";
  enum Tool { kTrusted, kMissing, kUserWritable };
  const int64_t kHour = DesktopAsyncProductInstallManager::kDefaultSetupTimeoutMs;
  const struct {
    const char* what;
    Tool tool;
    std::string driver;
    int64_t timeoutMs;
    bool result;
    size_t runs;
    int returnCode, errorCode;  // of the failure line
  } cases[] = {
      {"installed", kTrusted, Driver(0, "Product"), kHour, true, 1, 0, 0},
      {"exit status not 0", kTrusted, Driver(7, "Product"), kHour, false, 1, 7, 0},
      // Long enough for a loaded machine to start the tool, which records its run first.
      {"runs past its time-out", kTrusted, Driver(0, "Product", 60000), 3000, false, 1, 137, 6},
      {"no Setup tool", kMissing, Driver(0, "Product"), kHour, false, 0, -1, 2},
      {"Setup in a folder another user can write", kUserWritable, Driver(0, "Product"), kHour,
       false, 0, -1, 3},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveMarkers();
    const size_t logged = capture_.Lines().size();
    const std::string folder = dir_->path() + "/common" + std::to_string(++serial);
    std::string tool = InstallSetup(folder);
    if (c.tool == kMissing) {
      ASSERT_EQ(unlink(tool.c_str()), 0);
    }
    if (c.tool == kUserWritable) {
      ASSERT_EQ(chmod((folder + "/KQBox").c_str(), 0757), 0);
    }
    WriteProduct("Product/Driver.xml", c.driver);
    ASSERT_TRUE(velmora_test::WriteFile(productsFolder_ + "/products.xml",
                                        ProductsXml({"Product/Driver.xml"})));
    PlacedSetupManager manager(tool, c.timeoutMs);
    manager.productsFolder = productsFolder_;
    ASSERT_EQ(manager.readProductsXML(), 1);
    EXPECT_EQ(manager.installAsyncProducts(), c.result);
    const std::vector<Json::Value> runs = Runs(tool);
    EXPECT_EQ(runs.size(), c.runs);
    const std::string driver = productsFolder_ + "/Product/Driver.xml";
    EXPECT_EQ(velmora_test::Exists(MarkerFolder() + "/Product"), c.result);
    if (c.result) continue;
    EXPECT_TRUE(LoggedSince(
        logged, 50,
        "Error occured while trying to install async product from " + driver +
            " with return code : " + std::to_string(c.returnCode) +
            " and error code : " + std::to_string(c.errorCode)));
    if (c.tool == kUserWritable) {
      EXPECT_TRUE(LoggedSince(logged, 40,
                              "Setup tool at '" + tool + "' is not trusted: " + folder +
                                  "/KQBox is not owned by root or writable by others"));
    }
    if (c.errorCode == 6) {
      // Ended by its pid: nothing of it is left running.
      const pid_t pid = static_cast<pid_t>(runs.at(0)["pid"].asInt64());
      EXPECT_NE(kill(pid, 0), 0);
    }
  }
}

TEST_F(AsyncProductInstallTest, DriverPathsOutsideTheProductsFolderAreRefused) {
  if (NeedsRoot()) GTEST_SKIP() << "the Setup tool runs as root from root's folders";
  const std::string tool = InstallSetup(dir_->path() + "/common");
  const std::string outside = dir_->path() + "/outside";
  velmora_test::MakeFolders(outside);
  ASSERT_TRUE(velmora_test::WriteFile(outside + "/Driver.xml", Driver(0, "Outside")));
  ASSERT_EQ(symlink(outside.c_str(), (productsFolder_ + "/Linked").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/Driver.xml").c_str(), (productsFolder_ + "/Link.xml").c_str()),
            0);
  velmora_test::MakeFolders(productsFolder_ + "/AFolder");
  WriteProduct("Good/Driver.xml", Driver(0, "Good"));
  const struct {
    std::string entry;
    std::string reason;
  } cases[] = {
      {"../outside/Driver.xml", "it is not a plain path inside the products folder"},
      {"Good/../../outside/Driver.xml", "it is not a plain path inside the products folder"},
      {outside + "/Driver.xml", "it is not a plain path inside the products folder"},
      {"Linked/Driver.xml", "it is not a plain path inside the products folder"},
      {"Link.xml", "it is a link"},
      {"AFolder", "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    RemoveMarkers();
    const size_t logged = capture_.Lines().size();
    unlink((dir_->path() + "/common/KQBox/setup.jsonl").c_str());
    // The refused entry comes first: the good one after it still runs.
    ASSERT_TRUE(velmora_test::WriteFile(productsFolder_ + "/products.xml",
                                        ProductsXml({c.entry, "Good/Driver.xml"})));
    PlacedSetupManager manager(tool);
    manager.productsFolder = productsFolder_;
    ASSERT_EQ(manager.readProductsXML(), 2);
    EXPECT_FALSE(manager.installAsyncProducts());
    EXPECT_TRUE(
        LoggedSince(logged, 40, "Refusing async product entry " + c.entry + ": " + c.reason));
    const std::vector<Json::Value> runs = Runs(tool);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Arguments(runs[0])[1], "--driverXML=" + productsFolder_ + "/Good/Driver.xml");
    EXPECT_FALSE(velmora_test::Exists(MarkerFolder() + "/Outside"));
    EXPECT_TRUE(velmora_test::Exists(MarkerFolder() + "/Good"));
  }
}

TEST_F(AsyncProductInstallTest, ProductListIsReadAfreshEachTime) {
  const struct {
    const char* what;
    const char* content;  // null: no products.xml
    bool folder;
    int count;
    int level;
    const char* line;
  } cases[] = {
      {"no products folder", nullptr, false, 0, 30, "Couldn't find any product.xml at "},
      {"no list", nullptr, true, 0, 30, "Couldn't find any product.xml at %s/products.xml"},
      {"not XML", "<Products>", true, 0, 40, "Invalid product.xml at %s/products.xml"},
      {"no entries", "<Products><Product/></Products>", true, 0, 40,
       "Invalid product.xml at %s/products.xml"},
      {"two entries", "<Products><Product><DriverXmlPath>a.xml</DriverXmlPath></Product>"
                      "<Product><DriverXmlPath>b/c.xml</DriverXmlPath></Product></Products>",
       true, 2, 30, "Successfully parsed products.xml at %s/products.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((productsFolder_ + "/products.xml").c_str());
    if (c.content != nullptr) {
      ASSERT_TRUE(velmora_test::WriteFile(productsFolder_ + "/products.xml", c.content));
    }
    DesktopAsyncProductInstallManager manager;
    manager.productsFolder = c.folder ? productsFolder_ : "";
    // A retried step reads again: the list is replaced, never doubled.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(manager.readProductsXML(), c.count);
      EXPECT_EQ(manager.driverXmlPaths().size(), static_cast<size_t>(c.count));
    }
    std::string line = c.line;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, productsFolder_);
    EXPECT_TRUE(capture_.Logged(c.level, line)) << line;
  }
  DesktopAsyncProductInstallManager manager;
  manager.productsFolder = productsFolder_;
  manager.readProductsXML();
  EXPECT_EQ(manager.driverXmlPaths(), (Strings{"a.xml", "b/c.xml"}));
  // A read that finds nothing leaves nothing of the earlier list to install.
  ASSERT_TRUE(velmora_test::WriteFile(productsFolder_ + "/products.xml", "<Products/>"));
  EXPECT_EQ(manager.readProductsXML(), 0);
  EXPECT_TRUE(manager.driverXmlPaths().empty());
}

TEST_F(AsyncProductInstallTest, SupportDependsOnTheDesktopAppVersionOutsideEsdRuns) {
  const struct {
    uint32_t mode;
    const char* version;
    bool supported;
  } cases[] = {
      {0, "5.1", true},   {0, "5.1.0.12", true}, {0, "6.0", true},  {0, "7.0", true},
      {0, "10.0", true},  {0, "5.0", false},     {0, "5", false},   {0, "4.9", false},
      {0, "", false},     {1, "7.0", false},     {1, "", false},    {5, "6.0", true},
      {5, "5.0", false},
  };
  DesktopAsyncProductInstallManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.version);
    context_->installMode = c.mode;
    context_->zvlVersion = c.version;
    EXPECT_EQ(manager.isAsyncInstallSupported(), c.supported);
  }
}

using deployment_test::Event;

TEST_F(AsyncProductInstallTest, DeploymentEventsMoveThePageAndTheWorkflow) {
  const int32_t waiting = WS::INSTALLING_ASYNC_PRODUCT;
  const struct {
    const char* what;
    int32_t state;
    std::string payload;
    bool alertPending;
    int32_t stateAfter;
    std::vector<int> page;
    size_t timerResets;
    int level;         // 0: no line expected
    std::string line;  // logged at that level
  } cases[] = {
      {"start", waiting, Event("ASYNC", "Start"), false, waiting, {}, 1, 0, ""},
      {"progress 40", waiting, Event("ASYNC", "Progress", "40"), false, waiting, {46}, 1, 30,
       "Async Progress 40"},
      {"progress 0", waiting, Event("ASYNC", "Progress", "0"), false, waiting, {10}, 1, 30,
       "Async Progress 0"},
      {"progress 99", waiting, Event("ASYNC", "Progress", "99"), false, waiting, {99}, 1, 0, ""},
      {"leading digits", waiting, Event("ASYNC", "Progress", "40abc"), false, waiting, {46}, 1,
       30, "Async Progress 40"},
      {"progress 100", waiting, Event("ASYNC", "Progress", "100"), false, WS::INSTALL_PRODUCT,
       {}, 1, 30, "Async Progress 100"},
      {"progress 101", waiting, Event("ASYNC", "Progress", "101"), false, WS::INSTALL_PRODUCT,
       {}, 1, 0, ""},
      {"progress beyond the int range", waiting, Event("ASYNC", "Progress", "2147483648"), false,
       waiting, {}, 1, 40, "Async Progress without a usable value"},
      {"progress missing", waiting, Event("ASYNC", "Progress"), false, waiting, {}, 1, 40,
       "Async Progress without a usable value"},
      {"progress under an alert", waiting, Event("ASYNC", "Progress", "40"), true, waiting, {}, 1,
       30, "Async Progress 40"},
      {"end", waiting, Event("ASYNC", "End"), false, WS::INSTALL_PRODUCT, {}, 1, 0, ""},
      {"error", waiting, Event("ASYNC", "Error"), false, WS::INSTALL_PRODUCT, {}, 1, 0, ""},
      {"lower-case type", waiting, Event("ASYNC", "progress", "40"), false, waiting, {}, 0, 0, ""},
      {"another product", waiting, Event("OTHER", "End"), false, waiting, {}, 0, 0, ""},
      {"product code by case", waiting, Event("async", "End"), false, waiting, {}, 0, 0, ""},
      {"after the async phase", WS::INSTALL_PRODUCT, Event("ASYNC", "Progress", "40"), false,
       WS::INSTALL_PRODUCT, {}, 0, 40,
       "Got progress message after Async product installation is done."},
      {"empty", waiting, "", false, waiting, {}, 0, 50, "Async Msg string is Empty "},
      {"not XML", waiting, "<message>", false, waiting, {}, 0, 50,
       "Not able to parse Async Progress Msg : <message> "},
  };
  DesktopAsyncProductInstallManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = capture_.Lines().size();
    page_->recorder.clear();
    factory_->vldManager->recorder.clear();
    products_->alertPending = c.alertPending;
    workflow_->setCurrentState(c.state);
    manager.processDeploymentEvent(c.payload);
    EXPECT_EQ(workflow_->currentState(), c.stateAfter);
    EXPECT_EQ(Page(), c.page);
    EXPECT_EQ(factory_->vldManager->recorder.count("resetZDSTimer"), c.timerResets);
    if (c.level != 0) {
      EXPECT_TRUE(LoggedSince(logged, c.level, c.line)) << c.line;
    }
  }
}

TEST_F(AsyncProductInstallTest, EventNumbersReadAsAtoiWithoutOverflow) {
  const struct {
    const char* text;
    bool has;
    int32_t progress;
  } cases[] = {
      {"40", true, 40},
      {" 7", true, 7},
      {"40abc", true, 40},
      {"abc", true, 0},
      {"-1", true, -1},
      {"+12", true, 12},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  DesktopAsyncProductInstallManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message message;
    ASSERT_TRUE(manager.parseAsyncMessage(Event("ASYNC", "Progress", c.text), message));
    EXPECT_EQ(message.eventType, Message::kProgress);
    EXPECT_EQ(message.hasProgress, c.has);
    EXPECT_EQ(message.progress, c.progress);
  }
}

}  // namespace
