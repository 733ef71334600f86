/*
 * Defines the interface through which the core reports analytics events, with one variant that
 * logs calls and one that records them. Callers reach the process-wide instance through
 * getInstance, let the add operations fill a parameter map, and pass that map to sendEvent or
 * sendErrorEvent. The base class also holds state the events draw on: the update flag, the version
 * found on the machine and the user values received from another process.
 */
#pragma once

// The ingest wrapper: what the core sends and sets; the real sender comes later.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SeamSupport.h"

// Sending and the add operations are left to the derived classes; the flags and user values live
// here, so they are available whichever implementation is in use.
class IngestWrapper {
 public:
  virtual ~IngestWrapper() = default;

  // The process-wide wrapper, made on first use; destroyInstance deletes it.
  static IngestWrapper* getInstance();
  static void destroyInstance();
  // The creator hands over ownership through the unique_ptr.
  static void setCreator(std::function<std::unique_ptr<IngestWrapper>()> creator);

  // In IngestWrapperImpl this fills the parameters common to all events, so it belongs before the
  // first send. isEsd affects the component name reported.
  virtual void init(bool isEsd) = 0;
  // The status is informational only; callers ignore it.
  virtual uint32_t sendEvent(const std::string& context, const std::string& subcategory,
                             const std::string& type, const std::string& subtype,
                             const std::string& value,
                             const std::map<std::string, std::string>& extraParams) = 0;
  // Returns nothing, so a failed send cannot be seen by the caller.
  virtual void sendErrorEvent(const std::string& context, const std::string& subcategory,
                              const std::string& subtype, int32_t errorCode,
                              const std::string& errorType, const std::string& description,
                              int32_t subCode,
                              const std::map<std::string, std::string>& extraParams) = 0;
  virtual void setProxyCredentials(const std::string& user, const std::string& password) = 0;
  virtual void sendQuitClickedEvent() = 0;
  // Adds what the status XML reports to params; the caller's map is changed in place.
  virtual void addBRENKStatusData(const std::string& statusXml,
                                  std::map<std::string, std::string>& params) = 0;

  // The analytics name of the current workflow step, by the current screen.
  virtual std::string getWorkflowName() = 0;
  // Add the time-left and progress values, the current error, or the current screen.
  virtual void addQuitTimeParams(std::map<std::string, std::string>& params) = 0;
  // Adds nothing when there is no current error, so it can be called without checking first.
  virtual void addErrorParams(std::map<std::string, std::string>& params) = 0;
  virtual void addScreenParams(std::map<std::string, std::string>& params) = 0;

  // Follows isUpdate at the moment of the call, so the name can change during a run once the core
  // learns that this is an update.
  std::string getInstallWorkflowName() const {
    return isUpdate ? "VLI Update" : "VLI Install";
  }

  // Set by the core and by the install engine's progress callback.
  std::atomic<bool> isUpdate{false};
  // Empty leaves the version parameters out of the events. It is a plain string without a lock,
  // unlike its atomic neighbours, so it must not be written while another thread sends an event.
  std::string versionOnMachine;
  std::atomic<bool> downloadStartSent{false};
  std::atomic<bool> installStartSent{false};

  // The signed-in user the events carry; the elevated child learns them from the user's process.
  void setUserGuid(const std::string& value) { userGuid_.set(value); }
  // Returned by value, so the caller's text does not change when another thread sets a new one.
  std::string userGuid() const { return userGuid_.get(); }
  void setUserServiceLevel(const std::string& value) { userServiceLevel_.set(value); }
  std::string userServiceLevel() const { return userServiceLevel_.get(); }
  void setUserServiceCode(const std::string& value) { userServiceCode_.set(value); }
  std::string userServiceCode() const { return userServiceCode_.get(); }
  void setCountryCode(const std::string& value) { countryCode_.set(value); }
  std::string countryCode() const { return countryCode_.get(); }

 private:
  // These four are used as a first choice only: IngestWrapperImpl writes them into the event and
  // then replaces them with the signed-in profile's values where those are not empty.
  seams::SharedText userGuid_;
  seams::SharedText userServiceLevel_;
  seams::SharedText userServiceCode_;
  seams::SharedText countryCode_;
};

// Sends nothing and leaves the callers' maps untouched. Just method names are logged, so
// credentials and event values do not reach the log through this class.
class NullIngestWrapper : public IngestWrapper {
 public:
  void init(bool) override { log("init"); }
  uint32_t sendEvent(const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&,
                     const std::map<std::string, std::string>&) override {
    log("sendEvent");
    // Zero is also what a successful send returns, so callers see no difference.
    return 0;
  }
  void sendErrorEvent(const std::string&, const std::string&, const std::string&, int32_t,
                      const std::string&, const std::string&, int32_t,
                      const std::map<std::string, std::string>&) override {
    log("sendErrorEvent");
  }
  void setProxyCredentials(const std::string&, const std::string&) override {
    log("setProxyCredentials");
  }
  void sendQuitClickedEvent() override { log("sendQuitClickedEvent"); }
  std::string getWorkflowName() override {
    log("getWorkflowName");
    // An empty name is also what IngestWrapperImpl gives for a screen it does not know.
    return "";
  }
  void addQuitTimeParams(std::map<std::string, std::string>&) override {
    log("addQuitTimeParams");
  }
  void addErrorParams(std::map<std::string, std::string>&) override { log("addErrorParams"); }
  void addScreenParams(std::map<std::string, std::string>&) override { log("addScreenParams"); }
  void addBRENKStatusData(const std::string&, std::map<std::string, std::string>&) override {
    log("addBRENKStatusData");
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullIngestWrapper", method); }
};

// Records each virtual call with its input arguments and answers with the preset values below,
// which can be changed before the call.
class RecordingIngestWrapper : public IngestWrapper {
 public:
  seams::CallRecorder recorder;
  // Set to something other than 0 to act out a failed send.
  uint32_t sendEventResult = 0;
  // Merged into the caller's map by addBRENKStatusData.
  std::map<std::string, std::string> statusParams;
  // Returned by getWorkflowName whatever the screen is.
  std::string workflowName = "Workflow";
  // Written over the caller's entries by the add operations.
  std::map<std::string, std::string> quitTimeParams{{"event.value", "60000"}};
  // Uses the same key as the real implementation, so code that reads the map afterwards finds what
  // it expects.
  std::map<std::string, std::string> errorParams{{"event.error_code", "42"}};
  std::map<std::string, std::string> screenParams{{"event.pagename", "page"}};

  void init(bool isEsd) override { recorder.record("init", isEsd); }
  uint32_t sendEvent(const std::string& context, const std::string& subcategory,
                     const std::string& type, const std::string& subtype,
                     const std::string& value,
                     const std::map<std::string, std::string>& extraParams) override {
    // The extra parameters are recorded with the call, so entries merged by the add operations can
    // be checked here.
    recorder.record("sendEvent", context, subcategory, type, subtype, value, extraParams);
    return sendEventResult;
  }
  void sendErrorEvent(const std::string& context, const std::string& subcategory,
                      const std::string& subtype, int32_t errorCode, const std::string& errorType,
                      const std::string& description, int32_t subCode,
                      const std::map<std::string, std::string>& extraParams) override {
    // Both codes are recorded even when zero, while IngestWrapperImpl leaves zero codes out of the
    // event.
    recorder.record("sendErrorEvent", context, subcategory, subtype, errorCode, errorType,
                    description, subCode, extraParams);
  }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    recorder.record("setProxyCredentials", user, password);
  }
  void sendQuitClickedEvent() override { recorder.record("sendQuitClickedEvent"); }
  std::string getWorkflowName() override {
    recorder.record("getWorkflowName");
    return workflowName;
  }
  void addQuitTimeParams(std::map<std::string, std::string>& params) override {
    // The map's earlier content is not recorded, just the fact of the call.
    recorder.record("addQuitTimeParams");
    // Assignment replaces an entry the caller already had: with the defaults, "event.value" is
    // "60000" afterwards whatever it was before.
    for (const auto& entry : quitTimeParams) params[entry.first] = entry.second;
  }
  void addErrorParams(std::map<std::string, std::string>& params) override {
    recorder.record("addErrorParams");
    for (const auto& entry : errorParams) params[entry.first] = entry.second;
  }
  void addScreenParams(std::map<std::string, std::string>& params) override {
    recorder.record("addScreenParams");
    for (const auto& entry : screenParams) params[entry.first] = entry.second;
  }
  void addBRENKStatusData(const std::string& statusXml,
                          std::map<std::string, std::string>& params) override {
    recorder.record("addBRENKStatusData", statusXml);
    // Unlike the loops above, insert keeps an entry the caller already has and adds just the
    // missing keys.
    params.insert(statusParams.begin(), statusParams.end());
  }
};

using IngestWrapperSingleton = seams::ServiceSingleton<IngestWrapper, NullIngestWrapper>;
// Defined after the class because the singleton alias names NullIngestWrapper, which must be
// declared first. Inline lets several sources include this header.
inline IngestWrapper* IngestWrapper::getInstance() { return IngestWrapperSingleton::get(); }
inline void IngestWrapper::destroyInstance() { IngestWrapperSingleton::destroy(); }
inline void IngestWrapper::setCreator(std::function<std::unique_ptr<IngestWrapper>()> creator) {
  IngestWrapperSingleton::setCreator(std::move(creator));
}
