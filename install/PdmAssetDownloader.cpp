/*
 * Fetches the application description and the product packages through download manager sessions
 * and turns their status codes into installer errors. Both downloads take the same path: check the
 * address, fill the init data, get a session from the factory, call Init and Start, then poll
 * until a final state or process shut-down. A session serves one attempt only. Failures reach the
 * workflow manager as a code with a recoverable flag, while a shut-down ends the download with
 * false and no error. Only the package download gets a second attempt, with other transfer
 * settings.
 */
#include "PdmAssetDownloader.h"

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "FeaturesData.h"
#include "FileOperations.h"
#include "OSInfo.h"
#include "StringUtils.h"
#include "PDM.h"
#include "PdmLoggerHolder.h"
#include "ServiceUrl.h"
#include "WorkflowManager.h"
#include "platform/Settings.h"

namespace {

const char kTag[] = "AssetDownloader";
constexpr std::chrono::milliseconds kPollInterval{100};
// The status an address refused before any download gets; it maps to its own installer error.
constexpr int32_t kRefusedAddressStatus = -4;

// Owns one download manager, so dropping the session destroys the manager too; result codes pass
// through unchanged.
class RealSession : public PdmAssetDownloader::Session {
 public:
  int32_t Init(const pdm::PdmInitData& data) override { return pdm_.Init(data); }
  int32_t Start() override { return pdm_.Start(); }
  int32_t GetProgress(pdm::PdmProgress& progress) override { return pdm_.GetProgress(progress); }
  int32_t GetStatus(pdm::PdmStatus& status) override { return pdm_.GetStatus(status); }

 private:
  pdm::PDM pdm_;
};


// States after which polling has nothing left to wait for. A pause on error counts as one, since
// no code here resumes a paused download.
bool IsFinalState(int32_t state) {
  return state == pdm::kPdmPausedOnError || state == pdm::kPdmFatal ||
         state == pdm::kPdmCompleted;
}

WorkflowManager* Workflow() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context ? context->workflowManager.get() : nullptr;
}

// Without a context or workflow manager nothing is recorded, and the caller's false is the only
// sign of the failure.
void SetError(int32_t code, bool recoverable, const char* text = nullptr) {
  WorkflowManager* workflow = Workflow();
  if (!workflow) return;
  if (text) workflow->setErrorText(text);
  workflow->setWorkflowError(code, recoverable ? 1 : 0);
}

bool ShuttingDown() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context && context->isShuttingDown;
}

}  // namespace

// An empty factory is replaced here, so makeSession_ can be called later without a check.
PdmAssetDownloader::PdmAssetDownloader(SessionFactory makeSession)
    : makeSession_(makeSession ? std::move(makeSession)
                               : SessionFactory([] { return std::make_unique<RealSession>(); })) {}

std::string PdmAssetDownloader::packageServiceURL() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  std::multimap<std::string, std::string> parameters;
  parameters.emplace("name", "Velmora");
  parameters.emplace("name", "VLBTX");
  if (context && context->featuresData && context->featuresData->hrvEnabled)
    parameters.emplace("name", "VLHRV");
  std::string platformName;
  getPlatformName(platformName);
  parameters.emplace("platform", platformName);
  quenta::OSVersionInfo os;
  std::string osVersion;
  if (quenta::GetCurrentOSVersion(os)) quenta::GetOSVersionStringFromOSVersion(os, osVersion);
  if (!osVersion.empty()) parameters.emplace("osVersion", osVersion);
  if (context && !context->zvlVersion.empty()) parameters.emplace("version", context->zvlVersion);

  std::string url = context ? context->configXml.getPackageServiceUrl() : std::string();
  bool first = true;
  // The multimap sorts by key and keeps equal keys in insertion order, so the query reads
  // name=Velmora, name=VLBTX, then osVersion, platform and version, whatever the order of the
  // emplace calls above. The repeated name key is why a plain map would lose products.
  for (const auto& [name, value] : parameters) {
    url += first ? "?" : "&";
    url += name + "=" + StringUtils::EscapeUnreserved(value);
    first = false;
  }
  CoreLog(kTag, 30, "", "The resolved URL for package service is %s", url.c_str());
  return url;
}

bool PdmAssetDownloader::isAcceptableDownloadUrl(const std::string& url) {
  return quenta::IsAcceptableServiceUrl(url, platform::GetSettings().allowLoopbackHttp);
}

// Translates a status code to an installer error: 0 stays 0, -60 becomes 205, and a code not in
// the table, such as -7, becomes 201. downloadAsset picks its retries by these mapped numbers, so
// a change in the table can also change what is retried.
int32_t PdmAssetDownloader::mapPdmError(int32_t code) {
  static const std::map<int32_t, int32_t> kErrors = {
      {0, 0},      {-230, 46},  {-220, 203}, {-190, 204}, {-60, 205}, {-50, 206}, {-45, 207},
      {-30, 208},  {-20, 209},  {-15, 210},  {-10, 211},  {-8, 212},  {-4, 213},  {-3, 214}};
  const auto found = kErrors.find(code);
  return found == kErrors.end() ? 201 : found->second;
}

int32_t PdmAssetDownloader::notify(int32_t* kind, void* data, uint64_t) {
  // Only kind 0 is read as a progress record; the cast would be wrong for the data of another
  // kind.
  if (kind && *kind == 0 && data) {
    const auto* progress = static_cast<const pdm::PdmProgress*>(data);
    std::cout << "Progress of PDM is " << progress->percent << std::endl;
  }
  return 0;
}

void PdmAssetDownloader::fillCommon(pdm::PdmInitData& data) const {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  pdm::PdmLoggerHolder::instance().setLogger(context ? context->getLogger() : nullptr,
                                             "Bootstrapper");
  data.validateSignature = false;
  // The session gets a plain pointer to this object, not ownership. Sessions are local to the
  // download calls, so they are gone before those calls return. The cast is needed because this
  // method is const.
  data.intercept = const_cast<PdmAssetDownloader*>(this);
  if (context && !context->proxyUser.empty()) {
    data.preference.proxyUserName = context->proxyUser;
    data.preference.proxyPassword = context->proxyPassword;
  }
}

PdmAssetDownloader::PollEnd PdmAssetDownloader::poll(Session& session, pdm::PdmStatus& status,
                                                     bool logStates) {
  for (;;) {
    pdm::PdmProgress progress;
    // Progress is read before the status, so once a final state is seen the status logged below is
    // at least as recent.
    session.GetProgress(progress);
    session.GetStatus(status);
    const bool finished = IsFinalState(progress.state);
    if (finished && logStates) {
      if (progress.state == pdm::kPdmPausedOnError)
        CoreLog(kTag, 50, "", "PDM paused with error in downloading Brenk with error %d",
                status.code);
      else if (progress.state == pdm::kPdmFatal)
        CoreLog(kTag, 50, "", "PDM stopped with fatal error in downloading Brenk with error %d",
                status.code);
      else
        CoreLog(kTag, 30, "", "PDM completed with error in downloading Brenk with error %d",
                status.code);
    }
    // Quitting must not wait for the download: the manager cancels it when it goes.
    if (!finished && ShuttingDown()) return PollEnd::kShutDown;
    std::this_thread::sleep_for(kPollInterval);
    if (finished) break;
  }
  // Read once more after the last pause, so the caller judges the code that stands 100 ms after
  // the final state was seen. On shut-down this is skipped and the status is only a snapshot.
  session.GetStatus(status);
  return PollEnd::kFinished;
}

bool PdmAssetDownloader::downloadApplicationsXML(std::string& path) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const std::string url = packageServiceURL();
  if (!isAcceptableDownloadUrl(url)) {
    CoreLog(kTag, 50, "", "Refusing the package service address %s", url.c_str());
    SetError(mapPdmError(kRefusedAddressStatus), false);
    return false;
  }
  pdm::PdmInitData data;
  fillCommon(data);
  data.kind = pdm::kPdmSingleFile;
  data.initiatorUrl = url;
  data.operationUrl = context ? context->getTempLocation() : std::string();
  data.fileName = "applications.xml";
  data.preference.isSingleStreamFileDownload = true;
  path = data.operationUrl.empty() ? std::string() : data.operationUrl + "/applications.xml";
  // A file left by an earlier run must not be taken for the result of this one. The path is set
  // before the download starts, so it names a file only when the method returns true.
  if (!path.empty()) FileUtils::DeleteFile(path);

  std::unique_ptr<Session> session = makeSession_();
  if (session->Init(data) != 0 || session->Start() != 0) {
    CoreLog(kTag, 50, "", "Failed to start the application description download");
    SetError(1, false, "ApplicationXMLDownloadFailure");
    return false;
  }
  pdm::PdmStatus status;
  if (poll(*session, status, false) == PollEnd::kShutDown) {
    CoreLog(kTag, 30, "", "Application description download cancelled at shut-down");
    return false;
  }
  // The code alone decides about success, not which of the final states ended the polling.
  if (status.code == 0) return true;
  SetError(mapPdmError(status.code), status.retryable);
  return false;
}

bool PdmAssetDownloader::downloadAsset(const std::string& manifestUrl,
                                       const std::string& targetFolder, bool retry) {
  if (!isAcceptableDownloadUrl(manifestUrl)) {
    CoreLog(kTag, 50, "", "Refusing the manifest address %s", manifestUrl.c_str());
    SetError(mapPdmError(kRefusedAddressStatus), false);
    return false;
  }
  pdm::PdmInitData data;
  fillCommon(data);
  data.kind = pdm::kPdmPackageByUrl;
  data.initiatorUrl = manifestUrl;
  data.operationUrl = targetFolder;
  // The first attempt sets both options; the retry clears both, so it does not simply repeat the
  // same transfer.
  data.preference.CobaltoDownload = !retry;
  data.preference.isSingleStreamFileDownload = !retry;

  pdm::PdmStatus status;
  {
    // The inner scope destroys this session before a retry creates the next one, so two managers
    // never work on the same target folder at once.
    std::unique_ptr<Session> session = makeSession_();
    if (session->Init(data) != 0) {
      CoreLog(kTag, 50, "", "Failed to initialize VLBTX asset downloader");
      SetError(1, false, "VLBTXDownloadInitFailure");
      return false;
    }
    if (session->Start() != 0) {
      CoreLog(kTag, 50, "", "Failed to start VLBTX asset download");
      SetError(1, false, "VLBTXDownloadFailure");
      return false;
    }
    if (poll(*session, status, true) == PollEnd::kShutDown) {
      CoreLog(kTag, 30, "", "Asset download cancelled at shut-down");
      return false;
    }
  }
  if (status.code == 0) return true;
  const int32_t error = mapPdmError(status.code);
  const bool retryable = error == 201 || error == 202 || error == 204 || error == 205 ||
                         error == 207 || error == 214;
  // A status of -190 maps to 204 and is tried again, while -220 maps to 203 and is reported at
  // once. The retry passes true, so the recursion goes one level deep at most. The first failure
  // is only logged; the workflow sees an error from the second attempt alone.
  if (!retry && retryable) {
    CoreLog(kTag, 50, "", "Failed to download asset with error %d", error);
    return downloadAsset(manifestUrl, targetFolder, true);
  }
  SetError(error, status.retryable);
  return false;
}
