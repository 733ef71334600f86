#pragma once

// The in-app installer's onboarding carousel: fetched once from the content service, handed
// to the page in an envelope when the page asks for it, the fetch reported as an ingest event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ContentServiceRequests.h"
#include "ContentServices.h"
#include "HTTPConnector.h"

enum OnboardingState : int32_t {
  kOnboardingIdle = 0,
  kOnboardingFetching = 1,
  kOnboardingFailed = 2,
  kOnboardingFetched = 3,
  kOnboardingShown = 4,
};

class OnboardingCarouselManagerImpl : public OnboardingCarouselManager {
 public:
  explicit OnboardingCarouselManagerImpl(std::unique_ptr<ContentServiceSource> source);
  // Waits for a request under way; its reply is then dropped.
  ~OnboardingCarouselManagerImpl() override;

  void startOnboardingWorkflow() override;
  void showOnboarding() override;

  int32_t state() const;
  std::string payload() const;

  // The reply (the connector's result and body), on the connector's worker thread.
  void onOnboardingResponse(int32_t status, const std::string& body);

  static std::string getOnboardingUrlTemplate();
  static std::string makeResponsePayload(const std::string& body);
  static std::string makeErrorPayload();

 private:
  void fetchOnboardingData();
  static void onResponse(int32_t status, const quenta::HTTPParameterMap& headers,
                         const std::string& body, void* userData);
  // Sends the fetch event; an empty map is the success event.
  void sendFetchEvent(const std::map<std::string, std::string>& params);
  // The failure envelope; loaded when the page waits for it. Takes the locks itself.
  void finishFailed();
  // Holds stateMutex_.
  void setState(int32_t state);
  void load(const std::string& payload);

  std::unique_ptr<ContentServiceSource> source_;
  mutable std::mutex stateMutex_;  // state_, waitingForView_, payload_
  int32_t state_ = kOnboardingIdle;
  bool waitingForView_ = false;
  std::string payload_;
  int64_t requestStartMs_ = 0;
  // Keeps this manager's page messages in the order they were decided: a spinner decided
  // before the reply is never sent after the carousel.
  std::mutex pageMutex_;
  // Last: its destructor waits for the worker before the fields above go.
  quenta::HTTPConnector connector_;
};
