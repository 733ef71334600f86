// The install's progress in the main window's mediator: the reporters' percentages summed by
// their weights, the minutes left on an injected clock, the completion toast, the icon's bar
// and the copy the workflow keeps for the other process.

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "IngestWrapper.h"
#include "MyProgressIndicator.h"
#include "SafeJson.h"
#include "WindowTestFixture.h"

namespace {

using velmora_test::WindowTest;

// Reads results from recorded page messages and event calls. The counts run from the start of the
// current context, so a test that loops calls Start for each round and destroys the context at its
// end.
class ProgressTest : public WindowTest {
 protected:
  // The context must come first, since the views and the factory's managers are reached through
  // it. The survey flag is stored negated, hence the inversion.
  void Start(bool surveyFetched = true) {
    MakeWindowContext();
    CreateViews();
    factory_->surveyManager->surveyNotFetched = !surveyFetched;
    IngestWrapper::getInstance();  // made on first use
  }
  // Every "updateProgress" the page got, parsed.
  std::vector<Json::Value> Updates() {
    std::vector<Json::Value> updates;
    for (const auto& message : MainView()->messages()) {
      if (message.first != "updateProgress") continue;
      Json::Value update;
      // Not fatal, because gtest's ASSERT macros need a function that returns void.
      EXPECT_TRUE(safejson::Parse(message.second, &update, true)) << message.second;
      updates.push_back(update);
    }
    return updates;
  }
  size_t PageCount(const std::string& name) {
    size_t n = 0;
    for (const auto& message : MainView()->messages()) n += message.first == name ? 1 : 0;
    return n;
  }
  size_t ToastEvents() {
    size_t n = 0;
    // The size is tested before args[1] is read, so shorter calls count as no match instead of
    // reading past the end.
    for (const auto& call : factory_->ingestWrapper->recorder.calls())
      n += call.name == "sendEvent" && call.args.size() > 1 &&
           call.args[1] == "UserSignals:VLD-Installed";
    return n;
  }
};

TEST_F(ProgressTest, ReportsAreSummedByTheirWeights) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> weights;  // messages sent first
    // Stored in the workflow before the report. The set-up and extract kinds carry no percentage
    // of their own, and the extract result depends on this: 95 after 80, but 99 after 90.
    float shown;  // what the page showed last
    int32_t kind;
    int32_t value;
    float p;
    const char* description;  // "" : none
    const char* title;
    bool slowDown;
    bool surveyFetched;
    size_t toasts;
  };
  const char* kTitle = "vli.installation.title";
  const char* kProduct = "vli.installation.title.product";
  const char* kComplete = "vli.installation.desc.complete";
  const char* kPackages = "vli.installation.desc.packages";
  // The weights add up to 100. A product report of 50 counts the other two as finished: 60 + 30 +
  // 50 * 10 / 100 = 95.
  const char* kTen = R"({"zvlWeightage":"60","asyncWeightage":"30","productWeightage":"10"})";
  // With no weights sent, the results fit 50 for the desktop app, 50 for the packages and 0 for
  // the product: 40 gives 20 for kind 0, and 50 + 20 = 70 for kind 3. A weight of 250 counts as
  // 100, so 40 stays 40; a weight of -5 counts as 0, so only the desktop app's 20 remains. The
  // toast does not follow the percentage alone: a product report of 10 reaches 100 without one,
  // while 50 gives 95 with one.
  const Case cases[] = {
      {"desktop app 40", {}, 0, 0, 40, 20, "vli.installation.desc.vld", kTitle, false, true, 0},
      {"async 40", {}, 0, 3, 40, 70, kPackages, kTitle, false, true, 0},
      {"product below 100", {}, 0, 4, 10, 100, kComplete, kProduct, false, true, 0},
      {"product 50 of 60/30/10", {{"updateInstallWeightage", kTen}}, 0, 4, 50, 95, kComplete,
       kProduct, false, true, 1},
      {"no toast before the survey", {{"updateInstallWeightage", kTen}}, 0, 4, 50, 95, kComplete,
       kProduct, false, false, 0},
      {"runtime set-up", {}, 0, 1, 0, 50, "", kTitle, true, true, 0},
      {"packages set-up", {}, 0, 2, 0, 60, kPackages, kTitle, true, true, 0},
      {"extract after 80", {}, 80, 5, 0, 95, kComplete, kProduct, true, true, 1},
      {"extract after 90", {}, 90, 5, 0, 99, kComplete, kProduct, true, true, 1},
      {"lower than shown", {}, 50, 0, 40, 20, "vli.installation.desc.vld", kTitle, true, true, 0},
      {"unknown kind", {}, 0, 9, 40, 0, "", kTitle, false, true, 0},
      {"weights not JSON", {{"updateInstallWeightage", "zvlWeightage=90"}}, 0, 0, 40, 20,
       "vli.installation.desc.vld", kTitle, false, true, 0},
      // Out of range: the weights and the percentage stay within 0..100.
      {"negative report", {}, 0, 0, -40, 0, "vli.installation.desc.vld", kTitle, false, true, 0},
      {"report past 100", {}, 0, 3, 300, 100, kComplete, kTitle, false, true, 0},
      {"weight 250", {{"updateZVLInstallWeightage", "250"}}, 0, 0, 40, 40,
       "vli.installation.desc.vld", kTitle, false, true, 0},
      {"weight -5",
       {{"updateInstallWeightage",
         R"({"zvlWeightage":"20","asyncWeightage":"-5","productWeightage":"0"})"}},
       0, 3, 100, 20, kPackages, kTitle, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.surveyFetched);
    workflow_->setProgressValue(c.shown);
    // Weights take the same way in as reports, but are kept by the mediator instead of being
    // passed on.
    for (const auto& weight : c.weights) mediator_->sendMessageToView(weight.first, weight.second);
    Json::Value object;
    // Called directly, so no "updateProgress" is needed to see the result. The call fills the
    // object and also has side effects, the toast and the runtime's start message, which the
    // counts below check.
    EXPECT_FLOAT_EQ(mediator_->computeProgress(c.kind, c.value, object), c.p);
    EXPECT_EQ(safejson::Text(object, "progressDescription"), c.description);
    EXPECT_EQ(safejson::Text(object, "progressTitle"), c.title);
    EXPECT_EQ(object["slowDownProgress"].asBool(), c.slowDown);
    EXPECT_EQ(PageCount("showInstallCompleteToast"), c.toasts);
    EXPECT_EQ(ToastEvents(), c.toasts);
    EXPECT_EQ(PageCount("vcRedistInstallationStart"), c.kind == 1 ? 1u : 0u);
    // The weights never reach the page.
    EXPECT_EQ(PageCount("updateInstallWeightage") + PageCount("updateZVLInstallWeightage"), 0u);
    // Drops the weights, the shown value and the recorded calls, so that the next case starts from
    // the defaults and counts from zero.
    ApplicationContext::destroyInstance();
  }
}

TEST_F(ProgressTest, MinutesLeftOnlyComeDownAndLeavePausesOut) {
  struct Step {
    int64_t at;
    const char* name;  // a report, a weight, an alert or the page's answer
    const char* data;
    // An empty text means that the step must not cause an update, as for weights, alerts and the
    // page's answer.
    const char* description;  // of the update, "" when no update
    int32_t minutesMin;
    int32_t minutesMax;
  };
  const char* kInit = "vli.installation.desc.init";
  const char* kVld = "vli.installation.desc.vld";
  struct Run {
    const char* what;
    std::vector<Step> steps;
  };
  // Past 32 bits, and far enough that the estimate passes any integer.
  const int64_t kFar = int64_t{1} << 40;
  // The first report starts the clock. In the first run 90 at weight 50 is 45 percent after 300 s,
  // so 300 / 45 * 55 = 367 s remain, 6 whole minutes, shown as 6 to 8. With the alert's 200 s
  // taken out, 100 / 45 * 55 = 122 s gives 2 to 4. At 1400 the estimate would be 400 / 10 * 90 =
  // 3600 s, an hour, yet the 6 stays. With no progress there is no rate to divide by, and the
  // minutes end at the cap of 10000, as they do for the huge elapsed time.
  const Run runs[] = {
      {"p 45 after 300 s",
       {{1000, "updateZVLProgress", "10", kInit, 0, 0},
        {1030, "updateZVLProgress", "20", kInit, 0, 0},
        {1300, "updateZVLProgress", "90", kVld, 6, 8},
        // Below a fifth of the desktop app's weight: no estimate yet.
        {1310, "updateZVLProgress", "10", kVld, 0, 0},
        // A larger estimate does not raise the minutes.
        {1400, "updateZVLProgress", "20", kVld, 6, 8}}},
      {"an alert's time is left out",
       {{1000, "updateZVLProgress", "10", kInit, 0, 0},
        {1000, "showErrorAlert", "{}", "", 0, 0},
        {1200, "retryClicked", "", "", 0, 0},
        {1300, "updateZVLProgress", "90", kVld, 2, 4}}},
      {"no progress with no desktop app weight",
       {{1000, "updateZVLInstallWeightage", "0", "", 0, 0},
        {1000, "updateZVLProgress", "0", kInit, 0, 0},
        {1100, "updateZVLProgress", "0", kVld, 10000, 10002}}},
      {"elapsed time past 32 bits",
       {{1000, "updateZVLProgress", "10", kInit, 0, 0},
        {1000 + kFar + 300, "updateZVLProgress", "90", kVld, 10000, 10002}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    Start();
    for (const Step& s : run.steps) {
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(s.at));
      // The clock is set before the message is sent, because the estimate reads it while handling
      // the report.
      now_ = s.at;
      const size_t before = Updates().size();
      // The page's answer travels the other way, from the view to the mediator, and ends the pause
      // that the alert began.
      if (std::string(s.name) == "retryClicked") mediator_->handleMessageFromView(s.name, s.data);
      else mediator_->sendMessageToView(s.name, s.data);
      const std::vector<Json::Value> updates = Updates();
      if (s.description[0] == '\0') {
        EXPECT_EQ(updates.size(), before);
        continue;
      }
      // Exactly one update per report; fatal, because updates.back() needs an element.
      ASSERT_EQ(updates.size(), before + 1);
      const Json::Value& update = updates.back();
      EXPECT_EQ(safejson::Text(update, "progressDescription"), s.description);
      EXPECT_EQ(safejson::Text(update, "minutesLeftMin"), std::to_string(s.minutesMin));
      EXPECT_EQ(safejson::Text(update, "minutesLeftMax"), std::to_string(s.minutesMax));
      // The workflow keeps what the page shows, for the other process.
      const ProgressRecord record = workflow_->progressRecord();
      EXPECT_EQ(record.minutesLeftMin, s.minutesMin);
      EXPECT_EQ(record.minutesLeftMax, s.minutesMax);
      const float p = std::stof(safejson::Text(update, "progress"));
      // The page gets the percentage as text that may hold a fraction, while the workflow keeps
      // the whole part: 50.5 would be kept as 50.
      EXPECT_EQ(record.progressPercent, static_cast<int32_t>(p));
      EXPECT_FLOAT_EQ(workflow_->progressValue(), static_cast<float>(static_cast<int32_t>(p)));
      EXPECT_EQ(workflow_->currentScreen(), 11);
    }
    // At least one packet per run must go out to the other process; how many depends on the
    // gateway's callers, so no exact number is asked for.
    EXPECT_GE(factory_->messageGateway->recorder.count("sendPacket"), 1u);
    ApplicationContext::destroyInstance();
  }
}

TEST_F(ProgressTest, TheIconsBarFollowsTheClampedPercentage) {
  Start();
  const std::pair<const char*, const char*> reports[] = {
      {"updateZVLProgress", "50"},    // 25
      {"updateZVLProgress", "-40"},   // below 0: no bar, not a huge one
      {"updateAsyncProgress", "1"},   // 50.5
      {"updateAsyncProgress", "900"}, // past 100: a full bar
  };
  for (const auto& report : reports) mediator_->sendMessageToView(report.first, report.second);
  // The bar counts in 256ths of the whole part: 25 gives 64, and 50.5 gives 128, where the
  // fraction would have made it 129. The third report starts from the packages' share, so the
  // negative value before it leaves no trace.
  EXPECT_EQ(backend_.tile.shown(),
            (std::vector<std::string>{"bar 64", "plain", "bar 128", "bar 256"}));
  for (const Json::Value& update : Updates()) {
    const float p = std::stof(safejson::Text(update, "progress"));
    EXPECT_TRUE(p >= 0 && p <= 100) << p;
  }
}

TEST_F(ProgressTest, TheCompletionToastIsSentOnceWhateverTheReportersThreads) {
  // Four reporters at once, several rounds: the toast and its event exactly once each.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new context each round, since the toast goes out once per context.
    Start();
    mediator_->sendMessageToView(
        "updateInstallWeightage",
        R"({"zvlWeightage":"60","asyncWeightage":"30","productWeightage":"10"})");
    // Holds every thread until all four are running, so that their reports really overlap instead
    // of following one another.
    std::atomic<int> ready{0};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i)
      reporters.emplace_back([this, &ready] {
        ++ready;
        while (ready.load() < 4) std::this_thread::yield();
        // With these weights each report of 50 is enough for the toast, so all twenty compete to
        // send it.
        for (int n = 0; n < 5; ++n) mediator_->sendMessageToView("updateProductProgress", "50");
      });
    for (std::thread& reporter : reporters) reporter.join();
    EXPECT_EQ(PageCount("showInstallCompleteToast"), 1u);
    EXPECT_EQ(ToastEvents(), 1u);
    // Four threads with five reports each: no update may be lost or doubled, even though the toast
    // is sent once.
    EXPECT_EQ(Updates().size(), 20u);
    ApplicationContext::destroyInstance();
  }
}

TEST(ProgressBarTest, DoneWidthIsTheFlooredShareOfTheWidth) {
  struct Case {
    uint64_t value;
    uint64_t maximum;
    int32_t width;
    int32_t done;
  };
  // Rounded down: 1 of 100 over 256 is 2.56 and gives 2, 99 gives 253.44 and so 253, 1 of 3 over
  // 10 gives 3. A value past the maximum fills the width, and a maximum of 0 gives 0 rather than a
  // division by zero.
  const Case cases[] = {
      {0, 100, 256, 0},    {1, 100, 256, 2},     {50, 100, 256, 128}, {99, 100, 256, 253},
      {100, 100, 256, 256}, {150, 100, 256, 256}, {7, 0, 256, 0},      {1, 3, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.maximum));
    EXPECT_EQ(MyProgressIndicator::doneWidth(c.value, c.maximum, c.width), c.done);
  }
}

}  // namespace
