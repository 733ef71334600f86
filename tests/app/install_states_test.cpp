// The install states' arithmetic and the answers the engine's progress callback gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Downloads.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"
#include "engine/BrenkApi.h"

namespace {

namespace WS = WorkflowState;

// The smallest description these tests count as readable. It is written to disk as
// ApplicationInfo.xml or good.xml, and the bad.xml of a later test is the same text cut off inside
// the version element.
const char kApplicationInfo[] =
    "<application><version>6.1.0.12</version><platform>osx10</platform></application>";

// Drives one WorkflowManager through its install states and through onEngineProgress, then checks
// what came out: the current state, the alert text, the answer to the engine, and the calls kept
// by the recorders behind factory_. gtest builds a new fixture for each test, so modes, status and
// recorded calls don't pass between tests. Within a test they do, which is why the looping tests
// reset them on each pass.
class InstallStatesTest : public velmora_test::RecordingContextTest {
 protected:
  // A failed ASSERT here is fatal, so gtest skips the test body instead of running it on a context
  // that did not initialize.
  void SetUp() override {
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
  }
  // Walks the whole recording and lets later matches overwrite earlier ones, so the newest
  // weightage wins even when other view calls follow it. The result is empty if none was sent.
  std::string LastWeightage() const {
    std::string last;
    for (const auto& call : factory_->viewMediator->recorder.calls())
      if (call.name == "updateInstallWeightage") last = call.args[0];
    return last;
  }
  // Builds an engine record with everything zeroed first, so fields a test does not set, such as
  // the credential and detail pointers, are null.
  BrenkProgressRecord Event(int32_t kind, float progress = 0, int32_t error = 0,
                            bool recoverable = false) {
    BrenkProgressRecord record = {};
    record.eventKind = kind;
    record.progressPercent = progress;
    record.errorCode = error;
    record.recoverable = recoverable ? 1 : 0;
    return record;
  }
};

// productSize is text because it goes in through configXml, while zvlSize is passed straight to
// the call as a number.
struct WeightCase {
  const char* name;
  const char* productSize;
  int64_t zvlSize;
  const char* json;
};

TEST_F(InstallStatesTest, WeightagesStayWithinZeroAndAHundred) {
  // Each row's three shares add up to 100, for instance 25 + 24 + 51. The huge product size is the
  // largest signed 64-bit value, so adding any other size to it in that type would overflow.
  const WeightCase cases[] = {
      {"example", "300000000", 155000000,
       R"({"zvlWeightage":"25","asyncWeightage":"24","productWeightage":"51"})"},
      {"negativeProductSize", "-400000000", 155000000,
       R"({"zvlWeightage":"51","asyncWeightage":"48","productWeightage":"1"})"},
      {"hugeProductSize", "9223372036854775807", 155000000,
       R"({"zvlWeightage":"0","asyncWeightage":"0","productWeightage":"100"})"},
      {"negativeAppSize", "0", -5,
       R"({"zvlWeightage":"0","asyncWeightage":"100","productWeightage":"0"})"},
  };
  context_->configXml.setValue("isInAppInstaller", "true");
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    context_->configXml.setValue("productSize", c.productSize);
    workflow_->updateInstallWeightage(c.zvlSize);
    // Compares the whole JSON text, so key order and the quotes around the numbers count too.
    EXPECT_EQ(LastWeightage(), c.json);
  }
}

TEST_F(InstallStatesTest, EsdWeightageIsNeverNegative) {
  context_->installMode = 1;
  velmora_test::TempDir esd("install-states-esd");
  ASSERT_TRUE(velmora_test::WriteFile(esd.path() + "/ApplicationInfo.xml", kApplicationInfo));
  // The description has to be read before the step below; without one an ESD install ends in
  // FATAL_ERROR_STATE, as the next test shows.
  ASSERT_TRUE(workflow_->initializeApplicationXML(esd.path() + "/ApplicationInfo.xml"));
  // Three products give 70 and twelve give 0. Both fit ten points off a hundred for each product,
  // which would take twelve to -20 without a floor at zero.
  for (int32_t products : {3, 12}) {
    factory_->asyncProductInstallManager->productCount = products;
    workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
    workflow_->workflowStep();
    EXPECT_EQ(factory_->viewMediator->recorder.calls().back(),
              (seams::RecordedCall{"updateZVLInstallWeightage", {products == 3 ? "70" : "0"}}));
    EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK);
  }
}

TEST_F(InstallStatesTest, UnreadableDescriptionStopsTheInstallBeforeTheEngine) {
  velmora_test::TempDir folder("install-states-description");
  const std::string good = folder.path() + "/good.xml";
  const std::string bad = folder.path() + "/bad.xml";
  ASSERT_TRUE(velmora_test::WriteFile(good, kApplicationInfo));
  // The file exists but its elements are never closed, so it fails as XML, unlike missing.xml,
  // which is never written.
  ASSERT_TRUE(velmora_test::WriteFile(bad, "<application><version>6.1"));
  // The download road: the description downloads but cannot be read.
  workflow_->makeAssetDownloader = [bad] {
    auto made = std::make_unique<RecordingAssetDownloader>();
    made->applicationsXMLPath = bad;
    return made;
  };
  const struct {
    const char* name;
    uint32_t installMode;
    // The last read decides: in the good-then-bad row the earlier success must not let the install
    // go on.
    std::vector<std::string> descriptions;  // read at start-up, in turn
  } cases[] = {
      {"ESD, unreadable", 1, {bad}},
      {"ESD, missing", 1, {folder.path() + "/missing.xml"}},
      {"ESD, read before and then unreadable", 1, {good, bad}},
      {"OEM ESD, unreadable", 5, {bad}},
      {"ESD, none read", 1, {""}},
      {"download, unreadable", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->installMode = c.installMode;
    // The download row has no paths, so this loop does nothing there and the bad file arrives
    // through the downloader set above.
    for (const std::string& path : c.descriptions) workflow_->initializeApplicationXML(path);
    // The same workflow_ serves all rows, so the error and UI action left by the previous failure
    // are cleared before the state is set again.
    workflow_->clearErrorState();
    workflow_->setCurrentUIAction(UIAction::kNone);
    workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
    workflow_->workflowStep();
    EXPECT_EQ(workflow_->currentState(), WS::FATAL_ERROR_STATE);
    // Drops the one character in front of the code. On an empty text substr(1) throws, so a
    // missing alert fails the test as well.
    EXPECT_EQ(workflow_->alertText().substr(1), "48");
    EXPECT_FALSE(workflow_->isEngineLoaded());
  }
  // The silent road reaches the engine's state straight from the proxy check: it stops there.
  for (uint32_t installMode : {1u, 5u}) {
    SCOPED_TRACE(installMode);
    context_->installMode = installMode;
    workflow_->initializeApplicationXML(bad);
    workflow_->clearErrorState();
    workflow_->setCurrentUIAction(UIAction::kNone);
    // Starts one state later than the rows above, so the check for a readable description has to
    // hold here too.
    workflow_->setCurrentState(WS::DOWNLOAD_AND_LOAD_BRENK);
    workflow_->workflowStep();
    EXPECT_EQ(workflow_->currentState(), WS::FATAL_ERROR_STATE);
    EXPECT_EQ(workflow_->alertText().substr(1), "48");
    EXPECT_FALSE(workflow_->isEngineLoaded());
  }
  // The same ESD with its description read goes on to the engine.
  ASSERT_TRUE(workflow_->initializeApplicationXML(good));
  // The loop above left the mode at 5.
  context_->installMode = 1;
  workflow_->clearErrorState();
  workflow_->setCurrentUIAction(UIAction::kNone);
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK);
}

TEST_F(InstallStatesTest, EngineProgressMapsToFiveToAHundred) {
  // The scale fits 5 + 0.95 × percent: 50 gives 52.5, which is shown as 52.
  for (const auto& c : {std::pair<float, const char*>{0, "5"}, {50, "52"}, {100, "100"}}) {
    BrenkProgressRecord record = Event(BRENK_EVENT_PROGRESS, c.first);
    EXPECT_EQ(workflow_->onEngineProgress(&record), BRENK_ANSWER_GO_ON);
    EXPECT_EQ(factory_->viewMediator->recorder.calls().back(),
              (seams::RecordedCall{"updateZVLProgress", {c.second}}));
  }
  // The static callback answers a null record with its own code instead of reading through it.
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(nullptr), BRENK_ANSWER_NO_RECORD);
}

TEST_F(InstallStatesTest, RecoverableErrorWaitsForTheUserAndProgressNeverClearsIt) {
  BrenkProgressRecord failure = Event(BRENK_EVENT_PROGRESS, 40, 205, true);
  EXPECT_EQ(workflow_->onEngineProgress(&failure), BRENK_ANSWER_WAIT);
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kWait);
  // Everything but progress waits while the user is asked.
  BrenkProgressRecord started = Event(BRENK_EVENT_DOWNLOAD_STARTED);
  EXPECT_EQ(workflow_->onEngineProgress(&started), BRENK_ANSWER_WAIT);
  context_->isSilent = true;  // a kept error code shows in a silent run's record
  ::testing::internal::CaptureStdout();
  // Runs while stdout is captured, so what the silent run prints stays out of the test's output.
  workflow_->setWorkflowError(205, 1);
  ::testing::internal::GetCapturedStdout();
  context_->isSilent = false;
  BrenkProgressRecord progress = Event(BRENK_EVENT_PROGRESS, 60);
  // This record carries error code 0 and is let through, yet the 205 set earlier must still be
  // there afterwards.
  EXPECT_EQ(workflow_->onEngineProgress(&progress), BRENK_ANSWER_GO_ON);
  EXPECT_EQ(workflow_->errorCode(), 205);
}

TEST_F(InstallStatesTest, ProxyRetryHandsTheEngineItsOwnCopiesOfTheCredentials) {
  context_->proxyUser = "alice";
  context_->proxyPassword = "s3cret";
  // Stands in for the user having chosen to retry before the engine reports again.
  workflow_->setStatusKind(StatusKind::kRetry);
  BrenkProgressRecord record = Event(BRENK_EVENT_PROGRESS, 10, 212, true);
  EXPECT_EQ(workflow_->onEngineProgress(&record), BRENK_ANSWER_RETRY);
  ASSERT_NE(record.proxyUserName, nullptr);
  EXPECT_STREQ(record.proxyUserName, "alice");
  EXPECT_STREQ(record.proxyPassword, "s3cret");
  // The page replacing its copy does not move what the engine reads.
  context_->proxyUser = "someone-else-with-a-much-longer-name";
  // The new name is far longer than the old, so a pointer into proxyUser's own buffer would
  // probably be dangling by now.
  EXPECT_STREQ(record.proxyUserName, "alice");
  EXPECT_NE(record.proxyUserName, context_->proxyUser.c_str());
  // The retry answer is used up once given, so the next event does not repeat it.
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kNone);
}

// The download events carry the engine's own summary of its download; its sub-code detail is
// taken up to a bound.
TEST_F(InstallStatesTest, DownloadEventsCarryTheEnginesDownloadSummary) {
  // Far over the 1024 characters that the last row expects to be kept. It must outlive the loop,
  // since the row and the record hold only a pointer to its text.
  const std::string longDetail(5000, 'G');
  const struct {
    const char* name;
    int32_t kind;
    int32_t error;
    const char* detail;  // null: none
    const char* call;
    // Five fields split by slashes: percent, rate, click time, sub-code detail and error code.
    // With a null detail the fourth is empty, which gives the double slash in the first row.
    std::string recorded;
  } cases[] = {
      {"end", BRENK_EVENT_DOWNLOAD_ENDED, 0, nullptr, "sendBootstrapDownloadEndEvent",
       "100.000000/2500000.000000/1767225600//0"},
      {"failure", BRENK_EVENT_DOWNLOAD_FAILED, 201, "P:-210,PS:0,G:-50",
       "sendBootstrapDownloadFatalErrorEvent",
       "100.000000/2500000.000000/1767225600/P:-210,PS:0,G:-50/201"},
      {"long detail", BRENK_EVENT_DOWNLOAD_FAILED, 201, longDetail.c_str(),
       "sendBootstrapDownloadFatalErrorEvent",
       "100.000000/2500000.000000/1767225600/" + longDetail.substr(0, 1024) + "/201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrenkProgressRecord record = Event(c.kind, 20, c.error);
    record.downloadPercent = 100;
    record.downloadRate = 2500000;
    record.buttonClickTime = 1767225600;
    record.subCodeDetail = c.detail;
    workflow_->setStatusKind(StatusKind::kNone);
    // Even a failed download is answered with go on here, as Event leaves recoverable at 0; the
    // recoverable 205 in the earlier test waits instead.
    EXPECT_EQ(workflow_->onEngineProgress(&record), BRENK_ANSWER_GO_ON);
    const auto calls = factory_->qtrWrapper->recorder.calls();
    // Searches from the end because calls from earlier rows are still recorded. Both failure rows
    // send the same event, so a forward search would find the short detail again when checking the
    // long one.
    const auto sent = std::find_if(calls.rbegin(), calls.rend(), [&](const seams::RecordedCall& call) {
      return call.name == c.call;
    });
    ASSERT_NE(sent, calls.rend());
    // The summary is the first argument of the end event but the fourth of the fatal error event.
    const size_t summary = c.kind == BRENK_EVENT_DOWNLOAD_ENDED ? 0 : 3;
    // Stops the test before the index below could run past the arguments.
    ASSERT_GT(sent->args.size(), summary);
    EXPECT_EQ(sent->args[summary], c.recorded);
  }
}

TEST_F(InstallStatesTest, UsersAnswersReachTheEngine) {
  workflow_->setStatusKind(StatusKind::kCancel);
  BrenkProgressRecord heartbeat = Event(BRENK_EVENT_HEARTBEAT);
  EXPECT_EQ(workflow_->onEngineProgress(&heartbeat), BRENK_ANSWER_CANCEL);
  workflow_->setStatusKind(StatusKind::kContinue);
  EXPECT_EQ(workflow_->onEngineProgress(&heartbeat), BRENK_ANSWER_CONTINUE);
  // As with retry, the continue answer is handed over once and the status falls back to none.
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kNone);
}

}  // namespace
