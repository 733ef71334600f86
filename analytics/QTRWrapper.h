/*
 * Declares the interface through which the installer reports tracking events, with one
 * implementation that logs only the name of the called method and one that records calls with
 * their arguments. Callers reach the current object through getInstance, which forwards to a
 * ServiceSingleton over QTRWrapper and NullQTRWrapper, and setCreator hands that singleton a
 * factory for another implementation. The base class also carries data about the run that sits
 * beside the event calls: public fields that are read and written directly, and two user values
 * reached through setters and getters.
 */
#pragma once

// The event-tracking wrapper: what the core sends and sets; the real sender comes later.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SeamSupport.h"

// The install engine's download summary as the bootstrap download events report it.
struct EngineProgressRecord {
  float downloadPercent = 0;    // of the download alone, 0 to 100
  float downloadRate = 0;       // bytes per second
  int32_t buttonClickTime = 0;  // seconds since the epoch
  std::string subCodeDetail;
  int32_t status = 0;           // the engine's error code
};

// A pure virtual method added here must also be implemented in NullQTRWrapper and
// RecordingQTRWrapper, or both become abstract and can no longer be created.
class QTRWrapper {
 public:
  // Creators return a unique_ptr to this base class, so deletion through it has to reach the
  // derived destructor.
  virtual ~QTRWrapper() = default;

  // The process-wide wrapper, made on first use; destroyInstance deletes it.
  static QTRWrapper* getInstance();
  // Pointers taken from getInstance earlier are dangling after this call, so fetch the wrapper
  // anew for each use instead of keeping it.
  static void destroyInstance();
  static void setCreator(std::function<std::unique_ptr<QTRWrapper>()> creator);

  virtual void sendServiceEvent(const std::string& eventName) = 0;
  virtual void sendServiceEventWithParams(const std::string& eventName,
                                          const std::map<std::string, std::string>& params) = 0;
  virtual void setProxyCredentials(const std::string& user, const std::string& password) = 0;
  // A service event "btx-proxy-mode": the proxy asked for credentials.
  virtual void sendProxyModeEvent() = 0;
  virtual void sendQuitEvent() = 0;
  virtual void sendBootstrapDownloadRetryEvent(const std::string& errorName) = 0;
  virtual void sendPiiNoticeEvent(const std::map<std::string, std::string>& params,
                                  bool acceptedBefore) = 0;
  virtual void sendCarouselLoadEvent(int32_t stage) = 0;
  virtual void sendBootstrapDownloadStartEvent() = 0;
  virtual void sendBootstrapDownloadEndEvent(const EngineProgressRecord& progress) = 0;
  // The status and sub-status come as names already turned into text; the engine's numeric code
  // travels separately in progress.status.
  virtual void sendBootstrapDownloadFatalErrorEvent(const std::string& statusName,
                                                    const std::string& subStatusName,
                                                    bool cancelled,
                                                    const EngineProgressRecord& progress) = 0;
  virtual void sendBootstrapInstallStartEvent() = 0;
  virtual void sendBootstrapInstallEndEvent() = 0;
  // Takes the status name alone: install failures carry no progress record, unlike download
  // failures.
  virtual void sendBootstrapInstallFatalErrorEvent(const std::string& statusName) = 0;

  // Set by the core; sent with the events.
  std::string installMode;          // "Update", "UPQ", "ESD-Update" or "ESD"
  // A plain string like its neighbours, with no lock in this class: a write on one thread must not
  // overlap a read on another.
  std::string versionOnMachine;     // installed desktop-app version
  std::string installStatusText;    // the install engine's status XML
  // Look codes up with find when they may be missing, since operator[] would insert an empty name
  // for an unknown code.
  std::map<int32_t, std::string> installStatusNames;  // engine status code to its name

  // The signed-in user the events carry; the elevated child learns them from the user's process.
  void setUserGuid(const std::string& value) { userGuid_.set(value); }
  // Returns a copy, so text a caller already holds does not change when a new value is set.
  std::string userGuid() const { return userGuid_.get(); }
  void setCountryCode(const std::string& value) { countryCode_.set(value); }
  std::string countryCode() const { return countryCode_.get(); }

 private:
  // Private, so reads and writes from outside go through the get and set calls above.
  seams::SharedText userGuid_;
  seams::SharedText countryCode_;
};

// Each override ignores its arguments and logs a fixed method name, so user names, passwords and
// event parameters are not passed to the log from here.
class NullQTRWrapper : public QTRWrapper {
 public:
  void sendServiceEvent(const std::string&) override { log("sendServiceEvent"); }
  void sendServiceEventWithParams(const std::string&,
                                  const std::map<std::string, std::string>&) override {
    log("sendServiceEventWithParams");
  }
  void setProxyCredentials(const std::string&, const std::string&) override {
    log("setProxyCredentials");
  }
  void sendProxyModeEvent() override { log("sendProxyModeEvent"); }
  void sendQuitEvent() override { log("sendQuitEvent"); }
  void sendBootstrapDownloadRetryEvent(const std::string&) override {
    log("sendBootstrapDownloadRetryEvent");
  }
  void sendPiiNoticeEvent(const std::map<std::string, std::string>&, bool) override {
    log("sendPiiNoticeEvent");
  }
  void sendCarouselLoadEvent(int32_t) override { log("sendCarouselLoadEvent"); }
  void sendBootstrapDownloadStartEvent() override { log("sendBootstrapDownloadStartEvent"); }
  void sendBootstrapDownloadEndEvent(const EngineProgressRecord&) override {
    log("sendBootstrapDownloadEndEvent");
  }
  void sendBootstrapDownloadFatalErrorEvent(const std::string&, const std::string&, bool,
                                            const EngineProgressRecord&) override {
    log("sendBootstrapDownloadFatalErrorEvent");
  }
  void sendBootstrapInstallStartEvent() override { log("sendBootstrapInstallStartEvent"); }
  void sendBootstrapInstallEndEvent() override { log("sendBootstrapInstallEndEvent"); }
  void sendBootstrapInstallFatalErrorEvent(const std::string&) override {
    log("sendBootstrapInstallFatalErrorEvent");
  }

 private:
  // The name is typed by hand in each override, so renaming a method means changing its literal as
  // well.
  static void log(const char* method) { seams::LogNullCall("NullQTRWrapper", method); }
};

// Records every event with its arguments (progress records as
// "percent/rate/click time/detail/status").
class RecordingQTRWrapper : public QTRWrapper {
 public:
  // Public, so whoever holds the wrapper can read the calls back directly. Only the virtual
  // methods are recorded: setting installMode or calling setUserGuid leaves no entry.
  seams::CallRecorder recorder;

  void sendServiceEvent(const std::string& eventName) override {
    recorder.record("sendServiceEvent", eventName);
  }
  void sendServiceEventWithParams(const std::string& eventName,
                                  const std::map<std::string, std::string>& params) override {
    recorder.record("sendServiceEventWithParams", eventName, params);
  }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    recorder.record("setProxyCredentials", user, password);
  }
  void sendProxyModeEvent() override { recorder.record("sendProxyModeEvent"); }
  void sendQuitEvent() override { recorder.record("sendQuitEvent"); }
  void sendBootstrapDownloadRetryEvent(const std::string& errorName) override {
    recorder.record("sendBootstrapDownloadRetryEvent", errorName);
  }
  void sendPiiNoticeEvent(const std::map<std::string, std::string>& params,
                          bool acceptedBefore) override {
    recorder.record("sendPiiNoticeEvent", params, acceptedBefore);
  }
  void sendCarouselLoadEvent(int32_t stage) override {
    recorder.record("sendCarouselLoadEvent", stage);
  }
  void sendBootstrapDownloadStartEvent() override {
    recorder.record("sendBootstrapDownloadStartEvent");
  }
  void sendBootstrapDownloadEndEvent(const EngineProgressRecord& progress) override {
    // The record is flattened to one string first, so it takes up a single argument in the
    // recorded call.
    recorder.record("sendBootstrapDownloadEndEvent", text(progress));
  }
  void sendBootstrapDownloadFatalErrorEvent(const std::string& statusName,
                                            const std::string& subStatusName, bool cancelled,
                                            const EngineProgressRecord& progress) override {
    recorder.record("sendBootstrapDownloadFatalErrorEvent", statusName, subStatusName, cancelled,
                    text(progress));
  }
  void sendBootstrapInstallStartEvent() override {
    recorder.record("sendBootstrapInstallStartEvent");
  }
  void sendBootstrapInstallEndEvent() override { recorder.record("sendBootstrapInstallEndEvent"); }
  void sendBootstrapInstallFatalErrorEvent(const std::string& statusName) override {
    recorder.record("sendBootstrapInstallFatalErrorEvent", statusName);
  }

 private:
  // std::to_string writes a float with six decimals: percent 50, rate 1024, click time 1700000000,
  // detail "disk" and status 3 give "50.000000/1024.000000/1700000000/disk/3". An empty detail
  // leaves two slashes in a row, so the status stays in fifth place. Expected strings that are
  // compared with a recording must follow this format exactly.
  static std::string text(const EngineProgressRecord& progress) {
    return std::to_string(progress.downloadPercent) + "/" + std::to_string(progress.downloadRate) +
           "/" + std::to_string(progress.buttonClickTime) + "/" + progress.subCodeDetail + "/" +
           std::to_string(progress.status);
  }
};

using QTRWrapperSingleton = seams::ServiceSingleton<QTRWrapper, NullQTRWrapper>;
// Defined down here because the singleton alias names NullQTRWrapper, which has to be declared
// first. The inline keyword lets several source files include this header without clashing
// definitions.
inline QTRWrapper* QTRWrapper::getInstance() { return QTRWrapperSingleton::get(); }
inline void QTRWrapper::destroyInstance() { QTRWrapperSingleton::destroy(); }
inline void QTRWrapper::setCreator(std::function<std::unique_ptr<QTRWrapper>()> creator) {
  // The function was taken by value, so moving it on avoids a second copy of whatever it captured.
  QTRWrapperSingleton::setCreator(std::move(creator));
}
