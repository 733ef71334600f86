// The facade's results for data and calls that cannot run, and workflows without downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ManifestParser.h"
#include "PDM.h"
#include "PdmTestSupport.h"

namespace {

using pdm_test::PdmTest;

class FacadeTest : public PdmTest {};

TEST_F(FacadeTest, InitRefusesMissingInputsWithTheirMessage) {
  // Kinds 0 and 1 need the initiator URL, kinds 2 and 3 take the data instead, and the rows with
  // an empty operation URL fail for kinds 1 and 2 alike. In the first row URL and data are both
  // empty and the URL is the one reported. A null message marks the row that succeeds.
  struct Case {
    int32_t kind;
    const char* initiatorUrl;
    const char* initiatorData;
    const char* operationUrl;
    int32_t result;
    const char* message;
  } cases[] = {
      {0, "", "", "/tmp/x", -10, "Failed to Init PDM instance as the initiator URL is empty"},
      {1, "", "<manifest/>", "/tmp/x", -10,
       "Failed to Init PDM instance as the initiator URL is empty"},
      {2, "", "<manifest/>", "/tmp/x", 0, nullptr},
      {3, "", "", "/tmp/x", -10, "Failed to Init PDM instance as the initiator data is empty"},
      {2, "", "<manifest/>", "", -10, "Failed to Init PDM instance as the operation URL is empty"},
      {1, "https://127.0.0.1/f", "", "", -10,
       "Failed to Init PDM instance as the operation URL is empty"},
  };
  for (const Case& c : cases) {
    pdm::PdmInitData data;
    data.kind = c.kind;
    data.initiatorUrl = c.initiatorUrl;
    data.initiatorData = c.initiatorData;
    data.operationUrl = c.operationUrl;
    // A new manager per row keeps an Init that succeeded from affecting the rows after it.
    pdm::PDM manager;
    EXPECT_EQ(manager.Init(data), c.result) << c.kind << " " << (c.message ? c.message : "");
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(50, c.message)) << c.message;
    }
  }
}

TEST_F(FacadeTest, StartBeforeInitAndWhileRunning) {
  pdm::PDM manager;
  EXPECT_EQ(manager.Start(), -40);
  pdm::PdmInitData data;
  data.kind = pdm::kPdmPackageByText;
  // Init checks that the data is present, not that it can be parsed, so this text gets as far as a
  // started run.
  data.initiatorData = "not a manifest";
  data.operationUrl = dir_;
  ASSERT_EQ(manager.Init(data), 0);
  ASSERT_EQ(manager.Start(), 0);
  EXPECT_EQ(manager.Start(), 30);
  EXPECT_TRUE(Logged(30, "PDM is either running already or closed"));
  // And a new Init while it runs is refused too.
  EXPECT_EQ(manager.Init(data), -10);
}

TEST_F(FacadeTest, KindWithoutStatesCompletesAtOnce) {
  pdm::PdmInitData data;
  // Init accepts this kind although it has no states to go through; the run then ends as completed
  // with code 0.
  data.kind = 7;
  data.initiatorUrl = "https://127.0.0.1/none";
  data.operationUrl = dir_;
  const Outcome outcome = Run(data, 5000);
  EXPECT_EQ(outcome.start, 0);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted);
  EXPECT_EQ(outcome.status.code, 0);
}

TEST_F(FacadeTest, DestroyingANeverStartedManagerReturns) {
  {
    // The inner block destroys the manager before the log is searched, because the line is written
    // on destruction. An error code follows the text, so the search is for a part of the line.
    pdm::PDM manager;
    pdm::PdmInitData data;
    data.initiatorUrl = "https://127.0.0.1/f";
    data.operationUrl = dir_;
    ASSERT_EQ(manager.Init(data), 0);
  }
  EXPECT_TRUE(LogContains("Failed to wait for the thread. Error Code : "));
}

TEST_F(FacadeTest, StartFailsWhenTheOperationFolderCannotBeUsed) {
  pdm::PdmInitData data;
  data.kind = pdm::kPdmPackageByText;
  data.initiatorData = "<manifest/>";
  // Init takes the path as it is; the missing folder comes to light at Start, which returns -1 and
  // leaves the manager idle.
  data.operationUrl = dir_ + "/missing";
  pdm::PDM manager;
  ASSERT_EQ(manager.Init(data), 0);
  EXPECT_EQ(manager.Start(), -1);
  EXPECT_TRUE(Logged(10, "operation location does not exist."));
  pdm::PdmProgress progress;
  manager.GetProgress(progress);
  EXPECT_EQ(progress.state, pdm::kPdmIdle);
}

TEST_F(FacadeTest, UnreadableManifestTextIsAFatalManifestError) {
  // The first text is well-formed XML with a version but no assets, the second fails on its size
  // alone. Both end with the same code, so the log line tells them apart.
  const struct {
    std::string text;
    const char* line;
  } cases[] = {
      {"<manifest><version>1</version></manifest>",
       "Could not find the asset info in manifest file"},
      // One byte over the cap: refused before it is read, as an unreadable text is.
      {std::string(pdm::kMaxManifestBytes + 1, ' '),
       "Could not init xml parser with download manifest XML at (larger than allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The init data holds a plain pointer to the recorder, which therefore has to live until the
    // run is over.
    pdm_test::Recorder recorder;
    pdm::PdmInitData data;
    data.kind = pdm::kPdmPackageByText;
    data.initiatorData = c.text;
    data.operationUrl = dir_;
    data.intercept = &recorder;
    const Outcome outcome = Run(data, 10000);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
    EXPECT_EQ(outcome.status.code, -3);
    EXPECT_EQ(outcome.status.message, "P:-3");
    EXPECT_TRUE(Logged(50, c.line));
    // One status and no percentages: the manifest fails before there is progress to report, and
    // the failure is announced once.
    ASSERT_EQ(recorder.statuses().size(), 1u);
    EXPECT_TRUE(recorder.percents().empty());
  }
}

}  // namespace
