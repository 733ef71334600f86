/*
 * Defines the interfaces through which survey and onboarding work is started and page events are
 * passed on, each with one variant that logs the call in place of doing work and one that records
 * it. Survey events go to the SurveyManager object itself. Onboarding events take another path:
 * the static handlers of OnboardingCarouselManager forward to the process-wide
 * OnboardingEventSender, so they need no carousel object.
 */
#pragma once

// The survey and onboarding managers the core starts; the real fetchers come later.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SeamSupport.h"

// The data arguments are the page's raw JSON text, so parsing is left to the implementation.
class SurveyManager {
 public:
  virtual ~SurveyManager() = default;
  virtual void startSurveyWorkflow() = 0;
  virtual bool isSurveyNotFetched() = 0;
  virtual void sendSurveyData() = 0;
  // The page's survey JSON; data that does not parse is ignored.
  virtual void handleSurveyRendered(const std::string& data) = 0;
  virtual void handleSurveyAction(const std::string& data) = 0;
  // 4: every question answered.
  virtual void setSurveyState(int32_t state) = 0;
};

// Arguments are dropped and just the method name is logged, so the page's data does not reach the
// log through this class.
class NullSurveyManager : public SurveyManager {
 public:
  void startSurveyWorkflow() override { log("startSurveyWorkflow"); }
  // Nothing is ever fetched here.
  bool isSurveyNotFetched() override {
    log("isSurveyNotFetched");
    return true;
  }
  void sendSurveyData() override { log("sendSurveyData"); }
  void handleSurveyRendered(const std::string&) override { log("handleSurveyRendered"); }
  void handleSurveyAction(const std::string&) override { log("handleSurveyAction"); }
  void setSurveyState(int32_t) override { log("setSurveyState"); }

 private:
  static void log(const char* method) { seams::LogNullCall("NullSurveyManager", method); }
};

// Stands in for a real manager and keeps the calls in order of arrival, with their arguments, in
// the public recorder.
class RecordingSurveyManager : public SurveyManager {
 public:
  seams::CallRecorder recorder;
  // Returned as it is by isSurveyNotFetched. Set it to false to act like a run whose survey has
  // arrived.
  bool surveyNotFetched = true;

  void startSurveyWorkflow() override { recorder.record("startSurveyWorkflow"); }
  bool isSurveyNotFetched() override {
    // The query is recorded like the other calls, so polling adds an entry each time.
    recorder.record("isSurveyNotFetched");
    return surveyNotFetched;
  }
  void sendSurveyData() override { recorder.record("sendSurveyData"); }
  void handleSurveyRendered(const std::string& data) override {
    // The text is recorded unparsed, so malformed data shows up here although the interface has it
    // ignored.
    recorder.record("handleSurveyRendered", data);
  }
  void handleSurveyAction(const std::string& data) override {
    recorder.record("handleSurveyAction", data);
  }
  void setSurveyState(int32_t state) override { recorder.record("setSurveyState", state); }
};

// The page's onboarding events need no manager: they go to this process-wide sender, so they
// are reported in runs without onboarding cards too.
class OnboardingEventSender {
 public:
  virtual ~OnboardingEventSender() = default;
  static OnboardingEventSender* getInstance();
  static void destroyInstance();
  // Replaces the way the instance is made. The creator hands over ownership through the
  // unique_ptr.
  static void setCreator(std::function<std::unique_ptr<OnboardingEventSender>()> creator);

  // The page's onboarding JSON; data that does not parse is ignored.
  virtual void handleOnboardingRendered(const std::string& data) = 0;
  virtual void handleOnboardingAction(const std::string& data) = 0;
};

// Logs that an event came in and drops its data.
class NullOnboardingEventSender : public OnboardingEventSender {
 public:
  void handleOnboardingRendered(const std::string&) override {
    seams::LogNullCall("NullOnboardingEventSender", "handleOnboardingRendered");
  }
  void handleOnboardingAction(const std::string&) override {
    seams::LogNullCall("NullOnboardingEventSender", "handleOnboardingAction");
  }
};

class RecordingOnboardingEventSender : public OnboardingEventSender {
 public:
  seams::CallRecorder recorder;
  void handleOnboardingRendered(const std::string& data) override {
    recorder.record("handleOnboardingRendered", data);
  }
  void handleOnboardingAction(const std::string& data) override {
    recorder.record("handleOnboardingAction", data);
  }
};

using OnboardingEventSenderSingleton =
    seams::ServiceSingleton<OnboardingEventSender, NullOnboardingEventSender>;
// Defined below the class because the singleton alias names NullOnboardingEventSender, which must
// be declared first. These definitions are inline so that several sources can include the header
// without duplicate symbols.
inline OnboardingEventSender* OnboardingEventSender::getInstance() {
  return OnboardingEventSenderSingleton::get();
}
inline void OnboardingEventSender::destroyInstance() { OnboardingEventSenderSingleton::destroy(); }
inline void OnboardingEventSender::setCreator(
    std::function<std::unique_ptr<OnboardingEventSender>()> creator) {
  OnboardingEventSenderSingleton::setCreator(std::move(creator));
}

// Only the workflow and the display belong to an object. The two page event handlers are static
// and touch no carousel state.
class OnboardingCarouselManager {
 public:
  virtual ~OnboardingCarouselManager() = default;
  virtual void startOnboardingWorkflow() = 0;
  // Loads the fetched cards into the page, or shows the spinner until they arrive.
  virtual void showOnboarding() = 0;

  static void handleOnboardingRendered(const std::string& data) {
    // The pointer is used unchecked, so getInstance must give an object here even when no creator
    // was set.
    OnboardingEventSender::getInstance()->handleOnboardingRendered(data);
  }
  static void handleOnboardingAction(const std::string& data) {
    OnboardingEventSender::getInstance()->handleOnboardingAction(data);
  }
};

// Shows no cards and no spinner; each call leaves just a log entry.
class NullOnboardingCarouselManager : public OnboardingCarouselManager {
 public:
  void startOnboardingWorkflow() override {
    seams::LogNullCall("NullOnboardingCarouselManager", "startOnboardingWorkflow");
  }
  void showOnboarding() override {
    seams::LogNullCall("NullOnboardingCarouselManager", "showOnboarding");
  }
};

// Records only the two virtual calls. Events sent through the static handlers end up in the
// OnboardingEventSender instance, not in this recorder.
class RecordingOnboardingCarouselManager : public OnboardingCarouselManager {
 public:
  seams::CallRecorder recorder;
  void startOnboardingWorkflow() override { recorder.record("startOnboardingWorkflow"); }
  void showOnboarding() override { recorder.record("showOnboarding"); }
};
