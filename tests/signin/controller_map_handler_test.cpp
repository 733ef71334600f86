/*
 * Drives the controller's request map directly, with no controller behind it. Requests go in under
 * ids the tests choose, with tasks that record those ids in started_, so the order and number of
 * runs can be read back after RunQueued. Other tests attach typed results and workflow text to a
 * request and read them back by id. The shared-pointer comparisons check identity, meaning the
 * very same object must come back.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "signin/controller/ControllerState.h"
#include "signin/controller/TolvControllerMapHandler.h"

namespace {

using namespace zorvo::tolvcontroller;
using zorvo::tolv::TolvStatusCode;
using ProfileResult = APIStatusResult<GetTolvProfileResult>;
using TokenResult = APIStatusResult<GetKavixAccessTokenApiResult>;

// The future is already ready, so a task counts as finished the moment it returns and no thread is
// needed.
std::future<void> Done() {
  std::promise<void> done;
  done.set_value();
  return done.get_future();
}

class MapHandlerTest : public ::testing::Test {
 protected:
  // A request whose task records its id when a run starts.
  template <typename T>
  std::shared_ptr<Request> Add(unsigned long id, RequestDataAPI api = RequestDataAPI::SignIn) {
    return handler_.AddRequest<T>(id, nullptr, nullptr, api, [this, id] {
      started_.push_back(id);
      return Done();
    });
  }
  // Tasks start inside this call while controllerMutex is held, so a task used here must not lock
  // that mutex itself.
  std::vector<std::future<void>> RunQueued() {
    std::lock_guard<std::mutex> lock(controllerMutex);
    return handler_.RunQueuedRequests();
  }

  TolvControllerMapHandler handler_;
  std::vector<unsigned long> started_;
};

TEST_F(MapHandlerTest, QueuedRequestsRunOnceInIdOrder) {
  // Added as 3, 1, 5, 2, 4 and expected as 1 to 5, so running in insertion order would fail.
  for (unsigned long id : {3ul, 1ul, 5ul, 2ul, 4ul}) Add<ProfileResult>(id);
  handler_.AddRequest<TokenResult>(6, nullptr, nullptr, RequestDataAPI::AccessToken, nullptr);
  EXPECT_TRUE(RunQueued().empty());
  EXPECT_EQ(started_, (std::vector<unsigned long>{1, 2, 3, 4, 5}));
  for (unsigned long id = 1; id <= 5; ++id) EXPECT_EQ(handler_.GetRequest(id)->executionCount, 1u);
  EXPECT_EQ(handler_.GetRequest(6)->executionCount, 0u) << "a request without a task never runs";

  started_.clear();
  EXPECT_TRUE(RunQueued().empty());
  EXPECT_TRUE(started_.empty()) << "a second pass runs nothing";
}

TEST_F(MapHandlerTest, ResultsAndSentinels) {
  Add<ProfileResult>(1);
  Add<TokenResult>(2, RequestDataAPI::AccessToken);
  // Fixes the type to a profile, so calling it with id 2, a token request, asks for the wrong
  // type.
  auto get = [this](unsigned long id) { return handler_.GetResult<ProfileResult, GetTolvProfileResult>(id); };

  const auto badId = get(99);
  EXPECT_EQ(badId->status, make_error_code(TolvStatusCode::InvalidNotificationId));
  EXPECT_EQ(get(98), badId) << "one bad-id sentinel";
  const auto pending = get(1);
  EXPECT_EQ(pending->status, make_error_code(TolvStatusCode::ProfileResultPending));
  EXPECT_EQ(get(1), pending) << "one pending sentinel";
  EXPECT_EQ(pending->result, nullptr);
  EXPECT_NE(pending, badId);

  auto first = std::make_shared<ProfileResult>(make_error_code(TolvStatusCode::Success), nullptr);
  auto second = std::make_shared<ProfileResult>(make_error_code(TolvStatusCode::NetworkError), nullptr);
  EXPECT_EQ(handler_.AddResult(1, first), handler_.GetRequest(1));
  // The later result replaces the earlier one; nothing is queued.
  handler_.AddResult(1, second);
  EXPECT_EQ(get(1), second);
  EXPECT_EQ(get(1), second) << "results are not consumed";

  auto token = std::make_shared<TokenResult>(make_error_code(TolvStatusCode::Success), nullptr);
  handler_.AddResult(2, token);
  EXPECT_EQ((handler_.GetResult<TokenResult, GetKavixAccessTokenApiResult>(2)), token);

  // The wrong type, or no request at all, is a fault of the caller: it throws.
  EXPECT_THROW(get(2), std::runtime_error);
  EXPECT_THROW((handler_.GetResult<APIStatusResult<AdhocWorkflowResponse>, AdhocWorkflowResponse>(1)),
               std::runtime_error);
  // An unknown id gives the bad-id answer for this type too, whereas the known id 1 throws on the
  // mismatch.
  EXPECT_EQ((handler_.GetResult<APIStatusResult<AdhocWorkflowResponse>, AdhocWorkflowResponse>(99))
                ->status,
            make_error_code(TolvStatusCode::InvalidNotificationId));
  EXPECT_THROW(handler_.AddResult(2, first), std::runtime_error);
  EXPECT_THROW(handler_.AddResult(99, first), std::runtime_error);
}

TEST_F(MapHandlerTest, WorkflowsByRequestAndInstance) {
  Add<ProfileResult>(1);
  EXPECT_EQ(handler_.GetWorkflow(1), "");
  // A request without a workflow and an unknown id both read as an empty string, so a caller
  // cannot tell them apart.
  EXPECT_EQ(handler_.GetWorkflow(99), "");
  handler_.AddWorkflow(1, "{\"id\": \"first\"}");
  handler_.AddWorkflow(1, "{\"id\": \"second\"}");
  EXPECT_EQ(handler_.GetWorkflow(1), "{\"id\": \"second\"}");

  EXPECT_EQ(handler_.GetWorkflowRequest("instance-a"), 0u);
  handler_.AddWorkflowRequest("", 1);
  EXPECT_EQ(handler_.GetWorkflowRequest(""), 0u) << "an empty instance id is never mapped";
  handler_.AddWorkflowRequest("instance-a", 1);
  // No request 7 exists here: a mapping is accepted without one.
  handler_.AddWorkflowRequest("instance-a", 7);
  EXPECT_EQ(handler_.GetWorkflowRequest("instance-a"), 7u) << "the later mapping wins";
}

TEST_F(MapHandlerTest, IdsCountFromOne) {
  // Starting at 1 leaves 0 free to mean that no request was found.
  EXPECT_EQ(handler_.NextRequestId(), 1u);
  EXPECT_EQ(handler_.NextRequestId(), 2u);
}

}  // namespace
