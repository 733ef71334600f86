#pragma once

// The content-service clients against the web-service stand-in, with the run's facts, the page
// and the ingest events recorded by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AnalyticsStandIn.h"
#include "ContentServiceRequests.h"
#include "ContentServices.h"
#include "IngestWrapper.h"
#include "TestHelpers.h"
#include "WaitUntil.h"

namespace content_test {

using Params = std::map<std::string, std::string>;

struct SentEvent {
  std::string context, subcategory, type, subtype, value;
  Params params;
};

// Keeps the events the managers send.
class EventSink : public NullIngestWrapper {
 public:
  uint32_t sendEvent(const std::string& context, const std::string& subcategory,
                     const std::string& type, const std::string& subtype,
                     const std::string& value, const Params& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({context, subcategory, type, subtype, value, params});
    return 0;
  }
  std::vector<SentEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// What the test says the run is, and what the page received, shared with the source the
// manager owns.
struct RunState {
  std::mutex mutex;
  ContentRequestFacts facts;
  std::vector<std::pair<std::string, std::string>> page;  // message, payload
  OnboardingCarouselManager* onboarding = nullptr;
  // When set, requests are not sent: the test answers them through the manager.
  bool holdRequests = false;
  std::atomic<int> sends{0};

  size_t count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& entry : page) n += entry.first == message ? 1 : 0;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return page;
  }
};

class TestSource : public ContentServiceSource {
 public:
  explicit TestSource(std::shared_ptr<RunState> run) : run_(std::move(run)) {}
  ContentRequestFacts facts() override {
    std::lock_guard<std::mutex> lock(run_->mutex);
    return run_->facts;
  }
  void loadOnboarding(const std::string& payload) override { add("loadOnboarding", payload); }
  void showOnboardingSpinner() override { add("showOnboardingSpinner", ""); }
  void loadSurvey(const std::string& payload) override { add("loadSurvey", payload); }
  OnboardingCarouselManager* onboarding() override { return run_->onboarding; }
  int32_t send(quenta::HTTPConnector& connector, const quenta::HTTPRequestInfo& request,
               void* userData, quenta::HTTPResponseCallback callback) override {
    ++run_->sends;
    if (run_->holdRequests) return 0;
    return ContentServiceSource::send(connector, request, userData, callback);
  }

 private:
  void add(const char* message, const std::string& payload) {
    std::lock_guard<std::mutex> lock(run_->mutex);
    run_->page.emplace_back(message, payload);
  }
  std::shared_ptr<RunState> run_;
};

constexpr char kErrorEnvelope[] = "{\"data\":{},\"error\":\"true\"}\n";

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_->facts.sapCode = "prdx";
    run_->facts.locale = "en_US";
    run_->facts.platform = "mac";
    run_->facts.contextGuid = "5e1b2f0a-0000-4000-8000-000000000001";
    run_->facts.accessToken = "test-access-token";
    IngestWrapper::setCreator([] { return std::make_unique<EventSink>(); });
    IngestWrapper::destroyInstance();
  }
  void TearDown() override {
    IngestWrapper::destroyInstance();
    IngestWrapper::setCreator(nullptr);
  }

  // The stand-in with the routes given, as the content service; it records header lines.
  void StartService(const std::string& routes) {
    std::string error;
    ASSERT_TRUE(standIn_.Start("{\"routes\": " + routes + "}", &error, true)) << error;
    content_.Change([&](platform::Settings& settings) {
      settings.allowLoopbackHttp = true;
      settings.services["content"] = standIn_.base();
    });
  }
  std::unique_ptr<ContentServiceSource> Source() { return std::make_unique<TestSource>(run_); }
  // The events since the ingest wrapper was last destroyed (a new sink is made on next use).
  static std::vector<SentEvent> Events() {
    return static_cast<EventSink*>(IngestWrapper::getInstance())->events();
  }
  static void NewSink() { IngestWrapper::destroyInstance(); }
  bool WaitForEvents(size_t count) {
    return velmora_test::WaitUntil([&] { return Events().size() >= count; }, 20000);
  }

  std::shared_ptr<RunState> run_ = std::make_shared<RunState>();
  analytics_test::AnalyticsStandIn standIn_;
  velmora_test::ScopedSettings content_;
};

}  // namespace content_test
