#pragma once

// The survey and onboarding managers the core starts; the real fetchers come later.

#include <string>

#include "SeamSupport.h"

class SurveyManager {
 public:
  virtual ~SurveyManager() = default;
  virtual void startSurveyWorkflow() = 0;
  virtual bool isSurveyNotFetched() = 0;
  virtual void sendSurveyData() = 0;
};

class NullSurveyManager : public SurveyManager {
 public:
  void startSurveyWorkflow() override { log("startSurveyWorkflow"); }
  // Nothing is ever fetched here.
  bool isSurveyNotFetched() override {
    log("isSurveyNotFetched");
    return true;
  }
  void sendSurveyData() override { log("sendSurveyData"); }

 private:
  static void log(const char* method) { seams::LogNullCall("NullSurveyManager", method); }
};

class RecordingSurveyManager : public SurveyManager {
 public:
  seams::CallRecorder recorder;
  bool surveyNotFetched = true;

  void startSurveyWorkflow() override { recorder.record("startSurveyWorkflow"); }
  bool isSurveyNotFetched() override {
    recorder.record("isSurveyNotFetched");
    return surveyNotFetched;
  }
  void sendSurveyData() override { recorder.record("sendSurveyData"); }
};

class OnboardingCarouselManager {
 public:
  virtual ~OnboardingCarouselManager() = default;
  virtual void startOnboardingWorkflow() = 0;
};

class NullOnboardingCarouselManager : public OnboardingCarouselManager {
 public:
  void startOnboardingWorkflow() override {
    seams::LogNullCall("NullOnboardingCarouselManager", "startOnboardingWorkflow");
  }
};

class RecordingOnboardingCarouselManager : public OnboardingCarouselManager {
 public:
  seams::CallRecorder recorder;
  void startOnboardingWorkflow() override { recorder.record("startOnboardingWorkflow"); }
};
