/*
 * Sends HTTP requests synchronously with retries and growing waits, and lets other threads cancel
 * them. SendHttpRequestSync enters the request in a process-wide registry, runs its
 * SendHttpRequestSyncInternal until the result is final, and removes it again. CancelAllRequests
 * sets a shutdown flag, wakes waiting retries and cancels what is registered; the flag then
 * refuses new requests until ResetShutdownFlag. The connector functions at the end build requests
 * for this path, and give null for an empty URL.
 */
#include "signin/base/HttpRequest.h"

#include <algorithm>
#include <vector>

#include "foundation/ServiceWaits.h"
#include "signin/base/HttpRequestMac.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kSend[] = "SendHttpRequestSync";
// The longest wait between two attempts, in seconds.
constexpr unsigned kMaxBackoffSeconds = 5;

class SteadyBackoffSleeper : public HttpBackoffSleeper {
 public:
  // The caller holds lock on entry. It is released while the thread sleeps and held again whenever
  // stop runs and on return.
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::chrono::seconds duration, const std::function<bool()>& stop) override {
    // The predicate is tested before waiting and after every wake-up, so a spurious wake-up
    // waits again for the same deadline.
    wake.wait_until(lock, std::chrono::steady_clock::now() + duration, stop);
  }
};

// Process-wide; never destroyed, so requests still running at exit find it.
struct RequestState {
  std::atomic<bool> shutdown{false};
  // The flag is atomic so it can be read without this mutex, but it is stored under it. Otherwise
  // a store and its notification could fall between a waiter's test and its sleep, and be missed.
  std::mutex shutdownMutex;
  std::condition_variable shutdownWake;
  std::mutex registryMutex;
  // Borrowed pointers: each request must outlive its entry, which SendHttpRequestSync takes care
  // of by unregistering before it returns.
  std::vector<HttpRequest*> registry;
  std::mutex sleeperMutex;
  std::shared_ptr<HttpBackoffSleeper> sleeper = std::make_shared<SteadyBackoffSleeper>();
};

RequestState& State() {
  static RequestState* state = new RequestState;
  return *state;
}

std::shared_ptr<HttpBackoffSleeper> CurrentSleeper() {
  RequestState& state = State();
  std::lock_guard<std::mutex> lock(state.sleeperMutex);
  // Returns a shared copy, so a sleeper replaced during a wait lives until that wait ends.
  return state.sleeper;
}

void Unregister(HttpRequest* request) {
  RequestState& state = State();
  // Cancelling holds the same mutex, so this waits for a running pass to finish; afterwards no
  // pass can reach the request. A request already cleared from the registry is simply not found.
  std::lock_guard<std::mutex> lock(state.registryMutex);
  state.registry.erase(std::remove(state.registry.begin(), state.registry.end(), request),
                       state.registry.end());
}

}  // namespace

HttpRequest::~HttpRequest() = default;

HttpRequestStatus HttpRequest::SendHttpRequestSync(HttpRequest& request,
                                                   HttpRestResponseData& response,
                                                   const int32_t& timeoutSeconds,
                                                   uint32_t maxRetries) {
  RequestState& state = State();
  const std::string tag = request.GetName();
  // Refused before anything is changed: neither the request's timeout nor response is touched.
  if (state.shutdown.load()) {
    LibraryLog(tag, kLogInfo, "", "%s: Request started after shutdown requested, CANCELLED", kSend);
    return HttpRequestStatus::Cancelled;
  }
  request.data_.SetTimeout(timeoutSeconds);
  {
    std::lock_guard<std::mutex> lock(state.registryMutex);
    state.registry.push_back(&request);
  }
  // A shutdown that came between the first test and the registration would not have seen this
  // request: look again now that it can be found.
  if (state.shutdown.load()) {
    Unregister(&request);
    LibraryLog(tag, kLogInfo, "", "%s: Request started after shutdown requested, CANCELLED", kSend);
    return HttpRequestStatus::Cancelled;
  }

  // A caller's thread that answers a person (the installer's workflow) has its requests cut
  // at once when the person closes the window, back-off waits included.
  quenta::ServiceWaits::Member joined(quenta::ServiceWaits::OfThisThread(), [&request, &state] {
    // Cancel comes first so that the woken wait finds the request cancelled. Taking the mutex
    // before notifying means the waiter is either asleep, and gets woken, or has yet to test its
    // condition.
    request.Cancel();
    std::lock_guard<std::mutex> lock(state.shutdownMutex);
    state.shutdownWake.notify_all();
  });
  HttpRequestStatus status = HttpRequestStatus::OtherError;
  uint32_t retries = 0;
  unsigned backoff = 1;
  for (;;) {
    LibraryLog(tag, kLogInfo, "", "%s: Request about to start", kSend);
    status = request.SendHttpRequestSyncInternal();
    // Copied after every attempt, so the caller ends up with the last attempt's response, failed
    // or not.
    response = request.data_.GetResponse();
    // Only timeouts and network errors are tried again; any other status is final, server errors
    // included.
    if (status != HttpRequestStatus::TimedOut && status != HttpRequestStatus::NetworkError) break;
    // maxRetries counts the attempts after the first: 0 allows one attempt, 2 allows three.
    if (++retries > maxRetries) break;
    LibraryLog(tag, kLogInfo, "", "%s: retry count: %lu", kSend,
               static_cast<unsigned long>(retries));
    // Doubled before use, so the waits run 2, 4, 5, 5 seconds and so on, while backoff goes 2, 4,
    // 8, 10. The cap of 10 keeps the doubling from overflowing.
    backoff = std::min(backoff * 2, 2 * kMaxBackoffSeconds);
    const std::chrono::seconds wait(std::min(backoff, kMaxBackoffSeconds));
    // Fetched for each wait, so a newly set sleeper serves from the next wait on.
    std::shared_ptr<HttpBackoffSleeper> sleeper = CurrentSleeper();
    {
      std::unique_lock<std::mutex> lock(state.shutdownMutex);
      // Tested under the mutex that guards the store, so a shutdown is either seen here or wakes
      // the wait.
      if (!state.shutdown.load()) {
        sleeper->Wait(lock, state.shutdownWake, wait,
                      [&state, &request] { return state.shutdown.load() || request.IsCancelled(); });
      }
    }
    // A shut-down keeps the last attempt's status; a close's cut is a cancel.
    if (state.shutdown.load()) break;
    if (request.IsCancelled()) {
      status = HttpRequestStatus::Cancelled;
      break;
    }
  }

  // Must come before returning, as the caller may destroy the request right afterwards.
  Unregister(&request);
  LibraryLog(tag, kLogInfo, "", "%s: Request complete", kSend);
  return status;
}

void HttpRequest::CancelAllRequests() {
  RequestState& state = State();
  LibraryLog("HttpRequest", kLogInfo, "", "%s Invoked", "CancelAllRequests");
  {
    std::lock_guard<std::mutex> lock(state.shutdownMutex);
    // The flag is set before the registry is walked. A request that registers after the walk then
    // finds the flag in its second test and withdraws, so none slips through between the two.
    state.shutdown.store(true);
  }
  state.shutdownWake.notify_all();
  CancelAllInFlightRequets();
}

// Leaves the shutdown flag alone, so new requests can still start after it.
void HttpRequest::CancelAllInFlightRequets() {
  RequestState& state = State();
  std::lock_guard<std::mutex> lock(state.registryMutex);
  if (state.registry.empty()) return;
  LibraryLog("HttpRequest", kLogInfo, "", "%s: In-flight requests %d", "CancelAllInFlightRequets",
             static_cast<int>(state.registry.size()));
  for (HttpRequest* request : state.registry) {
    // Runs with registryMutex held, so Cancel must not come back to the registry on this thread:
    // the mutex is not recursive.
    if (request != nullptr) request->Cancel();
  }
  state.registry.clear();
}

// Without this call, every later SendHttpRequestSync in the process returns Cancelled at once.
void HttpRequest::ResetShutdownFlag() {
  RequestState& state = State();
  std::lock_guard<std::mutex> lock(state.shutdownMutex);
  state.shutdown.store(false);
}

std::shared_ptr<HttpBackoffSleeper> HttpRequest::SetBackoffSleeper(
    std::shared_ptr<HttpBackoffSleeper> sleeper) {
  RequestState& state = State();
  // A null argument puts the default steady-clock sleeper back.
  if (!sleeper) sleeper = std::make_shared<SteadyBackoffSleeper>();
  std::lock_guard<std::mutex> lock(state.sleeperMutex);
  // After the swap the parameter holds the previous sleeper, which is returned so the caller can
  // restore it later.
  state.sleeper.swap(sleeper);
  return sleeper;
}

int32_t HttpRequest::SetProxyCredentials(const std::string& userName, const std::string& password) {
  // 1 reports a missing user name and leaves the stored credentials as they were; an empty
  // password is accepted.
  if (userName.empty()) return 1;
  data_.SetProxyUserName(userName).SetProxyPassword(password);
  return 0;
}

// Exact codes come first, then the ranges: 422 is not listed and falls to ClientError, 503 to
// ServerError. The codes mapped to TimedOut and NetworkError get the statuses that
// SendHttpRequestSync retries, so moving a code between groups can change whether its request is
// repeated.
HttpRequestStatus MapHttpResponseCodeToStatus(int16_t code) {
  switch (code) {
    case 400:
    case 402:
    case 403:
    case 405:
    case 406:
    case 409:
    case 412:
    case 415:
    case 416:
      return HttpRequestStatus::ClientError;
    case 401:
      return HttpRequestStatus::Unauthorized;
    case 404:
      return HttpRequestStatus::NotFound;
    case 407:
      return HttpRequestStatus::ProxyError;
    case 408:
      return HttpRequestStatus::TimedOut;
    case 410:
    case 411:
    case 413:
    case 414:
    case 417:
      return HttpRequestStatus::NetworkError;
    case 429:
      return HttpRequestStatus::TooManyRequests;
    default:
      break;
  }
  if (code >= 200 && code <= 299) return HttpRequestStatus::Success;
  if (code >= 400 && code <= 499) return HttpRequestStatus::ClientError;
  if (code >= 500 && code <= 599) return HttpRequestStatus::ServerError;
  // Codes above the standard ranges count as server failures; what remains, such as 0 or 302, is
  // OtherError.
  if (code >= 600) return HttpRequestStatus::ServerError;
  // No answer, an interim answer or a redirect that was not followed.
  return HttpRequestStatus::OtherError;
}

namespace {

std::unique_ptr<HttpRequest> MakeRequest(const char* name, HttpMethod method,
                                         const std::string& url, const HttpHeaderList& headers,
                                         const HttpHeaderList& queryPairs) {
  if (url.empty()) return nullptr;
  std::unique_ptr<HttpRequest> request(new HttpRequestMac(name));
  request->GetRequestData().SetMethod(method).SetUrl(url).SetHeaders(headers).SetQueryPairs(
      queryPairs);
  return request;
}

}  // namespace

std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url,
                                                      const HttpHeaderList& headers,
                                                      const HttpHeaderList& queryPairs,
                                                      const std::string& body) {
  std::unique_ptr<HttpRequest> request =
      MakeRequest("HttpRestConnectorForPost", HttpMethod::Post, url, headers, queryPairs);
  // MakeRequest gives null for an empty URL, and the caller receives that null.
  if (request) request->GetRequestData().SetBody(body);
  return request;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url,
                                                     const HttpHeaderList& headers,
                                                     const HttpHeaderList& queryPairs,
                                                     const std::string& body, int32_t copyBody) {
  std::unique_ptr<HttpRequest> request =
      MakeRequest("HttpRestConnectorForGet", HttpMethod::Get, url, headers, queryPairs);
  // Any non-zero copyBody turns the flag on.
  if (request) request->GetRequestData().SetBody(body).SetCopyBody(copyBody != 0);
  return request;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url,
                                                        const HttpHeaderList& headers,
                                                        const HttpHeaderList& queryPairs) {
  return MakeRequest("HttpRestConnectorForDelete", HttpMethod::Delete, url, headers, queryPairs);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
