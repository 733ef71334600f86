// Many threads sending to both services, and the shutdown bounds with the service slow or gone.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/prctl.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsStandIn.h"
#include "IngestFacade.h"
#include "IngestManager.h"
#include "QTRFacade.h"
#include "QTRManager.h"
#include "XMLParser.h"
#include "TestJson.h"
#include "WaitUntil.h"
#include "Sanitizers.h"

#if VELMORA_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace AnalyticsFramework;

namespace {

const char kLoadApiKey[] = "load-key";

using velmora_test::ParseJson;

// The client keeps the queues short, as a caller that produces faster than the service takes.
void WaitForRoom(AnalyticsManager* manager) {
  while (manager->processor && manager->processor->queuedCount() > 400) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each thread's sequence numbers come in rising order.
void ExpectRisingPerThread(const std::vector<std::pair<int, int>>& threadAndSeq) {
  std::map<int, int> last;
  for (const auto& entry : threadAndSeq) {
    auto found = last.find(entry.first);
    if (found != last.end()) {
      EXPECT_LT(found->second, entry.second) << "thread " << entry.first;
    }
    last[entry.first] = entry.second;
  }
}

TEST(AnalyticsLoadTest, EightThreadsUploadEveryEventOnceInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 500;
  analytics_test::AnalyticsStandIn standIn;
  std::string error;
  ASSERT_TRUE(standIn.Start("{}", &error)) << error;
  ASSERT_EQ(QTRInitialize(nullptr, 7, nullptr, nullptr), 0);
  ASSERT_EQ(IngestInitialize(nullptr, 2, nullptr, nullptr), 0);
  const char* descriptor = nullptr;
  ASSERT_EQ(QTRCreateClientAppDescriptor(&descriptor, "Installer", "5.7", "BTX"), 0);

  std::vector<std::set<std::string>> created(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, descriptor, &created] {
      for (int i = 0; i < kEvents; ++i) {
        const std::string thread = std::to_string(t);
        const std::string seq = std::to_string(i);
        char* guid = nullptr;
        if (QTRCreateEvent(&guid, "100", "load", nullptr, nullptr, nullptr, nullptr) != 0) return;
        created[t].insert(guid);
        QTRAddEventProperty(guid, "thread", thread.c_str());
        QTRAddEventProperty(guid, "seq", seq.c_str());
        WaitForRoom(QTRManager::getInstance());
        if (QTRSendEvent(descriptor, guid, kSendModeQueued) != 0) return;
        if (IngestCreateEvent(&guid, "installer", "load") != 0) return;
        created[t].insert(guid);
        IngestAddEventProperty(guid, "thread", thread.c_str());
        IngestAddEventProperty(guid, "seq", seq.c_str());
        WaitForRoom(IngestManager::getInstance());
        if (IngestSendEvent(kLoadApiKey, guid, kSendModeQueued) != 0) return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& guids : created) all.insert(guids.begin(), guids.end());
  ASSERT_EQ(all.size(), 2u * kThreads * kEvents);

  QTRManager::getInstance()->stopProcessor();
  IngestManager::getInstance()->stopProcessor();
  for (AnalyticsManager* manager : {static_cast<AnalyticsManager*>(QTRManager::getInstance()),
                                    static_cast<AnalyticsManager*>(IngestManager::getInstance())}) {
    const ProcessorCounts counts = manager->queueCounts();
    EXPECT_EQ(counts.sent, static_cast<uint64_t>(kThreads * kEvents));
    EXPECT_EQ(counts.discarded + counts.dropped, 0u);
    EXPECT_EQ(manager->eventCount(), 0u);
  }

  std::multiset<std::string> uploaded;
  std::vector<std::pair<int, int>> order;
  for (const auto& record : standIn.RecordsOf("/hsmessaging/rest")) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(record["body"].asString()));
    std::string guid;
    std::string thread;
    std::string seq;
    parser.stringValueForXQuery("//eventGuid", guid);
    parser.stringValueForXQuery("//eventParam[@name='thread']", thread);
    parser.stringValueForXQuery("//eventParam[@name='seq']", seq);
    uploaded.insert(guid);
    order.emplace_back(std::stoi(thread), std::stoi(seq));
  }
  ExpectRisingPerThread(order);
  order.clear();
  size_t largestBatch = 0;
  for (const auto& record : standIn.RecordsOf("/ingest/")) {
    const Json::Value events = ParseJson(record["body"].asString())["events"];
    largestBatch = std::max<size_t>(largestBatch, events.size());
    for (const Json::Value& event : events) {
      uploaded.insert(event["data"]["event.guid"].asString());
      order.emplace_back(std::stoi(event["data"]["thread"].asString()),
                         std::stoi(event["data"]["seq"].asString()));
    }
  }
  ExpectRisingPerThread(order);
  EXPECT_GT(largestBatch, 1u);
  EXPECT_EQ(uploaded.size(), all.size());
  EXPECT_EQ(std::set<std::string>(uploaded.begin(), uploaded.end()), all);

  QTRTerminate();
  IngestTerminate();
#if VELMORA_ASAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Starts both channels against a stand-in that never answers and queues one event per key on
// each, every ingest event under its own key.
void QueueBehindASilentService(analytics_test::AnalyticsStandIn& standIn,
                               const std::vector<std::string>& keys, const char* name) {
  std::string error;
  ASSERT_TRUE(standIn.Start(R"({"routes": [
      {"path": "/hsmessaging/rest", "delayMs": 600000},
      {"path": "/ingest/", "delayMs": 600000}]})", &error)) << error;
  ASSERT_EQ(QTRInitialize(nullptr, 7, nullptr, nullptr), 0);
  ASSERT_EQ(IngestInitialize(nullptr, 2, nullptr, nullptr), 0);
  const char* descriptor = nullptr;
  ASSERT_EQ(QTRCreateClientAppDescriptor(&descriptor, "Installer", "5.7", "BTX"), 0);
  for (const std::string& key : keys) {
    char* guid = nullptr;
    ASSERT_EQ(QTRCreateEvent(&guid, "100", name, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(QTRSendEvent(descriptor, guid, kSendModeQueued), 0);
    ASSERT_EQ(IngestCreateEvent(&guid, "installer", name), 0);
    ASSERT_EQ(IngestSendEvent(key.c_str(), guid, kSendModeQueued), 0);
  }
}

// Uploads end only by their time-out; stop must not wait for the whole queue.
TEST(AnalyticsShutdownTest, StopIsBoundedWhenTheServiceNeverAnswers) {
  AnalyticsTimings timings;
  timings.requestTimeoutSeconds = 1;
  timings.resendPauseMs = 100;
  timings.stopDrainMs = 500;
  analytics_test::AnalyticsStandIn standIn(timings);
  constexpr int kEvents = 20;
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> texts;
    for (int i = 0; i < kEvents; ++i) texts.push_back("key-" + std::to_string(i));
    return texts;
  }();
  ASSERT_NO_FATAL_FAILURE(QueueBehindASilentService(standIn, keys, "slow"));
  // Each stop waits out its drain and at most the upload in flight (one request and its one
  // resend); the queued uploads alone would take minutes.
  const auto inFlightBound = std::chrono::milliseconds(timings.stopDrainMs) +
                             2 * std::chrono::seconds(timings.requestTimeoutSeconds) +
                             std::chrono::milliseconds(timings.resendPauseMs);
  for (AnalyticsManager* manager : {static_cast<AnalyticsManager*>(QTRManager::getInstance()),
                                    static_cast<AnalyticsManager*>(IngestManager::getInstance())}) {
    const auto start = std::chrono::steady_clock::now();
    manager->stopProcessor();
    // Plus one resend pause for the steps between those waits (a look at the queue, the join).
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              inFlightBound + std::chrono::milliseconds(timings.resendPauseMs));
    const ProcessorCounts counts = manager->queueCounts();
    EXPECT_EQ(counts.sent + counts.discarded + counts.dropped, static_cast<uint64_t>(kEvents));
    EXPECT_GT(counts.discarded, 0u);
  }
  EXPECT_EQ(QTRTerminate(), 0);
  EXPECT_EQ(IngestTerminate(), 0);
}

// The drain's limit is time on the clock, however long each of its looks at the queue takes: a
// thread whose timers are allowed to fire late (as on a loaded machine) still drains for its
// limit only.
TEST(AnalyticsShutdownTest, DrainEndsAtItsLimitWhenItsNapsRunLate) {
  AnalyticsTimings timings;
  timings.requestTimeoutSeconds = 1;
  timings.resendPauseMs = 100;
  timings.stopDrainMs = 100;
  analytics_test::AnalyticsStandIn standIn(timings);
  // Keys of their own: each ingest event is an upload of its own, and the queues outlast the
  // drain.
  static const std::vector<std::string> keys = {"late-0", "late-1", "late-2", "late-3", "late-4"};
  ASSERT_NO_FATAL_FAILURE(QueueBehindASilentService(standIn, keys, "late"));
  // Only this thread's timers, and only from now: the drain runs here. Counted in naps, its
  // hundred looks would take twenty seconds.
  constexpr int kSlackMs = 200;
  const unsigned long slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  ASSERT_EQ(prctl(PR_SET_TIMERSLACK, kSlackMs * 1000000UL, 0, 0, 0), 0);
  for (auto drain : {&QTRDrainEvents, &IngestDrainEvents}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(drain(1), 0);
    // The limit, the look that finds it passed (10 ms, late by up to the slack) and one more
    // such delay for the report that follows.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1) + 2 * std::chrono::milliseconds(10 + kSlackMs));
  }
  prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  EXPECT_EQ(QTRTerminate(), 0);
  EXPECT_EQ(IngestTerminate(), 0);
}

// A drain that runs out of time cancels the upload in flight instead of waiting for its answer
// (the production time-out is far longer), and the service never gets an event twice: no
// resend, no later upload.
TEST(AnalyticsShutdownTest, ADrainThatRunsOutCancelsTheUploadInFlightForGood) {
  const AnalyticsTimings production;
  analytics_test::AnalyticsStandIn standIn(production);
  static const std::vector<std::string> keys = {"cut-0", "cut-1", "cut-2"};
  ASSERT_NO_FATAL_FAILURE(QueueBehindASilentService(standIn, keys, "cut"));
  // One upload of each service is held by the service.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        return !standIn.RecordsOf("/hsmessaging/rest").empty() &&
               !standIn.RecordsOf("/ingest/").empty();
      },
      20000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QTRDrainEvents(1), 0);
  EXPECT_EQ(IngestDrainEvents(1), 0);
  for (AnalyticsManager* manager : {static_cast<AnalyticsManager*>(QTRManager::getInstance()),
                                    static_cast<AnalyticsManager*>(IngestManager::getInstance())}) {
    manager->stopProcessor();
    const ProcessorCounts counts = manager->queueCounts();
    EXPECT_EQ(counts.sent, 1u);
    EXPECT_EQ(counts.discarded, keys.size() - 1);
  }
  // Well short of one upload's time-out: the answers were not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(production.requestTimeoutSeconds) / 2);
  std::multiset<std::string> received;
  for (const auto& record : standIn.RecordsOf("/hsmessaging/rest")) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(record["body"].asString()));
    std::string guid;
    parser.stringValueForXQuery("//eventGuid", guid);
    received.insert(guid);
  }
  for (const auto& record : standIn.RecordsOf("/ingest/")) {
    const Json::Value events = ParseJson(record["body"].asString())["events"];
    for (const Json::Value& event : events) received.insert(event["data"]["event.guid"].asString());
  }
  EXPECT_EQ(received.size(), 2u) << ::testing::PrintToString(received);
  for (const std::string& guid : received) EXPECT_EQ(received.count(guid), 1u) << guid;
  EXPECT_EQ(QTRTerminate(), 0);
  EXPECT_EQ(IngestTerminate(), 0);
}

// With the service gone every upload fails; the drain bounds the wait and nothing is lost
// from the count.
TEST(AnalyticsShutdownTest, DrainAndTerminateEndWithTheServiceDown) {
  analytics_test::AnalyticsStandIn standIn;
  std::string error;
  ASSERT_TRUE(standIn.Start("{}", &error)) << error;
  standIn.Stop();
  ASSERT_EQ(QTRInitialize(nullptr, 7, nullptr, nullptr), 0);
  ASSERT_EQ(IngestInitialize(nullptr, 2, nullptr, nullptr), 0);
  const char* descriptor = nullptr;
  ASSERT_EQ(QTRCreateClientAppDescriptor(&descriptor, "Installer", "5.7", "BTX"), 0);
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    char* guid = nullptr;
    ASSERT_EQ(QTRCreateEvent(&guid, "100", "down", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(QTRSendEvent(descriptor, guid, kSendModeQueued), 0);
    ASSERT_EQ(IngestCreateEvent(&guid, "installer", "down"), 0);
    ASSERT_EQ(IngestSendEvent(kLoadApiKey, guid, kSendModeQueued), 0);
  }
  EXPECT_EQ(QTRDrainEvents(2), 0);
  EXPECT_EQ(IngestDrainEvents(2), 0);
  for (AnalyticsManager* manager : {static_cast<AnalyticsManager*>(QTRManager::getInstance()),
                                    static_cast<AnalyticsManager*>(IngestManager::getInstance())}) {
    EXPECT_EQ(manager->processor->queuedCount(), 0u);
    manager->stopProcessor();
    const ProcessorCounts counts = manager->queueCounts();
    EXPECT_EQ(counts.sent + counts.discarded + counts.dropped, static_cast<uint64_t>(kEvents));
  }
  EXPECT_EQ(QTRTerminate(), 0);
  EXPECT_EQ(IngestTerminate(), 0);
}

}  // namespace
