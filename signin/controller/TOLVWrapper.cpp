/*
 * Turns the controller's asynchronous sign-in requests into calls that block until an answer, a
 * time-out or a cancel. A call such as getKAVIXProfile adds an entry to the wait table, starts a
 * request and waits, while the controller's callbacks fetch the outcome by request id, store it in
 * the entry and signal it. The awaited request ids decide which wait a data notification belongs
 * to. Workflow document 0 carries the sign-in page from getTAVIURL to storeDeviceToken, so a token
 * can be stored only after a workflow was received. initializeTolvWrapper must come first, since
 * it makes the controller.
 */
#include "TOLVWrapper.h"

#include <json/json.h>

#include <algorithm>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "IngestWrapper.h"
#include "JsonText.h"
#include "TolvController.h"
#include "WorkflowAddress.h"
#include "foundation/ServiceWaits.h"
#include "foundation/StringUtils.h"
#include "signin/base/TolvStatusCode.h"

namespace {

namespace tolv = zorvo::tolv;
namespace ctl = zorvo::tolvcontroller;

constexpr char kTag[] = "TOLVWrapper";
constexpr char kInitializeProfile[] = "InitializeProfile";
constexpr char kGetTAVIURL[] = "GetTAVIURL";
constexpr char kStoreDeviceToken[] = "StoreDeviceToken";
constexpr char kGetKAVIXProfile[] = "GetKAVIXProfile";
// Left in the sign-in page wait by a data notification in place of a workflow.
constexpr char kDataNotified[] = "data-notification";

// What may be logged or reported of a workflow document: its id and type.
std::string Describe(const std::string& document) {
  Json::Value root;
  if (!ctl::ParseJsonObject(document, root)) return "(not a workflow document)";
  return "id : " + ctl::JsonMemberText(root, "id") + ", type : " + ctl::JsonMemberText(root, "type");
}

// Equality of std::error_code compares the category as well as the value, so a value of 0 alone
// does not make a success.
bool IsSuccess(const std::error_code& status) {
  return status == tolv::make_error_code(tolv::TolvStatusCode::Success);
}

// A status of value 103 with the message "denied" becomes "103 : denied".
std::string StatusText(const std::error_code& status) {
  return std::to_string(status.value()) + " : " + status.message();
}

bool IsProxyWorkflow(const std::string& id) {
  return id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF" ||
         id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL";
}

}  // namespace

TOLVWrapper::TOLVWrapper() : apiManager(std::make_unique<TOLVApiManager>()) {
  CoreLog(kTag, 30, "", "%s", "Inside TOLVWrapper");
}

TOLVWrapper::~TOLVWrapper() {
  CoreLog(kTag, 30, "", "%s", "Inside ~TOLVWrapper");
  tolvAppLibConfig.reset();
  // The controller's threads may still signal the table: they end first.
  liveController = nullptr;
  // A callback that starts from now on finds liveController null and returns. One already past
  // that check may still use the table, which is why apiManager goes last.
  controller.reset();
  apiManager.reset();
  CoreLog(kTag, 30, "", "%s", "Inside ~TOLVWrapper. Completed");
}

bool TOLVWrapper::initTolvAppLibConfig(const std::string& clientId,
                                       const std::string& clientSecret,
                                       const std::string& scope) {
  const uint32_t environment = stageEnvironment ? 2 : 5;
  CoreLog(kTag, 30, "", "Inside initTolvAppLibConfig. Environment: %u", environment);
  auto config = std::make_unique<tolv::TolvAppLibConfig>();
  config->appId = "VelmoraInstaller1";
  config->appVersion = "2.1";
  config->clientId = clientId;
  config->clientSecret = clientSecret;
  config->scope = scope;
  config->environment = environment;
  config->appMode = 0;
  config->runMode = runMode;
  tolvAppLibConfig = std::move(config);
  return tolvAppLibConfig != nullptr;
}

bool TOLVWrapper::initializeTolvWrapper(const std::string& clientId,
                                        const std::string& clientSecret,
                                        const std::string& scope) {
  CoreLog(kTag, 30, "", "%s", "Inside initializeTolvWrapper");
  // A repeated call changes nothing: the id, secret and scope of the first successful call stay in
  // force.
  if (controller) return true;
  if (!initTolvAppLibConfig(clientId, clientSecret, scope)) {
    CoreLog(kTag, 50, "", "%s", "Inside initTolvAppLibConfig. Failed to construct TolvConfig");
    sendTOLVErrorEvent("InitTOLVAppLibConfig", -1, "Failure", "");
    return false;
  }
  controller = std::make_unique<ctl::TolvController>(*tolvAppLibConfig);
  // Set before the callbacks are registered, because they reach the controller only through this
  // pointer and drop a notification when it is null.
  liveController = controller.get();
  // Before the controller can report the initial state.
  apiManager->addElement(kInitializeProfile);
  controller->InitializeProfileUpdates(
      [this](unsigned long id) { _ProfileReadyCallback(id); },
      [this](unsigned long id) { _WorkflowReadyCallback(id); }, 5000);
  tolv::TolvAppRuntimeConfig runtime;
  runtime.appLocale = locale;
  runtime.appNameForLocale = "Velmora Installer";
  runtime.appVersionForLocale = "2.1";
  controller->InitializeWorkflows(runtime, true);
  // True means that start-up was begun, not that it has finished: waitForTOLVReadyCB waits for the
  // first report.
  return true;
}

void TOLVWrapper::cancelWaits() { apiManager->cancelWaits(); }

void TOLVWrapper::resumeWaits() { apiManager->resumeWaits(); }

// Waits for the first report of the controller, be it data or a workflow; either one counts as
// ready. Without a pending entry there is nothing to wait for and the answer is true at once.
bool TOLVWrapper::waitForTOLVReadyCB() {
  CoreLog(kTag, 30, "", "%s", "Inside waitForTOLVReadyCB.");
  if (!apiManager->checkEntry(kInitializeProfile)) return true;
  // exchange clears the mark, so each cut leads to one new request at most.
  if (startUpCut.exchange(false) && controller) {
    // The request a close cut may still hang on a silent service: the state is asked anew, and
    // whichever report comes first ends the wait.
    CoreLog(kTag, 30, "", "%s", "waitForTOLVReadyCB: asking for the start-up state again");
    // The returned id is not kept: a report that no awaited request claims falls through to the
    // start-up branch of the callbacks.
    controller->SignInWithoutSpinner();
  }
  const int32_t result = apiManager->waitForAPIEvent(kInitializeProfile, waits.initializeProfile);
  if (result == TOLVApiManager::kCancelled) {
    // The entry stays, so a report that comes meanwhile is kept for the wait that follows.
    CoreLog(kTag, 30, "", "%s", "waitForTOLVReadyCB: the wait was cancelled");
    startUpCut = true;
    return false;
  }
  // Reached for every result but a cancel, so a time-out also ends the start-up wait for good and
  // later reports find no entry.
  apiManager->cleanResponse(kInitializeProfile);
  if (result == TOLVApiManager::kSignalled) return true;
  const char* reason = result == TOLVApiManager::kTimedOut ? "Timeout" : "Failure";
  sendTOLVErrorEvent(kInitializeProfile, -1, reason, "");
  return false;
}

int32_t TOLVWrapper::getNetworkState() {
  CoreLog(kTag, 30, "", "%s", "Inside getNetworkState.");
  int32_t expected = 0;
  // Turns 0 into 1 in a single atomic step and leaves other values alone. If a callback has stored
  // 3 for an offline machine, the exchange fails and 3 is returned; a plain check followed by a
  // store could overwrite it.
  networkState.compare_exchange_strong(expected, 1);
  return networkState.load();
}

std::string TOLVWrapper::getWorkflowresultFromMap(int32_t key) {
  CoreLog(kTag, 30, "", "Inside getWorkflowresultFromMap for workflow %d", key);
  std::lock_guard<std::mutex> lock(workflowResultsLock);
  const auto found = workflowResults.find(key);
  // A missing key reads as empty text, which storeDeviceToken reports as workflowResult-empty.
  return found == workflowResults.end() ? "" : found->second;
}

bool TOLVWrapper::addWorkflowresultToMap(int32_t key, const std::string& document) {
  CoreLog(kTag, 30, "", "Inside addWorkflowresultToMap for workflow %d", key);
  std::lock_guard<std::mutex> lock(workflowResultsLock);
  // A newer document replaces the one under the same key, so key 0 holds the latest sign-in
  // workflow.
  workflowResults[key] = document;
  return true;
}

// Opens a wait for a request whose id is not known yet. It must run before the request is started,
// since claim ignores notifications while awaiting is false.
void TOLVWrapper::expect(Awaited& awaited) {
  std::lock_guard<std::mutex> lock(awaitedLock);
  awaited = Awaited();
  awaited.awaiting = true;
}

// Tells whether a notification belongs to the awaited request. An id of 0 means not assigned yet,
// so real request ids have to be nonzero. Example: if request 7 reports before assign, 7 goes into
// early and the answer is false; after assign with 7, claim gives true for 7 and false for 8.
bool TOLVWrapper::claim(Awaited& awaited, unsigned long id) {
  std::lock_guard<std::mutex> lock(awaitedLock);
  if (!awaited.awaiting) return false;
  if (awaited.id != 0) return awaited.id == id;
  awaited.early.push_back(id);
  return false;
}

// Names the awaited request and returns true when it has already reported. The caller must then
// fetch the outcome itself, since the callback passed that report by. As claim uses the same lock,
// a report either lands in early before this or meets the id after it; none falls in between.
bool TOLVWrapper::assign(Awaited& awaited, unsigned long id) {
  std::lock_guard<std::mutex> lock(awaitedLock);
  awaited.id = id;
  const bool came = std::find(awaited.early.begin(), awaited.early.end(), id) != awaited.early.end();
  awaited.early.clear();
  return came;
}

void TOLVWrapper::release(Awaited& awaited) {
  std::lock_guard<std::mutex> lock(awaitedLock);
  awaited = Awaited();
}

// Ends the getTAVIURL wait with a status instead of a page. It runs on the callback's thread, or
// on the caller's own when the request reported before its id was assigned.
void TOLVWrapper::releaseTaviWithStatus(unsigned long id) {
  ctl::TolvController* live = liveController.load();
  if (live == nullptr) return;
  const std::error_code status = live->GetProfile(id).status;
  CoreLog(kTag, 30, "", "Inside _ProfileReadyCallback the sign-in ended without a workflow: %d",
          status.value());
  // The marker tells the waiter that no page came. Marker and status go in before setEvent,
  // because the woken waiter reads them and then removes the entry.
  apiManager->setData(kGetTAVIURL, kDataNotified);
  apiManager->setError(kGetTAVIURL, status);
  apiManager->setEvent(kGetTAVIURL);
}

void TOLVWrapper::releaseStoreWithStatus(unsigned long id) {
  CoreLog(kTag, 30, "", "%s",
          "Inside _ProfileReadyCallback expecting callback after storeDeviceToken call");
  ctl::TolvController* live = liveController.load();
  if (live == nullptr) return;
  apiManager->setError(kStoreDeviceToken, live->GetProfile(id).status);
  apiManager->setEvent(kStoreDeviceToken);
}

// Hands a data notification to one wait at most: first the token store, then the sign-in page,
// each only for its own request, and last the start-up wait, which accepts any id. With none of
// them pending the report is dropped.
void TOLVWrapper::_ProfileReadyCallback(unsigned long requestId) {
  CoreLog(kTag, 30, "", "%s", "Inside _ProfileReadyCallback. Successfully fetched profile updates");
  ctl::TolvController* live = liveController.load();
  if (live == nullptr) return;
  CoreLog(kTag, 30, "", "Inside _ProfileReadyCallback value. %d",
          live->GetProfile(requestId).status.value());
  // claim may note an early id and still return false; the chain then goes on to the next wait.
  if (claim(storeRequest, requestId) && apiManager->checkEntry(kStoreDeviceToken)) {
    releaseStoreWithStatus(requestId);
  } else if (claim(taviRequest, requestId) && apiManager->checkEntry(kGetTAVIURL)) {
    releaseTaviWithStatus(requestId);
  } else if (apiManager->checkEntry(kInitializeProfile)) {
    CoreLog(kTag, 30, "", "%s",
            "Inside _ProfileReadyCallback expecting callback after intialize Profile call");
    apiManager->setEvent(kInitializeProfile);
  }
}

// Handles a request that needs a web page. A pending getTAVIURL takes the workflow whatever its
// request id; otherwise its id may update the network state, and then it ends the profile wait or
// the start-up wait.
void TOLVWrapper::_WorkflowReadyCallback(unsigned long requestId) {
  CoreLog(kTag, 30, "", "%s", "Inside _WorkflowReadyCallback");
  ctl::TolvController* live = liveController.load();
  if (live == nullptr) {
    CoreLog(kTag, 30, "", "%s", "Inside _WorkflowReadyCallback. Controller does not exists");
    return;
  }
  const std::string document = live->GetWorkflow(requestId);
  CoreLog(kTag, 10, "", "Inside _WorkflowReadyCallback workflow retrived is %s",
          Describe(document).c_str());
  if (apiManager->checkEntry(kGetTAVIURL)) {
    CoreLog(kTag, 30, "", "%s", "Inside _WorkflowReadyCallback expecting a TAVI URL");
    // The document and the request id are stored before the signal: the waiter reads document 0 as
    // it wakes, and storeDeviceToken later needs the id to know which request goes on.
    addWorkflowresultToMap(0, document);
    workflowRequestId = requestId;
    apiManager->setEvent(kGetTAVIURL);
    return;
  }
  Json::Value root;
  const std::string id = ctl::ParseJsonObject(document, root) ? ctl::JsonMemberText(root, "id") : "";
  if (IsProxyWorkflow(id)) {
    CoreLog(kTag, 30, "", "Inside _WorkflowReadyCallback proxy error occured %s", id.c_str());
    // Stays at 2 until another workflow changes it, as getNetworkState replaces only 0.
    networkState = 2;
  } else if (id == "MACHINE_OFFLINE") {
    CoreLog(kTag, 30, "", "Inside _WorkflowReadyCallback Network error occured %s", id.c_str());
    networkState = 3;
  }
  // A workflow in place of the profile's data: the access token cannot be had now.
  if (claim(profileRequest, requestId) && apiManager->checkEntry(kGetKAVIXProfile)) {
    std::error_code status = live->GetKavixAccessToken(requestId).status;
    // Proxy workflows override the controller's status with 103. For other ids a status that reads
    // as success signals nothing, and the profile wait goes on until data, a time-out or a cancel.
    if (IsProxyWorkflow(id)) status = tolv::make_error_code(static_cast<tolv::TolvStatusCode>(103));
    if (!IsSuccess(status)) {
      apiManager->setError(kGetKAVIXProfile, status);
      apiManager->setEvent(kGetKAVIXProfile);
    }
    return;
  }
  if (apiManager->checkEntry(kInitializeProfile)) {
    CoreLog(kTag, 30, "", "%s",
            "Inside _WorkflowReadyCallback expecting callback after intialize Profile call");
    apiManager->setEvent(kInitializeProfile);
  }
}

// Delivers the access token answer to getKAVIXProfile. Reports of other requests, or ones that
// come after the wait was released, are logged and ignored; one that comes before the id is
// assigned is noted by claim and picked up by getKAVIXProfile itself.
void TOLVWrapper::GetKavixAccessToken_profileNotifier(unsigned long requestId) {
  CoreLog(kTag, 30, "", "%s", "Inside GetKavixAccessToken_profileNotifier");
  ctl::TolvController* live = liveController.load();
  if (live == nullptr || !claim(profileRequest, requestId) ||
      !apiManager->checkEntry(kGetKAVIXProfile)) {
    CoreLog(kTag, 40, "", "%s",
            "Inside GetKavixAccessToken_profileNotifier not expecting any response from TOLV");
    return;
  }
  const auto result = live->GetKavixAccessToken(requestId);
  // Without a result the data is empty text; the status stored next decides whether the waiter
  // uses it.
  apiManager->setData(kGetKAVIXProfile, result.result ? result.result->response : "");
  apiManager->setError(kGetKAVIXProfile, result.status);
  apiManager->setEvent(kGetKAVIXProfile);
}

// Gets the address of the sign-in page by starting a sign-in and waiting for its workflow. If the
// sign-in ends with data instead, the call returns false with the status as reason, whatever that
// status is. The entry has to exist before the request starts, or a fast workflow would find
// nobody waiting.
bool TOLVWrapper::getTAVIURL(std::string& url, std::string& reason) {
  CoreLog(kTag, 30, "", "%s", "Inside _getTAVIURL");
  if (!controller || !apiManager->addElement(kGetTAVIURL)) {
    reason = "addEntry-failed";
    CoreLog(kTag, 40, "", "%s", "Failed to add entry for getTAVIURL APi");
    return false;
  }
  expect(taviRequest);
  const unsigned long id = controller->SignInWithoutSpinner();
  // True when the data came before the id was known; signalling here makes the wait below return
  // at once.
  if (assign(taviRequest, id)) releaseTaviWithStatus(id);
  const int32_t wait = apiManager->waitForAPIEvent(kGetTAVIURL, waits.taviUrl);
  bool result = false;
  if (wait == TOLVApiManager::kCancelled) {
    // A cancel is passed on through the reason only and sends no error event, unlike a time-out or
    // a failure.
    reason = "Cancelled";
  } else if (wait != TOLVApiManager::kSignalled) {
    reason = wait == TOLVApiManager::kTimedOut ? "Timeout" : "Failure";
    sendTOLVErrorEvent(kGetTAVIURL, -1, reason, "");
  } else if (apiManager->getData(kGetTAVIURL) == kDataNotified) {
    // The sign-in ended with its data instead of a page: its status says why.
    const std::error_code status = apiManager->getError(kGetTAVIURL);
    reason = StatusText(status);
    sendTOLVErrorEvent(kGetTAVIURL, status.value(), status.message(), "");
  } else {
    CoreLog(kTag, 30, "", "%s", "Inside getTAVIURL wait signaled");
    result = parseWorkflowResultForTAVI(getWorkflowresultFromMap(0), url, reason);
  }
  // Both are undone on every path past addElement. A leftover entry would make the next call fail
  // with addEntry-failed.
  release(taviRequest);
  apiManager->cleanResponse(kGetTAVIURL);
  return result;
}

// Accepts a document only when it has an entry address and both the id and the type of the sign-in
// workflow. Each refusal sets a reason and sends an error event, which carries the id and type but
// not the address.
bool TOLVWrapper::parseWorkflowResultForTAVI(const std::string& document, std::string& url,
                                             std::string& reason) {
  CoreLog(kTag, 30, "", "%s", "Inside parseWorkflowResultForTAVI");
  Json::Value root;
  if (!ctl::ParseJsonObject(document, root)) {
    reason = "parsing-failed";
    sendTOLVErrorEvent(kGetTAVIURL, -1, reason, "");
    return false;
  }
  url = ctl::JsonMemberText(root, "entryUrl");
  const std::string id = ctl::JsonMemberText(root, "id");
  const std::string type = ctl::JsonMemberText(root, "type");
  const std::string described = "id : " + id + ", type : " + type;
  if (url.empty()) {
    reason = "url-empty";
    sendTOLVErrorEvent(kGetTAVIURL, -1, reason, described);
    return false;
  }
  if (id == kSignInWorkflowId && type == kSignInWorkflowType) {
    CoreLog(kTag, 30, "", "Inside parseWorkflowResultForTAVI sign-in page at %s",
            ctl::SchemeAndHostForLog(url).c_str());
    return true;
  }
  reason = "invalid-id/type";
  sendTOLVErrorEvent(kGetTAVIURL, -1, reason, described);
  // url was filled before the id and type were checked, so it is emptied again lest the caller
  // open the page of another workflow.
  url.clear();
  return false;
}

std::string TOLVWrapper::deviceTokenAddress(const std::string& interceptUrl,
                                            const std::string& deviceToken) {
  // The token is escaped because a raw & or # in it would end the query value early.
  return ctl::WithQueryParameter(interceptUrl, "device_token",
                                 StringUtils::EscapeUnreserved(deviceToken));
}

// Hands the device token to the library, then lets the waiting sign-in request go on and waits for
// its outcome. It needs the document that getTAVIURL left under key 0. When an earlier call with
// the same token was cut during that last wait, only the wait is taken up again.
bool TOLVWrapper::storeDeviceToken(const std::string& deviceToken, std::string& reason) {
  const std::string document = getWorkflowresultFromMap(0);
  CoreLog(kTag, 10, "", "Inside storeDeviceToken workflow result retrived is %s",
          Describe(document).c_str());
  if (!cutStoreToken.empty()) {
    const bool same = cutStoreToken == deviceToken;
    // Cleared before the wait resumes; awaitSignInAfterStore sets it again if that wait is cut
    // too.
    cutStoreToken.clear();
    // A close cut the wait after the sign-in request went on: only the wait runs again.
    if (same) return awaitSignInAfterStore(deviceToken, reason);
    // A different token gives up the cut store. Its entry must go, or addElement below would
    // refuse the name.
    release(storeRequest);
    apiManager->cleanResponse(kStoreDeviceToken);
  }
  const bool added = controller && apiManager->addElement(kStoreDeviceToken);
  if (!added || document.empty() || deviceToken.empty()) {
    if (document.empty()) {
      reason = "workflowResult-empty";
      sendTOLVErrorEvent(kStoreDeviceToken, -1, reason, "");
    } else if (deviceToken.empty()) {
      reason = "devicetoken-empty";
      sendTOLVErrorEvent(kStoreDeviceToken, -1, reason, "");
    } else {
      reason = "addEntry-failed";
      CoreLog(kTag, 40, "", "%s", "Failed to add entry for storeDeviceToken APi");
    }
    // Only an entry added by this call is removed; one that was already pending belongs to another
    // wait.
    if (added) apiManager->cleanResponse(kStoreDeviceToken);
    return false;
  }
  Json::Value root;
  if (!ctl::ParseJsonObject(document, root)) {
    reason = "parsing-failed";
    sendTOLVErrorEvent(kStoreDeviceToken, -1, reason, "");
    apiManager->cleanResponse(kStoreDeviceToken);
    return false;
  }
  const std::string id = ctl::JsonMemberText(root, "id");
  const std::string version = ctl::JsonMemberText(root, "version");
  const std::string instanceId = ctl::JsonMemberText(root, "instanceId");
  const std::string type = ctl::JsonMemberText(root, "type");
  const std::string interceptUrl = ctl::JsonMemberText(root, "interceptUrl");
  // Both results share the workflow's ids and differ only in the address: this one carries the
  // token, the one below the mark that the workflow is completed.
  const tolv::WorkflowResult authorization(id, instanceId, version, type,
                                           deviceTokenAddress(interceptUrl, deviceToken));
  const tolv::WorkflowResult completion(
      id, instanceId, version, type,
      ctl::WithQueryParameter(interceptUrl, "workflow_completed", "true"));

  // On the caller's thread; its token exchange is cut with the waits when the caller's thread
  // has a group that a close cancels (the workflow's).
  const std::error_code status = controller->ProcessAuthorizationResultSync(authorization).status;
  const quenta::ServiceWaits* group = quenta::ServiceWaits::OfThisThread();
  // Checked before the status, so that an error caused by the cut is not reported as a failed
  // store. cutStoreToken stays empty here, which is what makes the next call start from the
  // beginning.
  if (apiManager->waitsCancelled() || (group != nullptr && group->cancelled())) {
    // Whatever the library answered, its requests may have been cut: nothing went on, and the
    // whole store runs again if the person goes on.
    reason = "cancelled";
    CoreLog(kTag, 30, "", "%s", "Inside _storeDeviceToken cancelled while the library stored it");
    apiManager->cleanResponse(kStoreDeviceToken);
    return false;
  }
  if (!IsSuccess(status)) {
    reason = StatusText(status);
    sendTOLVErrorEvent(kStoreDeviceToken, status.value(), status.message(), "");
    apiManager->cleanResponse(kStoreDeviceToken);
    CoreLog(kTag, 30, "", "%s", "Inside _storeDeviceToken done processing");
    return false;
  }
  CoreLog(kTag, 30, "", "%s",
          "Inside _storeDeviceToken success returned from TOLV::ProcessAuthorizationResultSync()");
  // Only the sign-in request that posted this workflow ends the wait.
  expect(storeRequest);
  // The id is known before the request goes on, so the outcome cannot arrive early and the return
  // value is not needed.
  assign(storeRequest, workflowRequestId.load());
  controller->ContinueRequestAfterWorkflow(completion);
  return awaitSignInAfterStore(deviceToken, reason);
}

// Waits for the sign-in request that storeDeviceToken let go on and reads its final status. Except
// after a cancel, the awaited request and the entry are dropped at the end, so a later store
// starts afresh.
bool TOLVWrapper::awaitSignInAfterStore(const std::string& deviceToken, std::string& reason) {
  const int32_t wait = apiManager->waitForAPIEvent(kStoreDeviceToken, waits.storeDeviceToken);
  if (wait == TOLVApiManager::kCancelled) {
    // The request went on already and cannot be continued twice: the entry and the awaited
    // request stay for the wait that follows, which keeps a notification that comes meanwhile.
    reason = "afterProcessAuthorizationResult-cancelled";
    // Keeping the token marks the store as cut: the next storeDeviceToken compares it with its own
    // and comes straight back here if they match.
    cutStoreToken = deviceToken;
    return false;
  }
  bool result = false;
  if (wait == TOLVApiManager::kTimedOut) {
    reason = "afterProcessAuthorizationResult-timeout";
    sendTOLVErrorEvent(kStoreDeviceToken, -1, "Timeout", reason);
  } else if (wait != TOLVApiManager::kSignalled) {
    reason = "afterProcessAuthorizationResult-failed";
    sendTOLVErrorEvent(kStoreDeviceToken, -1, "Failure", reason);
  } else {
    // The signal only says that the request has reported; the stored status says whether the
    // person is signed in.
    const std::error_code signedIn = apiManager->getError(kStoreDeviceToken);
    if (IsSuccess(signedIn)) {
      CoreLog(kTag, 30, "", "%s", "Inside _storeDeviceToken wait signaled");
      result = true;
    } else {
      reason = "afterProcessAuthorizationResult-failed : " + StatusText(signedIn);
      sendTOLVErrorEvent(kStoreDeviceToken, signedIn.value(), signedIn.message(),
                         "afterProcessAuthorizationResult-failed");
    }
  }
  release(storeRequest);
  apiManager->cleanResponse(kStoreDeviceToken);
  CoreLog(kTag, 30, "", "%s", "Inside _storeDeviceToken done processing");
  return result;
}

// Fetches the access token response into profile, which is written only on success. Data and
// workflow notifications can both end the wait, the latter with an error status. A cancel also
// drops the entry, so a later call sends a new request.
bool TOLVWrapper::getKAVIXProfile(std::string& profile, std::string& reason) {
  CoreLog(kTag, 30, "", "%s", "Inside getKAVIXProfile");
  if (!controller || !apiManager->addElement(kGetKAVIXProfile)) {
    reason = "addEntry-failed";
    CoreLog(kTag, 40, "", "%s", "Failed to add entry for _getKAVIXProfile APi");
    return false;
  }
  expect(profileRequest);
  const unsigned long id = controller->GetKavixAccessToken(
      [this](unsigned long request) { GetKavixAccessToken_profileNotifier(request); },
      [this](unsigned long request) { _WorkflowReadyCallback(request); }, true);
  if (assign(profileRequest, id)) {
    // Notified before the id was known: take the outcome now.
    const auto outcome = controller->GetKavixAccessToken(id);
    apiManager->setData(kGetKAVIXProfile, outcome.result ? outcome.result->response : "");
    apiManager->setError(kGetKAVIXProfile, outcome.status);
    apiManager->setEvent(kGetKAVIXProfile);
  }
  const int32_t wait = apiManager->waitForAPIEvent(kGetKAVIXProfile, waits.profile);
  bool result = false;
  if (wait == TOLVApiManager::kCancelled) {
    reason = "cancelled";
  } else if (wait == TOLVApiManager::kTimedOut) {
    reason = "timeout";
    sendTOLVErrorEvent(kGetKAVIXProfile, -1, "Timeout", "");
  } else {
    // A failed wait comes through here too and is reported with whatever status the entry holds,
    // even one that reads as success.
    const std::error_code status = apiManager->getError(kGetKAVIXProfile);
    if (wait == TOLVApiManager::kSignalled && IsSuccess(status)) {
      CoreLog(kTag, 30, "", "%s", "Inside _getKAVIXProfile wait signaled");
      profile = apiManager->getData(kGetKAVIXProfile);
      result = true;
    } else {
      reason = StatusText(status);
      sendTOLVErrorEvent(kGetKAVIXProfile, status.value(), status.message(), "");
    }
  }
  release(profileRequest);
  apiManager->cleanResponse(kGetKAVIXProfile);
  return result;
}

bool TOLVWrapper::getKAVIXDeviceID(std::string& deviceId) {
  CoreLog(kTag, 30, "", "%s", "Inside getKAVIXDeviceID");
  if (!controller) return false;
  const auto answer = controller->GetDeviceIdForKavix();
  if (!IsSuccess(answer.status)) {
    sendTOLVErrorEvent("getKAVIXDeviceID", answer.status.value(), answer.status.message(), "");
    return false;
  }
  // Overwritten even with empty text, which then counts as an error; after a failed status the
  // caller's value stays as it was.
  deviceId = answer.deviceId;
  if (deviceId.empty()) {
    sendTOLVErrorEvent("getKAVIXDeviceID", -1, "Can't get DeviceID (empty)", "");
    return false;
  }
  return true;
}

// Both outputs are written together or not at all, and the log says only whether a result was
// found, never its contents.
bool TOLVWrapper::getProxyCredentials(std::string& user, std::string& password) {
  CoreLog(kTag, 30, "", "%s", "Inside getProxyCredentials");
  if (controller) {
    const auto answer = controller->GetProxyCredentials();
    if (answer.result) {
      CoreLog(kTag, 30, "", "%s", "Inside getProxyCredentials. result retrived");
      user = answer.result->user;
      password = answer.result->password;
      return true;
    }
  }
  CoreLog(kTag, 40, "", "%s", "Inside getProxyCredentials. result can't be retrived");
  return false;
}

// The log line names the disk flag but neither the user nor the password; keep it so when adding
// to it.
bool TOLVWrapper::setProxyCredentials(const std::string& user, const std::string& password,
                                      bool saveOnDisk) {
  CoreLog(kTag, 30, "", "Inside setProxyCredentials saveondisk %d", saveOnDisk ? 1 : 0);
  if (!controller) return false;
  const std::error_code status = controller->SetProxyCredentials(user, password, saveOnDisk);
  if (IsSuccess(status)) return true;
  sendTOLVErrorEvent("StoreProxyCredentials", status.value(), status.message(), "");
  return false;
}

bool TOLVWrapper::getUserGuid(std::string& guid) {
  CoreLog(kTag, 30, "", "%s", "Inside getUserGuid");
  // Unlike getKAVIXDeviceID, this always overwrites the output: without a controller guid becomes
  // empty and the call fails.
  guid = controller ? controller->GetCurrentUserGuid() : "";
  if (guid.empty()) {
    CoreLog(kTag, 50, "", "%s", "Inside getUserGuid, Failed to get UserGuid");
    return false;
  }
  CoreLog(kTag, 30, "", "%s", "Inside getUserGuid, User GUID present");
  return true;
}

bool TOLVWrapper::isDeviceTokenPresent() {
  CoreLog(kTag, 30, "", "%s", "Inside isDeviceTokenPresent");
  // Without a controller the answer is false, the same as for a missing token.
  const bool present = controller && controller->HasDeviceToken();
  CoreLog(kTag, 30, "", "%s",
          present ? "Inside isDeviceTokenPresent, DT found. User is signed in"
                  : "Inside isDeviceTokenPresent, DT not found");
  return present;
}

// Logs a failure and sends it as an error event. Callers pass -1 as the code when there is no
// library status to report, as after a time-out.
void TOLVWrapper::sendTOLVErrorEvent(const std::string& api, int32_t code,
                                     const std::string& description, const std::string& value) {
  CoreLog(kTag, 50, "", "Inside sendTOLVErrorEvent. %s API failed with %d code and %s description",
          api.c_str(), code, description.c_str());
  // A timed-out wait for the sign-in page gives "GetTAVIURL:-1:Timeout". The extra value is left
  // out of this text and travels as event.value.
  const std::string text = api + ":" + std::to_string(code) + ":" + description;
  IngestWrapper::getInstance()->sendErrorEvent("", "Boot Strap", "error", 705,
                                               getClientKindName(3), text, 0,
                                               {{"event.value", value}});
}
