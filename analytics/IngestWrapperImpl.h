#pragma once

// The ingest wrapper: one table of common parameters describing the installer run, merged into
// every ingest event the installer sends.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IngestWrapper.h"
#include "InstallerFacts.h"

// An error description as it may leave the machine: nothing that looks like a bearer token or
// a token document, no control characters, at most kMaxErrorDescription bytes.
constexpr size_t kMaxErrorDescription = 512;
std::string SafeErrorDescription(const std::string& text);

class IngestWrapperImpl : public IngestWrapper {
 public:
  using Params = std::map<std::string, std::string>;

  static constexpr const char* kProject = "vlinstaller-service";
  static constexpr const char* kIngestType = "ostrel";
  static constexpr const char* kInstallerVersion = "2.8.0.27";

  explicit IngestWrapperImpl(std::unique_ptr<InstallerFactsSource> source);
  // Joins the CPU-detail thread, drains the queue for at most 20 s and ends the library.
  ~IngestWrapperImpl() override;

  void init(bool isEsd) override;
  // 0 when the event was created, filled and queued, else 1.
  uint32_t sendEvent(const std::string& contextGuid, const std::string& subcategory,
                     const std::string& type, const std::string& subtype,
                     const std::string& value, const Params& extraParams) override;
  void sendErrorEvent(const std::string& contextGuid, const std::string& subcategory,
                      const std::string& subtype, int32_t errorCode,
                      const std::string& errorType, const std::string& errorDesc,
                      int32_t subErrorCode, const Params& extraParams) override;
  void setProxyCredentials(const std::string& user, const std::string& password) override;
  void sendQuitClickedEvent() override;
  void addBRENKStatusData(const std::string& statusXml, Params& params) override;
  // False, params untouched, when the XML does not parse.
  bool addBRENKStatusData(const std::string& statusXml, Params& params, std::string& summary);
  std::string getWorkflowName() override;
  void addQuitTimeParams(Params& params) override;
  void addErrorParams(Params& params) override;
  void addScreenParams(Params& params) override;

  bool sendIngestEvent(const Params& params);
  // The event's parameters merged into a copy of the common table: the common value wins,
  // except "event.workflow", where the event's value does.
  static Params mergeParams(const Params& common, const Params& params);
  // A copy of the common table, taken under its lock.
  Params commonParams() const;
  const std::string& userAgent() const { return userAgent_; }

 private:
  void addCommonParams(bool isEsd, const InstallerFacts& facts);
  // Holds mutex_.
  void addUserParams(const InstallerFacts& facts);
  void buildUserAgent();
  void cpuDetailsThreadProc();
  std::string getWorkflowName(const InstallerFacts& facts) const;

  std::unique_ptr<InstallerFactsSource> source_;
  // Read once; every queued send points at it until the queue is drained.
  const std::string apiKey_;
  // Without a service address in the settings nothing is sent: the built-in hosts never resolve.
  const bool configured_;
  int64_t osMajor_ = 0, osMinor_ = 0, osPatch_ = 0;
  std::string osVersionText_;
  std::string userAgent_;
  std::string bitnessText_;
  mutable std::mutex mutex_;
  Params commonParams_;
  std::thread cpuThread_;
};
