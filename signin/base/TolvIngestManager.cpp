#include "signin/base/TolvIngestManager.h"

#include <json/json.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "platform/JsonReader.h"
#include "platform/Settings.h"
#include "platform/UserFiles.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/ThreadWrapper.h"
#include "signin/base/TolvIngestReporters.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = " TolvIngestManager";
const char kSettingsFile[] = "TOLVClient_Ingest.tolvconfig";
const char kSettingsKey[] = "disableIngestService";
// The file holds one flag; anything far larger is not that file.
constexpr size_t kMaxSettingsFileBytes = 64 * 1024;
constexpr int32_t kUploadTimeoutSeconds = 60;

// Process-wide state shared by every instance. Leaked so that threads still running at exit
// never meet destroyed objects.
struct Shared {
  std::atomic<int32_t> state{kIngestInitialization};
  std::atomic<int32_t> monitorState{kIngestInitialization};
  std::atomic<bool> enabled{false};
  std::atomic<bool> disabledBySettings{false};
  std::atomic<bool> threadsStarted{false};
  std::atomic<uint64_t> passes{0};

  std::mutex queueMutex;
  std::deque<IngestEventPtr> queue;

  std::mutex instanceMutex;
  std::unique_ptr<TolvIngestManager> instance;

  // A waiter checks its condition and waits under the same mutex that producers and shutdown
  // take to change that condition and notify, so no wake-up falls between check and wait.
  std::mutex processingMutex;
  std::condition_variable processingCv;
  std::mutex monitorMutex;
  std::condition_variable monitorCv;

  std::mutex settingsMutex;
  IngestTimings timings;
  std::mutex hookMutex;
  std::function<void(bool)> beforeWait;

  // The upload in flight, so that a shutdown can cancel it instead of waiting out its limit.
  std::mutex uploadMutex;
  HttpRequest* upload = nullptr;
};

Shared& S() {
  static Shared* shared = new Shared;
  return *shared;
}

bool QueueEmpty() {
  std::lock_guard<std::mutex> lock(S().queueMutex);
  return S().queue.empty();
}

bool Active() {
  return S().enabled.load() && S().state.load() == kIngestRunning &&
         !S().disabledBySettings.load();
}

// A thread's own state at its start; a shutdown already under way wins.
void EnterRunState(std::atomic<int32_t>& state) {
  int32_t expected = state.load();
  const int32_t wanted = S().disabledBySettings.load() ? kIngestPause : kIngestRunning;
  while (expected != kIngestShutdown && !state.compare_exchange_weak(expected, wanted)) {
  }
}

// Called under its own lock: once a new hook is set, the old one has returned and is never called
// again, so it may refer to what its setter is about to release.
void RunBeforeWaitHook(bool idle) {
  std::lock_guard<std::mutex> lock(S().hookMutex);
  if (S().beforeWait) S().beforeWait(idle);
}

// Called once the state is kIngestShutdown: an upload registered before that is cancelled here,
// one registering after it sees the state and is not sent.
void CancelUpload() {
  std::lock_guard<std::mutex> lock(S().uploadMutex);
  if (S().upload != nullptr) S().upload->Cancel();
}

}  // namespace

TolvIngestManager::TolvIngestManager() {
  LibraryLog(kTag, kLogInfo, "", "%s : Initializing Ingest Manager", "TolvIngestManager");
  S().state = kIngestInitialization;
  S().enabled = true;
}

TolvIngestManager::~TolvIngestManager() {
  {
    std::lock_guard<std::mutex> lock(S().monitorMutex);
    S().monitorState = kIngestShutdown;
  }
  S().monitorCv.notify_all();
  S().state = kIngestShutdown;
  CleanEventQ();
  {
    std::lock_guard<std::mutex> lock(S().processingMutex);
    S().enabled = false;
  }
  S().processingCv.notify_all();
  // Cancelled before the joins: a service that never answers would hold them for the minute
  // the upload may take.
  CancelUpload();
  if (monitorThread_.valid()) monitorThread_.wait();
  if (processingThread_.valid()) processingThread_.wait();
  // A producer that passed its checks just before shutdown may have queued late.
  {
    std::lock_guard<std::mutex> lock(S().queueMutex);
    S().queue.clear();
  }
  S().threadsStarted = false;
  LibraryLog(kTag, kLogInfo, "", "%s :  Ingest manager destroyed successfully.",
             "~TolvIngestManager");
}

TolvIngestManager* TolvIngestManager::GetInstance() {
  std::lock_guard<std::mutex> lock(S().instanceMutex);
  if (!S().instance) {
    S().instance.reset(new TolvIngestManager);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(&TolvIngestManager::Shutdown); });
  }
  return S().instance.get();
}

void TolvIngestManager::StartIngest(int /*mode*/) {
  LoadIngestSettings();
  if (S().disabledBySettings.load()) {
    S().state = kIngestDisabled;
    LibraryLog(kTag, kLogInfo, "", "%s :  Ingest service is disabled", "StartIngest");
    return;
  }
  GetInstance()->StartIngestService();
}

void TolvIngestManager::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(S().monitorMutex);
    S().monitorState = kIngestShutdown;
  }
  S().monitorCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(S().processingMutex);
    S().state = kIngestShutdown;
  }
  S().processingCv.notify_all();
  S().enabled = false;
  // Taken out under the mutex and destroyed after it: the threads being joined may need it.
  std::unique_ptr<TolvIngestManager> taken;
  {
    std::lock_guard<std::mutex> lock(S().instanceMutex);
    taken = std::move(S().instance);
  }
  taken.reset();
  LibraryLog(kTag, kLogInfo, "", "%s :  Ingest manager shutdown.", "Shutdown");
}

bool TolvIngestManager::IsIngestActive() { return Active(); }

int32_t TolvIngestManager::GetState() { return S().state.load(); }

bool TolvIngestManager::HasThreads() { return S().threadsStarted.load(); }

uint64_t TolvIngestManager::ProcessingPasses() { return S().passes.load(); }

void TolvIngestManager::QueueEvent(const IngestEventPtr& event) {
  if (!event) return;
  // The queue is process-wide: reaching it needs no instance, so a late producer never waits
  // for the instance mutex that a shutdown may hold.
  {
    std::lock_guard<std::mutex> lock(S().queueMutex);
    // Checked under the queue's mutex: the shutdown's last clearing of the queue, which comes
    // after the state has changed, leaves nothing a producer could still add.
    if (!Active()) return;
    while (S().queue.size() > kQueueTrimThreshold) S().queue.pop_front();
    S().queue.push_back(event);
  }
  // Held only around waits, never during an upload, so producers do not wait on the network.
  std::lock_guard<std::mutex> lock(S().processingMutex);
  S().processingCv.notify_one();
}

size_t TolvIngestManager::QueuedCount() {
  std::lock_guard<std::mutex> lock(S().queueMutex);
  return S().queue.size();
}

void TolvIngestManager::LoadIngestSettings() {
  std::string folder;
  if (OSUtils::GetLibraryDataFolder(folder) != 0 || folder.empty()) return;
  // The folder is the console user's, and this may run as root: the file is read as that user,
  // and a link, a FIFO or a huge file there counts as no file, so the last reading stays in force.
  std::string bytes, error;
  if (!platform::UserFiles::Read(folder + "/" + kSettingsFile, kMaxSettingsFileBytes, &bytes,
                                 &error))
    return;
  const std::string text = bytes.substr(0, bytes.find('\xFF'));
  try {
    Json::Value root;
    if (!platform::ParseJson(text, &root)) return;
    S().disabledBySettings = root[kSettingsKey].asBool();
  } catch (const std::exception&) {
    S().disabledBySettings = false;
    LibraryLog(kTag, kLogError, "", " %s : Error - Ingest service config is invalid.",
               "LoadIngestSettings");
  }
}

void TolvIngestManager::StartIngestService() {
  bool started = false;
  if (!processingThread_.valid() && !S().disabledBySettings.load()) {
    S().monitorState = kIngestInitialization;
    processingThread_ = threading::ThreadWrapper::RunAsync<void>(
        [this] {
          principalReadReported_ = false;
          proxyReadReported_ = false;
          EnterRunState(S().state);
          ProcessTolvIngestEvents();
        },
        "ProcessTolvIngestEvents");
    started = true;
    LibraryLog(kTag, kLogInfo, "", "%s :  Ingest manager started.", "StartIngestService");
  }
  if (!monitorThread_.valid() && !S().disabledBySettings.load()) {
    monitorThread_ = threading::ThreadWrapper::RunAsync<void>(
        [] {
          EnterRunState(S().monitorState);
          MonitorSuccessEventsThread();
        },
        "MonitorSuccessEventsThread");
    started = true;
    LibraryLog(kTag, kLogInfo, "", "%s :  Ingest Monitor success thread started.",
               "StartIngestService");
  }
  if (started) S().threadsStarted = true;
}

void TolvIngestManager::CleanEventQ() {
  std::lock_guard<std::mutex> lock(S().queueMutex);
  S().queue.clear();
  LibraryLog(kTag, kLogInfo, "", "%s : Cleared Ingest Event", "CleanEventQ");
}

std::string TolvIngestManager::GetStateName() {
  const int32_t state = S().state.load();
  switch (state) {
    case kIngestInitialization: return "Initialization";
    case kIngestRunning: return "Running";
    case kIngestPause: return "Pause";
    case kIngestShutdown: return "Shutdown";
    default: return std::to_string(state);
  }
}

bool TolvIngestManager::ShouldStop() { return S().state.load() == kIngestShutdown; }

void TolvIngestManager::ProcessTolvIngestEvents() {
  const char* name = "ProcessTolvIngestEvents";
  LibraryLog(kTag, kLogInfo, "", "%s : Ingest Process - Started", name);
  LibraryLog(kTag, kLogInfo, "", "%s :  Ingest manager State: %s ", name, GetStateName().c_str());
  std::vector<IngestEventPtr> batch;
  bool timedOut = false;
  while (!ShouldStop()) {
    ++S().passes;
    {
      std::lock_guard<std::mutex> lock(S().queueMutex);
      while (!S().queue.empty() && batch.size() < kBatchCapacity) {
        batch.push_back(S().queue.front());
        S().queue.pop_front();
      }
    }
    // Thinned once, as it leaves: a partial batch filtered on every pass would lose the reads
    // it had just marked as reported before ever sending them.
    if (!batch.empty() && (batch.size() >= kBatchCapacity || timedOut) &&
        FilterRepeatedStorageReads(batch)) {
      const std::string body = GetEventRequestBody(batch);
      const int result = body.empty() ? kIngestEmptyBody : PostTolvIngestEventToOstrel(body);
      switch (result) {
        case kIngestPostSuccess:
          break;
        case kIngestNoRequestHandle:
        case kIngestRequestFailed:
          // Sent once, never again: say so rather than promise a retry.
          LibraryLog(kTag, kLogInfo, "",
                     "%s :  Ingest manager encountered HTTP request error. Batch dropped.",
                     name);
          break;
        case kIngestEmptyBody:
          LibraryLog(kTag, kLogError, "",
                     "%s : Error - Ingest manager  encounter message body error. Request body "
                     "is empty",
                     name);
          break;
        case kIngestServiceRejected:
          LibraryLog(kTag, kLogError, "", "%s : Error - Ingest manager  ecounter server error.",
                     name);
          break;
        default:
          LibraryLog(kTag, kLogError, "", "%s : Error - Ingest manager  ecounter unknown error.",
                     name);
          break;
      }
    }
    if (batch.size() >= kBatchCapacity || timedOut) {
      batch.clear();
      timedOut = false;
    }
    if (ShouldStop()) break;

    const IngestTimings timings = GetTimings();
    const bool active = Active();
    if (active && !batch.empty()) {
      RunBeforeWaitHook(false);
      std::unique_lock<std::mutex> lock(S().processingMutex);
      const auto began = std::chrono::steady_clock::now();
      S().processingCv.wait_for(lock, timings.flushWait,
                                [] { return ShouldStop() || !QueueEmpty(); });
      if (std::chrono::steady_clock::now() - began >= timings.flushWait) timedOut = true;
    } else if (!active || QueueEmpty()) {
      // Also the wait of a paused or disabled manager, which would otherwise spin.
      RunBeforeWaitHook(true);
      {
        std::unique_lock<std::mutex> lock(S().processingMutex);
        S().processingCv.wait_for(lock, timings.idleWait,
                                  [] { return ShouldStop() || (Active() && !QueueEmpty()); });
      }
      principalReadReported_ = false;
      proxyReadReported_ = false;
    }
  }
  LibraryLog(kTag, kLogInfo, "", "%s : Ingest Process - Finished", name);
}

bool TolvIngestManager::FilterRepeatedStorageReads(std::vector<IngestEventPtr>& batch) {
  bool principalRead = false;
  bool proxyRead = false;
  for (const IngestEventPtr& event : batch) {
    if (!event) continue;
    principalRead = principalRead || event->IsPrincipalRead();
    proxyRead = proxyRead || event->IsProxyCredentialRead();
  }
  if ((principalRead || proxyRead) && (principalReadReported_ || proxyReadReported_)) {
    std::vector<IngestEventPtr> kept;
    for (IngestEventPtr& event : batch) {
      if (event && principalReadReported_ && event->IsPrincipalRead()) continue;
      if (event && proxyReadReported_ && event->IsProxyCredentialRead()) continue;
      kept.push_back(std::move(event));
    }
    batch.swap(kept);
  }
  if (principalRead) principalReadReported_ = true;
  if (proxyRead) proxyReadReported_ = true;
  return !batch.empty();
}

std::string TolvIngestManager::GetEventRequestBody(const std::vector<IngestEventPtr>& batch) {
  if (batch.empty()) return std::string();
  Json::Value events(Json::arrayValue);
  for (const IngestEventPtr& event : batch) {
    if (!event) {
      LibraryLog(kTag, kLogError, "", "%s : Error - Event is null", "GetEventRequestBody");
      continue;
    }
    Json::Value object(Json::objectValue);
    if (event->BuildEventJson(object)) events.append(object);
  }
  if (events.empty()) return std::string();
  Json::Value root(Json::objectValue);
  root["events"] = events;
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, root);
}

int TolvIngestManager::GetAccessToken(std::string& token) {
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalEntity> principal;
  int32_t principalStatus = -1;
  if (std::unique_ptr<IUserPrincipalMgr> manager = factory->CreateUserPrincipalManager()) {
    principal = manager->GetPrincipal(principalStatus);
  }
  std::unique_ptr<IKavixConnector> connector = factory->CreateKavixConnector("", "", "");
  int result = 322;
  if (principal && principalStatus == 0 && connector) {
    // The cache only: an upload never makes the identity service issue a token.
    const int32_t status = connector->HasCachedAccessToken(principal->GetDeviceToken(), token);
    result = status == 0 ? 0 : 214;
    if (result != 0) token.clear();
  }
  if (result != 0) {
    LibraryLog(kTag, kLogError, std::to_string(result).c_str(),
               "%s : Failed to fetch access token", "GetAccessToken");
  }
  return result;
}

std::string TolvIngestManager::ParseErrorResponse(const std::string& body) {
  if (body.empty()) return std::string();
  try {
    Json::Value root;
    if (!platform::ParseJson(body, &root)) return std::string();
    return root["error-response"]["message"].asString();
  } catch (const std::exception&) {
    return std::string();
  }
}

HttpHeaderList TolvIngestManager::BuildIngestHeaders(const std::string& userAgent,
                                                     const std::string& token) {
  HttpHeaderList headers = {{"Content-Type", "application/json"},
                            {"Connection", "close"},
                            {"User-Agent", userAgent},
                            {"X-Api-Key", platform::GetSettings().signinIngestApiKey}};
  // The one place the access token goes.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

int TolvIngestManager::PostTolvIngestEventToOstrel(const std::string& body) {
  const char* name = "PostTolvIngestEventToOstrel";
  std::string token;
  const int tokenResult = GetAccessToken(token);
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::shared_ptr<const TolvLibConfig> config = factory->GetConfig();
  if (!config) {
    LibraryLog(kTag, kLogError, std::to_string(tokenResult).c_str(),
               "%s : Failed to submit Ingest Request", name);
    return kIngestNotConfigured;
  }
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForPost(
      config->GetIngestHost(), BuildIngestHeaders(config->GetUserAgent(), token), {}, body);
  if (!request) {
    LibraryLog(kTag, kLogError, "", "%s : Error - Http handle not define:", name);
    return kIngestNoRequestHandle;
  }
  if (std::unique_ptr<IStorageManager> storage = factory->CreateStorageManager(1)) {
    std::string user;
    std::string password;
    if (storage->GetProxyCredentials(user, password) == 0) {
      request->SetProxyCredentials(user, password);
    }
  }
  {
    std::lock_guard<std::mutex> lock(S().uploadMutex);
    if (ShouldStop()) {
      LibraryLog(kTag, kLogInfo, "", "%s : Shutting down, batch not sent", name);
      return kIngestRequestFailed;
    }
    S().upload = request.get();
  }
  HttpRestResponseData response;
  const HttpRequestStatus status =
      HttpRequest::SendHttpRequestSync(*request, response, kUploadTimeoutSeconds, 0);
  {
    std::lock_guard<std::mutex> lock(S().uploadMutex);
    S().upload = nullptr;
  }
  if (status == HttpRequestStatus::ClientError) {
    LibraryLog(kTag, kLogError, ParseErrorResponse(response.body).c_str(),
               "%s : Submit ingest event Failed. Response Error code: %d", name,
               static_cast<int>(response.httpCode));
    return kIngestServiceRejected;
  }
  if (status != HttpRequestStatus::Success) {
    LibraryLog(kTag, kLogError, "", "%s : Error - Submit ingest event Failed with Error code: %s",
               name, std::to_string(static_cast<int32_t>(status)).c_str());
    return kIngestRequestFailed;
  }
  LibraryLog(kTag, kLogDebug, "", "%s : Submit ingest event success", name);
  return kIngestPostSuccess;
}

void TolvIngestManager::MonitorSuccessEventsThread() {
  const char* name = "MonitorSuccessEventsThread";
  LibraryLog(kTag, kLogInfo, "", "%s : Ingest Success Event Monitor - Started", name);
  std::unique_lock<std::mutex> lock(S().monitorMutex);
  auto stopping = [] { return S().monitorState.load() == kIngestShutdown; };
  while (!stopping()) {
    S().monitorCv.wait_for(lock, GetTimings().monitorPeriod, stopping);
    if (stopping() || !Active()) continue;
    TolvIngestSuccessCounters& counters = TolvIngestSuccessCounters::GetInstance();
    for (int32_t step : counters.GetSteps()) {
      if (!counters.Contains(step)) continue;
      const int32_t kind = counters.GetKind(step);
      const uint64_t count = counters.TakeCount(step);
      if (count == 0) continue;
      if (kind == kIngestNetworkAccess) {
        PostNetworkSuccessSummary(step, count);
      } else if (kind == kIngestStorageAccess) {
        PostStorageSuccessSummary(step, count);
      } else {
        LibraryLog(kTag, kLogError, "", "%s : Error - Ingest Workflow not handled: %d.", name,
                   kind);
      }
    }
  }
  lock.unlock();
  LibraryLog(kTag, kLogInfo, "", "%s : Ingest Success Event Monitor - Finished", name);
}

void TolvIngestManager::SetTimings(const IngestTimings& timings) {
  std::lock_guard<std::mutex> lock(S().settingsMutex);
  S().timings = timings;
}

IngestTimings TolvIngestManager::GetTimings() {
  std::lock_guard<std::mutex> lock(S().settingsMutex);
  return S().timings;
}

void TolvIngestManager::SetBeforeWaitHook(std::function<void(bool)> hook) {
  std::lock_guard<std::mutex> lock(S().hookMutex);
  S().beforeWait.swap(hook);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo

namespace zorvo {
namespace tolv {
namespace internal {

void LibraryComponentBuilders::StartIngest(int mode) { TolvIngestManager::StartIngest(mode); }
void LibraryComponentBuilders::StopIngest() { TolvIngestManager::Shutdown(); }
void LibraryComponentBuilders::UpdateIngestUserFromProfile(const GetTolvProfileResult* profile) {
  TolvIngestConfig::GetInstance().UpdateUserFromProfile(profile);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
