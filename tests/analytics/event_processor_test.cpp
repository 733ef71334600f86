// The upload worker with a manager that records its batches and can hold an upload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "AnalyticsManager.h"
#include "AnalyticsTimings.h"
#include "AsynchEventProcessor.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"

using namespace AnalyticsFramework;

namespace {

constexpr int kBoundMs = 20000;  // only against a hang

class RecordingManager final : public AnalyticsManager {
 public:
  // The worker starts last, from the constructor body. By then lock_, changed_ and batches_ are
  // built, batchMode and logger are set, and a virtual call already reaches this class's
  // sendEvents.
  explicit RecordingManager(bool batch, bool startWorker = true,
                            quenta::Logger* log = nullptr) {
    batchMode = batch;
    logger = log;
    startProcessor(startWorker);
  }
  // The worker has to stop before this class's members go, because sendEvents uses them from the
  // worker's thread. Stopping in the base destructor would be too late. Tests may stop the manager
  // themselves first, so this is often a second stop.
  ~RecordingManager() { stopProcessor(); }

  // The next upload waits inside sendEvents until Release.
  void HoldNextUpload() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = true;
  }
  // True once an upload is held.
  bool WaitUntilHeld() {
    // The result is the predicate's value, so it turns false only when the bound runs out. Release
    // leaves held_ set, so the answer means something for a manager's first hold only; the tests
    // hold once per manager.
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = false;
    changed_.notify_all();
  }

  int sendEvents(const std::vector<AnalyticsData*>& batch) override {
    // The batch is recorded before the wait, so a held upload already shows in batches(). Waiting
    // on changed_ gives lock_ up, which lets Release and batches() run meanwhile.
    std::unique_lock<std::mutex> guard(lock_);
    std::vector<std::string> names;
    // Queue sets the name as the first property, so front() finds it. The names are copied because
    // the events may be freed once they are sent.
    for (AnalyticsData* item : batch) names.push_back(item->event->properties.front().second);
    batches_.push_back(names);
    if (hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !hold_; });
    }
    return 0;
  }

  std::vector<std::vector<std::string>> batches() {
    std::lock_guard<std::mutex> guard(lock_);
    return batches_;
  }

  // Creates an event named so and sends it queued with the context.
  int Queue(const std::string& name, const void* context) {
    char* handle = nullptr;
    std::unique_ptr<AnalyticsEvent> event(new AnalyticsEvent);
    event->setProperty("name", name.c_str());
    // -100 tells a failure to create the event from a result of sendEvent.
    if (addNewEvent(std::move(event), &handle) != 0) return -100;
    return sendEvent(context, handle, kSendModeQueued);
  }

 private:
  // Guards hold_, held_ and batches_, which the test thread and the worker share. changed_ works
  // both ways: it tells the test that an upload is held and the worker that it may go on.
  std::mutex lock_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
  std::vector<std::vector<std::string>> batches_;
};

class EventProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timings outlive a single test, so they are saved here and put back in TearDown.
    saved_ = GetAnalyticsTimings();
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }
  void TearDown() override {
    // The registry was given the address of capture_, so the target is taken out before the
    // fixture is destroyed.
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
    SetAnalyticsTimings(saved_);
  }
  // The lines about draining and dropping, in order.
  std::vector<std::string> QueueLines() {
    std::vector<std::string> lines;
    for (const std::string& message : capture_.Messages()) {
      if (message.find("queue") != std::string::npos) lines.push_back(message);
    }
    return lines;
  }

  AnalyticsTimings saved_;
  velmora_test::CapturingTarget capture_{"analytics-processor-test"};
  quenta::Logger logger_{"analytics-processor-test"};
};

const char kA[] = "A";
const char kB[] = "B";
const char kC[] = "C";
const char kZ[] = "Z";

using Batches = std::vector<std::vector<std::string>>;

TEST_F(EventProcessorTest, BatchModeGroupsBySendContextInQueueOrder) {
  const struct {
    bool batch;
    Batches expected;
  } cases[] = {
      {true, {{"z"}, {"a1", "a2", "a3"}, {"b1"}, {"c1"}}},
      {false, {{"z"}, {"a1"}, {"a2"}, {"b1"}, {"a3"}, {"c1"}}},
  };
  for (const auto& c : cases) {
    RecordingManager manager(c.batch);
    // Holding z keeps the worker busy until all five items are queued, which makes the grouping
    // predictable. In batch mode a3 is pulled forward past b1 to join a1 and a2; without it each
    // event is an upload of its own, in queue order.
    manager.HoldNextUpload();
    ASSERT_EQ(manager.Queue("z", kZ), 0);
    ASSERT_TRUE(manager.WaitUntilHeld());
    const std::pair<const char*, const char*> queued[] = {
        {"a1", kA}, {"a2", kA}, {"b1", kB}, {"a3", kA}, {"c1", kC}};
    for (const auto& item : queued) ASSERT_EQ(manager.Queue(item.first, item.second), 0);
    manager.Release();
    manager.stopProcessor();  // sends what is queued
    EXPECT_EQ(manager.batches(), c.expected) << c.batch;
    EXPECT_EQ(manager.queueCounts().sent, 6u);
    EXPECT_EQ(manager.eventCount(), 0u);
  }
}

TEST_F(EventProcessorTest, DrainDiscardsWhatTheTimeLeftAndEmptyQueuesAtOnce) {
  RecordingManager manager(false, true, &logger_);
  EXPECT_TRUE(manager.processor->drain(0));  // empty queue
  EXPECT_EQ(manager.queueCounts().discarded, 0u);
  EXPECT_EQ(QueueLines(),
            std::vector<std::string>{
                "Waiting for maximum 0 seconds before discarding all queued up events."});

  // An event being uploaded has left the queue. With "held" stuck in sendEvents, drain(0)
  // therefore discards the three waiting events, not four, and queuedCount() drops to 0 while the
  // upload is still running.
  manager.HoldNextUpload();
  ASSERT_EQ(manager.Queue("held", kZ), 0);
  ASSERT_TRUE(manager.WaitUntilHeld());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.Queue("queued", kA), 0);
  EXPECT_TRUE(manager.processor->drain(0));
  EXPECT_EQ(manager.queueCounts().discarded, 3u);
  EXPECT_EQ(QueueLines().back(),
            "Discarding all the queued up events. Total 3 events will be discared");
  EXPECT_EQ(manager.processor->queuedCount(), 0u);
  manager.Release();
  manager.stopProcessor();
  EXPECT_EQ(manager.batches(), (Batches{{"held"}}));
  // Discarded events stay in the table until the manager goes.
  EXPECT_EQ(manager.eventCount(), 3u);
}

TEST_F(EventProcessorTest, AWorkerThatNeverStartedRefusesAndStopReturns) {
  RecordingManager manager(false, false);
  EXPECT_EQ(manager.Queue("refused", kA), kAnalyticsUploadFailed);
  EXPECT_EQ(manager.eventCount(), 0u);  // freed at once
  manager.stopProcessor();
  EXPECT_TRUE(manager.batches().empty());
}

TEST_F(EventProcessorTest, AFullQueueDropsTheOldestAndStopDiscardsTheRest) {
  // With no drain time, stopping discards what is left instead of sending it. The fixture restores
  // the saved timings afterwards.
  AnalyticsTimings timings;
  timings.stopDrainMs = 0;
  SetAnalyticsTimings(timings);
  RecordingManager manager(false, true, &logger_);
  manager.HoldNextUpload();
  ASSERT_EQ(manager.Queue("held", kZ), 0);
  ASSERT_TRUE(manager.WaitUntilHeld());
  // The held event is outside the queue, so 1200 items meet a limit of 1000 and the oldest 200 are
  // dropped. The table then holds 1000 queued events and the held one, 1001 in all.
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(manager.Queue("item" + std::to_string(i), kA), 0);
  EXPECT_EQ(manager.processor->queuedCount(), AsynchEventProcessor::kMaxQueuedItems);
  EXPECT_EQ(manager.queueCounts().dropped, 200u);
  EXPECT_EQ(manager.eventCount(), 1001u);  // dropped events are freed
  manager.Release();
  manager.stopProcessor();
  const ProcessorCounts counts = manager.queueCounts();
  EXPECT_EQ(counts.sent + counts.discarded + counts.dropped, 1201u);
  // After Release the worker may send some items before the stop discards the rest, so only the
  // sum is fixed. If it sends the held event and three more, sent is 4 and discarded is 1000 - 3 =
  // 997.
  EXPECT_EQ(counts.discarded, 1000u - (counts.sent - 1));
  // The drops are reported once, with their number.
  size_t dropLines = 0;
  for (const std::string& line : QueueLines()) {
    if (line.find("dropped") != std::string::npos) {
      ++dropLines;
      EXPECT_EQ(line, "The event queue was full: 200 oldest events were dropped");
    }
  }
  EXPECT_EQ(dropLines, 1u);
}

TEST_F(EventProcessorTest, StopSendsWhatIsQueuedWithinItsTime) {
  RecordingManager manager(false);
  manager.HoldNextUpload();
  ASSERT_EQ(manager.Queue("held", kZ), 0);
  ASSERT_TRUE(manager.WaitUntilHeld());
  for (const char* name : {"one", "two", "three"}) ASSERT_EQ(manager.Queue(name, kA), 0);
  // The upload is released before the stop, and the default drain time applies here, so the three
  // waiting events are sent in order rather than discarded.
  manager.Release();
  manager.stopProcessor();
  EXPECT_EQ(manager.batches(), (Batches{{"held"}, {"one"}, {"two"}, {"three"}}));
  EXPECT_EQ(manager.queueCounts().discarded, 0u);
  // After the stop nothing is queued any more.
  EXPECT_EQ(manager.Queue("late", kA), kAnalyticsUploadFailed);
}

}  // namespace
