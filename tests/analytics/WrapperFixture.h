/*
 * Drives the two analytics wrappers in a test and reads back what they uploaded. The facts live in
 * one FactsState, shared under its mutex between the test and the sources the wrappers own, so a
 * change also reaches a wrapper that already exists. Ingest and Qtr create their wrapper on first
 * use. The event readers restart the library's worker, unless told not to, and then parse the
 * requests the service recorded.
 */
#pragma once

// The installer's two analytics wrappers over the library, against the stand-in, with the
// installer's facts given by the test.

#include <json/json.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyticsStandIn.h"
#include "IngestFacade.h"
#include "IngestManager.h"
#include "IngestWrapperImpl.h"
#include "InstallerFacts.h"
#include "Logger.h"
#include "QTRFacade.h"
#include "QTRManager.h"
#include "QTRWrapperImpl.h"
#include "XMLParser.h"

namespace analytics_test {

// What the test says the installer is doing; any thread may change it.
struct FactsState {
  // Guards the fields below. change covers only facts, so a test that edits the CPU fields while a
  // wrapper is running has to take the mutex itself.
  std::mutex mutex;
  InstallerFacts facts;
  std::map<std::string, std::string> cpu{{"name", "Test CPU 3000"}};
  bool cpuReadable = true;
  // Called on the CPU-detail thread before it answers.
  std::function<void()> beforeCpu;

  // edit runs with the mutex held and the mutex is not recursive, so edit must not call change
  // again or ask a source for its facts.
  void change(const std::function<void(InstallerFacts&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex);
    edit(facts);
  }
};

// Shares ownership of the state but holds the logger as a plain pointer, so the logger must
// outlive the source.
class TestFactsSource : public InstallerFactsSource {
 public:
  TestFactsSource(std::shared_ptr<FactsState> state, quenta::Logger* logger)
      : state_(std::move(state)), logger_(logger) {}
  InstallerFacts facts() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->facts;
  }
  std::string contextGuid(bool& generated) override {
    generated = true;
    return "5e1b2f0a-0000-4000-8000-000000000001";
  }
  quenta::Logger* logger() override { return logger_; }
  bool cpuDetails(std::map<std::string, std::string>& details) override {
    std::function<void()> before;
    {
      // The hook is copied under the lock and run outside it, so it may block or call change
      // without a deadlock. The CPU values are read after it returns, so edits it makes are in the
      // answer.
      std::lock_guard<std::mutex> lock(state_->mutex);
      before = state_->beforeCpu;
    }
    if (before) before();
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The details are filled in even when the result is false, so only the return value tells the
    // caller that the read failed.
    details = state_->cpu;
    return state_->cpuReadable;
  }

 private:
  std::shared_ptr<FactsState> state_;
  quenta::Logger* logger_;
};

using Data = std::map<std::string, std::string>;

struct TrackedEvent {
  std::string code;
  std::vector<std::pair<std::string, std::string>> params;  // in order
  // Gives the first match. The marker keeps a missing parameter apart from an empty one, which
  // gives "". has relies on it, so a real value with that same text would count as missing.
  std::string param(const std::string& name) const {
    for (const auto& entry : params)
      if (entry.first == name) return entry.second;
    return "<absent>";
  }
  bool has(const std::string& name) const { return param(name) != "<absent>"; }
};

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(standIn_.Start("{}", &error)) << error;
    state_->change([](InstallerFacts& f) {
      f.locale = "en_US";
      f.sessionId = "session-1";
      f.sapCode = "zvl";
      f.productName = "Zorvo Velmora";
      f.rznWorkflow = "false";
    });
  }
  void TearDown() override {
    // The wrappers go here, before the members are destroyed and standIn_ terminates the facades
    // beneath them.
    qtr_.reset();
    ingest_.reset();
  }

  std::unique_ptr<InstallerFactsSource> Source() {
    return std::make_unique<TestFactsSource>(state_, &logger_);
  }
  IngestWrapperImpl& Ingest() {
    if (!ingest_) {
      ingest_ = std::make_unique<IngestWrapperImpl>(Source());
      ingest_->init(false);
    }
    return *ingest_;
  }
  QTRWrapperImpl& Qtr() {
    if (!qtr_) {
      // This flag is static and would carry over from an earlier test in the same process, so it
      // is cleared before each new wrapper.
      QTRWrapperImpl::proxyModeEventSent = false;
      qtr_ = std::make_unique<QTRWrapperImpl>(Source());
    }
    return *qtr_;
  }

  // Every ingest event uploaded so far. The worker is stopped first, which ends the upload in
  // flight too (a drain returns once the queue is taken), then started again.
  std::vector<Data> IngestEvents() {
    AnalyticsFramework::IngestManager::getInstance()->stopProcessor();
    AnalyticsFramework::IngestManager::getInstance()->startProcessor();
    std::vector<Data> events;
    for (const Json::Value& record : standIn_.RecordsOf("/ingest/")) {
      Json::Value body;
      Json::Reader().parse(record["body"].asString(), body);
      for (const Json::Value& event : body["events"]) {
        Data data;
        // Only the event's data object is kept, with each value as text: a number 5 reads as "5".
        for (const std::string& key : event["data"].getMemberNames())
          data[key] = event["data"][key].asString();
        events.push_back(data);
      }
    }
    return events;
  }
  Data LastIngestEvent() {
    const auto events = IngestEvents();
    EXPECT_FALSE(events.empty());
    // EXPECT_FALSE records the failure but does not stop the function, and back() on an empty
    // vector is undefined, so the empty case is handled again.
    return events.empty() ? Data() : events.back();
  }

  // Every event-tracking event uploaded so far; drain false reads what is there now.
  std::vector<TrackedEvent> TrackedEvents(bool drain = true) {
    if (drain) {
      // Stopping the worker first lets an upload in flight finish before the records are read.
      // With drain false the worker is left alone, and events still on their way are not seen.
      AnalyticsFramework::QTRManager::getInstance()->stopProcessor();
      AnalyticsFramework::QTRManager::getInstance()->startProcessor();
    }
    std::vector<TrackedEvent> events;
    for (const Json::Value& record : standIn_.RecordsOf("/hsmessaging/rest")) {
      XMLParser parser;
      // A body that does not parse as XML is skipped without a failure, so its events are simply
      // absent from the result.
      if (!parser.initWithXMLString(record["body"].asString())) continue;
      int count = 0;
      parser.getNodeListForXQuery("/eventList/HostedServicesEvent", &count);
      // XPath positions start at 1, so with a count of 2 the loop visits [1] and [2].
      for (int i = 1; i <= count; ++i) {
        const std::string event = "/eventList/HostedServicesEvent[" + std::to_string(i) + "]";
        TrackedEvent tracked;
        parser.stringValueForXQuery(event + "/eventCode", tracked.code);
        std::vector<std::string> names, values;
        parser.stringValueListForXQuery(event + "/eventParamData/eventParam/@name", names);
        parser.stringValueListForXQuery(event + "/eventParamData/eventParam", values);
        // Names and values come from two separate queries and are paired by position; the loop
        // ends with the shorter list.
        for (size_t n = 0; n < names.size() && n < values.size(); ++n)
          tracked.params.emplace_back(names[n], values[n]);
        events.push_back(tracked);
      }
    }
    return events;
  }
  std::vector<std::string> TrackedCodes(bool drain = true) {
    std::vector<std::string> codes;
    for (const auto& event : TrackedEvents(drain)) codes.push_back(event.code);
    return codes;
  }

  // Declared before the wrappers and so destroyed after them, since their sources hold a plain
  // pointer to this logger.
  quenta::Logger logger_{"wrapper-test"};
  AnalyticsStandIn standIn_;
  std::shared_ptr<FactsState> state_ = std::make_shared<FactsState>();
  std::unique_ptr<IngestWrapperImpl> ingest_;
  std::unique_ptr<QTRWrapperImpl> qtr_;
};

}  // namespace analytics_test
