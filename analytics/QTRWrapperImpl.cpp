/*
 * Turns the installer's milestones and service events into calls on the event-tracking library.
 * The send methods choose an event code and a few parameters and hand them to sendEvent, which
 * lets buildProperties gather a fresh set of installer facts, then creates the event, adds the
 * properties in order and sends it. Whether a service is configured is decided once, in the
 * constructor; without one, sendEvent returns before doing any work. The two start events set
 * flags that the later download and install events check, so a start has to come first. Atomic
 * flags keep the proxy-mode and carousel events from repeating.
 */
#include "QTRWrapperImpl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#include "AnalyticsUtils.h"
#include "InstallResultParams.h"
#include "LogCallback.h"
#include "OSInfo.h"
#include "QTRFacade.h"

namespace {

constexpr int kProductionEnvironment = 7;
constexpr int kStageEnvironment = 4;
constexpr int kSendAtOnce = 1;
constexpr int kSendQueued = 2;

const char kServiceEvent[] = "ZVLC_SERVICE";

// Gives consecutive codes to the suffixes, beginning at first, so the order of the list is the
// numbering. Adding or dropping a suffix in the middle renames the codes after it: with first 21,
// the third suffix, INSUFFICIENT_FREE_DISK_SPACE, gets 23.
void AddRange(std::map<int32_t, std::string>& names, int32_t first,
              std::initializer_list<const char*> suffixes) {
  int32_t code = first;
  for (const char* suffix : suffixes) names[code++] = std::string("BRENK_STATUS_") + suffix;
}

// Replace-and-move-to-end, as the library treats a property added twice.
void Put(QTRWrapperImpl::OrderedParams& list, const std::string& name, const std::string& value) {
  // remove_if only moves the kept entries forward; erase then cuts off the leftover tail. This has
  // to come before the append, or it would take out the new entry as well.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::pair<std::string, std::string>& entry) {
                              return entry.first == name;
                            }),
             list.end());
  list.emplace_back(name, value);
}

// The install engine's result parameters, in document order; none when the XML is absent or
// does not parse.
void AddInstallResultParams(const std::string& xml, QTRWrapperImpl::OrderedParams& list) {
  if (xml.empty()) return;
  std::vector<std::pair<std::string, std::string>> params;
  ReadInstallResultParams(xml, params);
  // Going through Put lets a result parameter replace a common property added earlier under the
  // same name; of two results with one name, the later wins.
  for (const auto& param : params) Put(list, param.first, param.second);
}

// A number the engine measured, cut to an integer: one that is not finite counts as 0, one out
// of range as the nearest end.
int64_t Truncated(double value) {
  if (!std::isfinite(value)) return 0;
  // Casting a double outside the int64_t range is undefined in C++, so both ends are handled
  // before the cast. The limit 9.2e18 lies a little inside the true end of about 9.223e18, so
  // values between the two also become the end value. Within the limits the fraction is dropped
  // towards zero: 45.9 gives 45 and -2.7 gives -2.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace

std::atomic<bool> QTRWrapperImpl::proxyModeEventSent{false};

// Built once, on the first call; C++ makes the initialisation of a local static thread-safe. The
// codes come in runs with gaps between them, such as 6 to 20, so an arbitrary code should be
// looked up with find, since at throws for a missing one.
const std::map<int32_t, std::string>& BrenkStatusNames() {
  static const std::map<int32_t, std::string> names = [] {
    std::map<int32_t, std::string> table;
    AddRange(table, 0,
             {"SUCCESS", "ERROR", "INVALID_LIBRARY_REF", "INVALID_ARGUMENTS",
              "PACKAGE_NOT_GENUINE", "PACKAGE_NOT_INSTALLED"});
    AddRange(table, 21,
             {"INCOMPATIBLE_OS", "CASE_SENSITIVE_VOLUME", "INSUFFICIENT_FREE_DISK_SPACE",
              "NO_ADMIN_PRIVILEGE", "INVALID_ARCHITECTURE"});
    AddRange(table, 41,
             {"FILE_NOT_FOUND", "FILE_CORRUPTED", "FILE_COPY_ERROR", "FILE_CREATE_ERROR",
              "FILE_DELETE_ERROR", "FILE_EXTRACTION_ERROR", "FILE_SET_PERMISSIONS_ERROR",
              "FILE_CORRUPTED_APPLICATION_XML", "FILE_CORRUPTED_BRENKX", "FAILED_TO_BACKUP"});
    AddRange(table, 62,
             {"DATABASE_INIT_ERROR", "DATABASE_CLOSE_ERROR", "DATABASE_DELETE_ERROR",
              "INVALID_RELATIONSHIP_TYPE", "INVALID_APPLET_TYPE"});
    AddRange(table, 71,
             {"BTX_RUNNING_FROM_NETWORK_PATH", "BRENK_VALIDATION_FAILURE",
              "VL_HELPER_VALIDATION_FAILURE"});
    AddRange(table, 81,
             {"ZORVO_INSTALLER_RUNNING", "ZAM_RUNNING", "ZAM_CLOSE_ERROR", "NOTIFIER_RUNNING",
              "NOTIFIER_CLOSE_ERROR", "ZVL_RUNNING", "MSI_INSTALLER_RUNNING",
              "ZAMDETECTPLUGIN_LOADED", "ZVL_FAILED_TO_QUIT"});
    AddRange(table, 101, {"UNINSTALL_FAILED", "UNINSTALL_PARTIAL_SUCCESS"});
    // The run ends at 215, DOWNLOAD_CANCELED, the fifteenth suffix counted from 201.
    AddRange(table, 201,
             {"DOWNLOAD_ERROR", "DOWNLOAD_EXTRACTION_ERROR", "DOWNLOAD_SIGN_CHECK_ERROR",
              "DOWNLOAD_FILE_HANDLING_ERROR", "DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR",
              "DOWNLOAD_NETWORK_UNAVAILABLE", "DOWNLOAD_SERVER_UNRESPONSIVE",
              "DOWNLOAD_OUTPUT_DISK_FULL", "DOWNLOAD_WRITE_PERMISSION",
              "DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED", "DOWNLOAD_INVALID_CONFIGURATION",
              "DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED", "DOWNLOAD_HTTP_INVALID_URL",
              "DOWNLOAD_DATA_VALIDATION_ERROR", "DOWNLOAD_CANCELED"});
    return table;
  }();
  return names;
}

// The codes are written out one by one because they are not consecutive: -4 is followed by -7, and
// -5 has no entry. A lookup has to allow for a missing code.
const std::map<int32_t, std::string>& DownloadStatusNames() {
  // The download engine's public error codes (download/engine/DownloadErrorCodes.h).
  static const std::map<int32_t, std::string> names = {
      {0, "ERROR_NONE"},
      {-4, "ERROR_HTTP_INVALID_URL"},
      {-7, "ERROR_CLIENT_AUTHENTICATION_REQUIRED"},
      {-8, "ERROR_PROXY_AUTHENTICATION_REQUIRED"},
      {-9, "ERROR_UNKNOWN"},
      {-10, "ERROR_INVALID_CONFIGURATION"},
      {-15, "ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
      {-20, "ERROR_WRITE_PERMISSION"},
      {-30, "ERROR_OUTPUT_DISK_FULL"},
      {-40, "ERROR_HTTP_FAILURE"},
      {-45, "ERROR_SERVER_UNRESPONSIVE"},
      {-50, "ERROR_NETWORK_UNAVAILABLE"},
      {-55, "ERROR_BITS_SWAPPED_ON_SERVER"},
      {-60, "ERROR_DOWNLOAD_FILE_INVALID"},
      {-70, "ERROR_FILE_HANDLING"},
      {-80, "ERROR_BAD_PATH_NAME"},
      {-90, "ERROR_PATH_TOO_LONG"},
      {-100, "ERROR_RENAME_FAILED"},
  };
  return names;
}

// Takes over the source, which must not be null because its facts are read at once. configured_ is
// const, so the constructor, sendEvent and the destructor agree for the object's whole life on
// whether the library was initialised.
QTRWrapperImpl::QTRWrapperImpl(std::unique_ptr<InstallerFactsSource> source)
    : source_(std::move(source)),
      configured_(AnalyticsFramework::isServiceConfigured("eventTracking")) {
  installMode = "Fresh";
  const InstallerFacts facts = source_->facts();
  if (configured_) {
    // The environment is chosen here once; a later change in the facts does not move the events to
    // the other one.
    QTRInitialize(source_->logger(), facts.stageEnvironment ? kStageEnvironment
                                                            : kProductionEnvironment,
                  nullptr, nullptr);
    QTRCreateClientAppDescriptor(&descriptor_, kClientAppName, kClientAppVersion, kPrefix);
  } else {
    quenta::ProgramLogCallback(30, "YRTB", "QTRWrapper", "", "", "%s",
                               "No event-tracking service in the settings: events are not sent");
  }
  quenta::OSVersionInfo version;
  // Version numbers 14, 2 and 1 become "14.2.1". If the query fails the text stays empty, and
  // buildProperties still adds OSVersion with that empty value.
  if (quenta::GetCurrentOSVersion(version)) {
    osVersionText_ = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  }
  installStatusNames = BrenkStatusNames();
  // The program is 64-bit only; a failed query still reports the bitness it runs with.
  int32_t bitness = 64;
  // Set again because the query was given the variable itself, so its content after a failure is
  // not relied on.
  if (!quenta::GetCurrentOSBitness(bitness)) bitness = 64;
  bitnessText_ = std::to_string(bitness);
}

// Drains the library before terminating it, so that queued events get their chance to leave. An
// unconfigured object never initialised the library and so leaves it alone.
QTRWrapperImpl::~QTRWrapperImpl() {
  if (!configured_) return;
  QTRDrainEvents(20);
  QTRTerminate();
}

// Prefers the values already held by the wrapper and falls back to the profile in the given facts.
// Either output may stay empty, in which case buildProperties leaves out the country, while
// sendEvent still passes the empty GUID.
void QTRWrapperImpl::userValues(const InstallerFacts& facts, std::string& guid,
                                std::string& country) {
  std::lock_guard<std::mutex> lock(mutex_);
  guid = userGuid();
  if (guid.empty()) guid = facts.profile.userGuid;
  country = countryCode();
  // Only a non-empty profile country is stored, so an early event without a profile does not stop
  // a later one from supplying it. The GUID fallback is not stored and is read from the profile
  // again for the next event.
  if (country.empty() && !facts.profile.countryCode.empty()) {
    country = facts.profile.countryCode;
    setCountryCode(country);
  }
}

// Works from one snapshot of the facts, so the properties taken from it agree with each other.
// Later additions win over earlier ones with the same name: common facts first, then the caller's
// parameters, then the progress figures. userGuidOut, when given, receives the GUID, which is not
// itself a property in the list.
QTRWrapperImpl::OrderedParams QTRWrapperImpl::buildProperties(
    const std::string& code, const Params& params, const EngineProgressRecord* progress,
    std::string* userGuidOut) {
  const InstallerFacts facts = source_->facts();
  std::string guid, country;
  userValues(facts, guid, country);
  if (userGuidOut != nullptr) *userGuidOut = guid;
  OrderedParams list;
  // For facts that are left out when unknown; the plain Put calls add their property even when the
  // value is empty.
  auto putIf = [&](const char* name, const std::string& value) {
    if (!value.empty()) Put(list, name, value);
  };
  Put(list, "OS", "mac");
  putIf("Product_ID", facts.sapCode);
  Put(list, "ZVLC_Install_Mode", installMode);
  Put(list, "ZVLC_BTX_Version", kClientAppVersion);
  putIf("ZVLC_Version_Downloading", facts.zvlVersion);
  putIf("ZVLC_Version_On_Machine", versionOnMachine);
  Put(list, "OSBit", bitnessText_);
  Put(list, "ZVLC_OSBitness", bitnessText_);
  Put(list, "btxSessionID", facts.sessionId);
  Put(list, "webContext", facts.contextParams);
  Put(list, "source", "YRT");
  putIf("countryCode", country);
  // An ID given as an option wins; the framework is asked for one only when the option is empty.
  // The installer workflow ID below follows the same rule with its own kind.
  Put(list, "btxWorkflowID",
      !facts.workflowIdOption.empty()
          ? facts.workflowIdOption
          : AnalyticsFramework::getWorkflowID(AnalyticsFramework::kWorkflowIdKindEvents));
  Put(list, "btxInstallerWorkflowID",
      !facts.installerWorkflowIdOption.empty()
          ? facts.installerWorkflowIdOption
          : AnalyticsFramework::getWorkflowID(AnalyticsFramework::kWorkflowIdKindInstaller));
  putIf("Organization_IDs", facts.profile.orgIds);
  // Only the two events that close an installation carry the engine's results. They are added
  // before OSVersion, OS_Lang and rznWorkflow, so those three replace any result with the same
  // name.
  if (code == "ZVLC_BOOTSTRAP_INSTALL_FATAL_ERROR" || code == "ZVLC_BOOTSTRAP_INSTALL_END")
    AddInstallResultParams(installStatusText, list);
  Put(list, "OSVersion", osVersionText_);
  Put(list, "OS_Lang", facts.locale);
  Put(list, "rznWorkflow", facts.rznWorkflow);

  // Params is a sorted map, so these are added in key order, not in the order the caller wrote
  // them.
  for (const auto& entry : params) Put(list, entry.first, entry.second);

  // Needs both a record and one of the two closing download events; a record passed with another
  // code is ignored. Coming last, these figures also replace caller parameters of the same name.
  if (progress != nullptr &&
      (code == "ZVLC_BOOTSTRAP_DL_END" || code == "ZVLC_BOOTSTRAP_DL_FATAL_ERROR")) {
    Put(list, "ZVLC_DL_Complete_BefCancel", std::to_string(Truncated(progress->downloadPercent)));
    Put(list, "ZVLC_Install_Upgrade_BtnClickTime", std::to_string(progress->buttonClickTime));
    // Bits per second.
    Put(list, "QUENTA_DownloadRate",
        std::to_string(Truncated(static_cast<double>(progress->downloadRate) * 8.0)));
    Put(list, "Error_Subcode_Download_Detail", progress->subCodeDetail);
  }
  return list;
}

// The GUID the library writes to eventGuid ties the steps together: the event must be created
// before properties are added under it, and the properties must be added before it is sent. Values
// go over as C strings, so text after an embedded null character would be lost.
bool QTRWrapperImpl::sendEvent(const std::string& code, const Params& params,
                               const EngineProgressRecord* progress, bool atOnce) {
  // Reports true here too, so the result does not tell whether anything was sent.
  if (!configured_) return true;
  std::string guid;
  const OrderedParams list = buildProperties(code, params, progress, &guid);
  char* eventGuid = nullptr;
  QTRCreateEvent(&eventGuid, code.c_str(), "NULL_SUB_CODE", guid.c_str(), nullptr, nullptr,
                 nullptr);
  for (const auto& entry : list)
    QTRAddEventProperty(eventGuid, entry.first.c_str(), entry.second.c_str());
  QTRSendEvent(descriptor_, eventGuid, atOnce ? kSendAtOnce : kSendQueued);
  return true;
}

void QTRWrapperImpl::setProxyCredentials(const std::string& user, const std::string& password) {
  QTRSetProxyCredentials(user.c_str(), password.c_str());
}

// The flag is set before sending, and also when no service is configured; the retry, end and
// fatal-error events of the download return early without it.
void QTRWrapperImpl::sendBootstrapDownloadStartEvent() {
  downloadStarted = true;
  sendEvent("ZVLC_BOOTSTRAP_DL_START", {}, nullptr, false);
}

// Counts only while the download is the current phase: a retry before its start or after the
// install has started is dropped.
void QTRWrapperImpl::sendBootstrapDownloadRetryEvent(const std::string& errorCode) {
  if (!downloadStarted || installStarted) return;
  sendEvent("ZVLC_BOOTSTRAP_DL_RETRY", {{"Error_Code", errorCode}}, nullptr, false);
}

void QTRWrapperImpl::sendBootstrapDownloadEndEvent(const EngineProgressRecord& progress) {
  if (!downloadStarted) return;
  sendEvent("ZVLC_BOOTSTRAP_DL_END", {}, &progress, false);
}

void QTRWrapperImpl::sendBootstrapDownloadFatalErrorEvent(const std::string& errorCode,
                                                          const std::string& subCode,
                                                          bool cancelled,
                                                          const EngineProgressRecord& progress) {
  if (!downloadStarted) return;
  // The elevation time is the fixed text "0"; only the action depends on the facts.
  Params params{{"Error_Code", errorCode},
                {"ZVLC_ELEVATION_TIME", "0"},
                {"ZVLC_ELEVATION_ACTION", source_->facts().elevated ? "YES" : "PRE_ELEVATION"},
                {"ZVLC_TypeCancel", cancelled ? "TRUE" : "FALSE"}};
  // A sub-code that is empty or the name of code 0, BRENK_STATUS_SUCCESS, says nothing about the
  // failure and is left out. at(0) cannot throw, as the table's first run begins at 0.
  if (!subCode.empty() && subCode != BrenkStatusNames().at(0)) params["Error_SubCode"] = subCode;
  // A cancelled download ends the installer: the event cannot wait for the queue.
  sendEvent("ZVLC_BOOTSTRAP_DL_FATAL_ERROR", params, &progress, cancelled);
}

// Opens the install phase: the install end and fatal-error events need this flag, and download
// retries stop once it is set.
void QTRWrapperImpl::sendBootstrapInstallStartEvent() {
  installStarted = true;
  sendEvent("ZVLC_BOOTSTRAP_INSTALL_START", {}, nullptr, false);
}

void QTRWrapperImpl::sendBootstrapInstallEndEvent() {
  if (!installStarted) return;
  sendEvent("ZVLC_BOOTSTRAP_INSTALL_END", {}, nullptr, false);
}

void QTRWrapperImpl::sendBootstrapInstallFatalErrorEvent(const std::string& errorCode) {
  if (!installStarted) return;
  sendEvent("ZVLC_BOOTSTRAP_INSTALL_FATAL_ERROR", {{"Error_Code", errorCode}}, nullptr, false);
}

void QTRWrapperImpl::sendServiceEvent(const std::string& eventType) {
  sendEvent(kServiceEvent, {{"eventType", eventType}}, nullptr, false);
}

void QTRWrapperImpl::sendServiceEventWithParams(const std::string& eventType,
                                                const Params& params) {
  // Works on a copy because the caller's map is const; the assignment below then overrides any
  // eventType the caller had put in it.
  Params withType = params;
  withType["eventType"] = eventType;
  sendEvent(kServiceEvent, withType, nullptr, false);
}

void QTRWrapperImpl::sendProxyModeEvent() {
  // exchange sets the flag and returns its old value in one step, so of several threads arriving
  // together exactly one sees false and goes on to send.
  if (proxyModeEventSent.exchange(true)) return;
  quenta::ProgramLogCallback(10, "YRTB", "QTRWrapper", "", "", "%s",
                             "Sending proxy QTR event : eventType : btx-proxy-mode");
  sendServiceEvent("btx-proxy-mode");
}

// Start and end have separate flags, so each can go out once per object, and neither waits for the
// other.
bool QTRWrapperImpl::sendCarouselLoad(bool start) {
  std::atomic<bool>& sent = start ? carouselLoadStartSent : carouselLoadEndSent;
  if (sent.exchange(true)) return false;
  sendServiceEvent(start ? "btx-carousel-load-start" : "btx-carousel-load-end");
  return true;
}

void QTRWrapperImpl::sendCarouselLoadEvent(int32_t stage) { sendCarouselLoad(stage == 1); }

// Sends the same parameters twice: first as a service event, then under a consent code of its own.
// Both carry the eventType set here, whatever the caller passed.
void QTRWrapperImpl::sendPiiNoticeEvent(const Params& params, bool alreadyAccepted) {
  Params withType = params;
  withType["eventType"] = alreadyAccepted ? "btx-pii-already-accepted" : "btx-pii-notice-continue";
  sendEvent(kServiceEvent, withType, nullptr, false);
  // The fresh acceptance's code ends in one blank; the receiving side expects it so.
  sendEvent(alreadyAccepted ? "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED"
                            : "DATA_COLLECTION_CONSENT_ACCEPTED ",
            withType, nullptr, false);
}

void QTRWrapperImpl::sendQuitEvent() {
  const InstallerFacts facts = source_->facts();
  Params params{{"eventType", "btx-quit-clicked"}};
  // The remaining minutes and the progress are added on screen 11 alone; on other screens the
  // three keys are absent, not zero.
  if (facts.screen == 11) {
    params["minutes-left-min"] = std::to_string(facts.minutesLeftMin);
    params["minutes-left-max"] = std::to_string(facts.minutesLeftMax);
    params["progress-while-quit"] = std::to_string(facts.progressPercent);
  }
  if (!facts.errorText.empty()) params["error-code-while-quit"] = facts.errorText;
  if (!facts.subErrorText.empty()) params["sub-error-code-while-quit"] = facts.subErrorText;
  params["screen-while-quit"] = facts.screenName;
  // Whole seconds since the screen was set: set at 1000 and quit at 1042 gives "42". Without a
  // positive set time it is "0", not the time since 1970.
  params["screen-time-elapsed"] =
      std::to_string(facts.screenSetTime > 0 ? time(nullptr) - facts.screenSetTime : 0);
  params["current-workflow-state"] = facts.stateName;
  sendEvent(kServiceEvent, params, nullptr, false);
}
