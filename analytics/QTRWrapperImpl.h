#pragma once

// The event-tracking wrapper: the installer's milestones and service events, each with the
// facts every event repeats, through the event-tracking library.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "InstallerFacts.h"
#include "QTRWrapper.h"

// The install engine's status names the events carry (the codes the engine reports).
const std::map<int32_t, std::string>& BrenkStatusNames();
// The download engine's error names, -100 to 0.
const std::map<int32_t, std::string>& DownloadStatusNames();

class QTRWrapperImpl : public QTRWrapper {
 public:
  using Params = std::map<std::string, std::string>;
  using OrderedParams = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kClientAppName = "zvlc_client";
  static constexpr const char* kClientAppVersion = "2.8.0.27";
  static constexpr const char* kPrefix = "zvlc";

  explicit QTRWrapperImpl(std::unique_ptr<InstallerFactsSource> source);
  ~QTRWrapperImpl() override;

  void sendServiceEvent(const std::string& eventType) override;
  void sendServiceEventWithParams(const std::string& eventType, const Params& params) override;
  void setProxyCredentials(const std::string& user, const std::string& password) override;
  void sendProxyModeEvent() override;
  void sendQuitEvent() override;
  void sendBootstrapDownloadRetryEvent(const std::string& errorCode) override;
  void sendPiiNoticeEvent(const Params& params, bool alreadyAccepted) override;
  // Stage 1 is the carousel's load start, any other its end.
  void sendCarouselLoadEvent(int32_t stage) override;
  void sendBootstrapDownloadStartEvent() override;
  void sendBootstrapDownloadEndEvent(const EngineProgressRecord& progress) override;
  void sendBootstrapDownloadFatalErrorEvent(const std::string& errorCode,
                                            const std::string& subCode, bool cancelled,
                                            const EngineProgressRecord& progress) override;
  void sendBootstrapInstallStartEvent() override;
  void sendBootstrapInstallEndEvent() override;
  void sendBootstrapInstallFatalErrorEvent(const std::string& errorCode) override;

  // False, and nothing sent, for a repeat.
  bool sendCarouselLoad(bool start);
  // The common sending step; true.
  bool sendEvent(const std::string& code, const Params& params,
                 const EngineProgressRecord* progress, bool atOnce);
  // The properties of an event in the order they are added, a caller's parameter replacing a
  // common one and moving after it.
  OrderedParams buildProperties(const std::string& code, const Params& params,
                                const EngineProgressRecord* progress,
                                std::string* userGuidOut = nullptr);

  const std::string& bitnessText() const { return bitnessText_; }
  const std::string& osVersionText() const { return osVersionText_; }

  std::atomic<bool> downloadStarted{false};
  std::atomic<bool> installStarted{false};
  std::atomic<bool> carouselLoadStartSent{false};
  std::atomic<bool> carouselLoadEndSent{false};
  // The proxy-mode event goes out once per process.
  static std::atomic<bool> proxyModeEventSent;

 private:
  // The user's GUID and country of this event; the country is latched from the profile.
  void userValues(const InstallerFacts& facts, std::string& guid, std::string& country);

  std::unique_ptr<InstallerFactsSource> source_;
  // Without a service address in the settings nothing is sent: the built-in hosts never resolve.
  const bool configured_;
  const char* descriptor_ = nullptr;
  std::string bitnessText_;
  std::string osVersionText_;
  // Held while an event's user values are read and latched.
  std::mutex mutex_;
};
