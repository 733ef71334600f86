#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/WorkflowResult.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::APIStatusResult;
using tolv::GetKavixAccessTokenApiResult;
using tolv::GetTolvProfileResult;
using tolv::WorkflowResult;

// Called with a request id: data is ready, or a web workflow was posted.
using Notifier = std::function<void(unsigned long)>;

// The library call a request stands for.
enum class RequestDataAPI : uint32_t {
  SignIn = 0,
  LocalSignout = 1,
  AccessToken = 2,
};

// The type of the results a request holds.
enum class ResultType : uint32_t {
  ProfileResult = 1,
  AccessTokenResult = 2,
  AdhocWorkflowResult = 9,
};

// The library's answer to an ad-hoc workflow request. No request of this kind is ever made; it
// exists so the result fetch has its third form.
struct AdhocWorkflowResponse {
  std::string response;
};

template <typename T>
struct ResultTypeOf;
template <>
struct ResultTypeOf<APIStatusResult<GetTolvProfileResult>> {
  static constexpr ResultType value = ResultType::ProfileResult;
};
template <>
struct ResultTypeOf<APIStatusResult<GetKavixAccessTokenApiResult>> {
  static constexpr ResultType value = ResultType::AccessTokenResult;
};
template <>
struct ResultTypeOf<APIStatusResult<AdhocWorkflowResponse>> {
  static constexpr ResultType value = ResultType::AdhocWorkflowResult;
};

// One asynchronous operation of the controller. Owned through shared pointers by the registry.
// executionCount, lastRun and earlierRuns change only with controllerMutex held; workflows (and
// a typed request's results) only with the registry's request-map mutex held.
class Request {
 public:
  Request(ResultType resultTypeIn, unsigned long requestIdIn, Notifier dataNotifierIn,
          Notifier workflowNotifierIn, RequestDataAPI apiIn,
          std::function<std::future<void>()> taskIn);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // True unless the address is an identity-service jump address.
  virtual bool IsJumpUrl(const std::string& url) const;

  const ResultType resultType;
  const unsigned long requestId;
  const Notifier dataNotifier;
  const Notifier workflowNotifier;
  bool spinner = false;
  const RequestDataAPI api;
  uint32_t executionCount = 0;
  std::vector<std::string> workflows;
  const std::function<std::future<void>()> task;
  std::future<void> lastRun;
  std::unique_ptr<WorkflowResult> pendingWorkflowResult;
  // Runs replaced by a newer one from inside themselves: a thread cannot wait for its own end,
  // so these are waited for at shutdown.
  std::vector<std::future<void>> earlierRuns;
};

template <typename T>
class TypedRequest : public Request {
 public:
  TypedRequest(unsigned long requestIdIn, Notifier dataNotifierIn, Notifier workflowNotifierIn,
               RequestDataAPI apiIn, std::function<std::future<void>()> taskIn)
      : Request(ResultTypeOf<T>::value, requestIdIn, std::move(dataNotifierIn),
                std::move(workflowNotifierIn), apiIn, std::move(taskIn)) {}
  ~TypedRequest() override { results.clear(); }

  std::vector<std::shared_ptr<T>> results;  // oldest first; never shrunk
};

}  // namespace tolvcontroller
}  // namespace zorvo
