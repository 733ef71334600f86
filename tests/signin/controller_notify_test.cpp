// Workflow notifications, the jump rewrite of an entry address and the completion of a workflow.
#include <unistd.h>

#include <atomic>
#include <memory>

#include "controller_requests_fixture.h"
#include "platform/Users.h"

namespace controller_notify_test {
namespace {

using controller_requests_test::Calls;
using controller_requests_test::Code;
using controller_requests_test::ProfileResult;
using controller_requests_test::RequestsFixture;
namespace ctl = zorvo::tolvcontroller;
namespace tolv = zorvo::tolv;

Json::Value Parse(const std::string& text) { return velmora_test::ParseJson(text); }

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// What the runs of one request saw.
struct Runs {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> seen;  // execution count, pending result's id
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

class NotifyTest : public RequestsFixture {
 protected:
  // A sign-in kind request that posts the document with the notifier on its first run and
  // records every run.
  unsigned long Post(ctl::TolvController& controller, const std::string& document,
                     ctl::Notifier notifier, std::shared_ptr<Runs> runs = nullptr,
                     ctl::Notifier data = nullptr) {
    if (!runs) runs = std::make_shared<Runs>();
    return controller.ExecuteRequest<ProfileResult>(
        ctl::RequestDataAPI::SignIn, std::move(data), nullptr,
        [&controller, document, notifier, runs](unsigned long id) {
          std::shared_ptr<ctl::Request> request = controller.GetMapHandler().GetRequest(id);
          const uint32_t count = request->executionCount;
          {
            std::lock_guard<std::mutex> lock(runs->mutex);
            runs->seen.emplace_back(count, request->pendingWorkflowResult
                                               ? request->pendingWorkflowResult->GetId()
                                               : std::string());
          }
          if (count == 1) controller.NotifyWorkflow(request, notifier, document);
        });
  }
};

Json::Value Workflow(const std::string& instanceId) {
  Json::Value workflow(Json::objectValue);
  workflow["id"] = "page_workflow";
  workflow["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  workflow["version"] = "1";
  workflow["instanceId"] = instanceId;
  workflow["entryUrl"] = "https://pages.velmora-services.invalid/entry";
  workflow["interceptUrl"] = "https://pages.velmora-services.invalid/done";
  return workflow;
}

// A document that is no workflow still reaches the notifier as it came, so whoever waits for
// the request reads it and fails it at once instead of waiting out its limit; only its size is
// logged.
TEST_F(NotifyTest, DocumentsThatAreNoWorkflowArePostedAsTheyCame) {
  ctl::TolvController& controller = Start(nullptr, nullptr);
  struct Row {
    const char* document;
    bool workflow;
  } rows[] = {{"not a workflow", false},
              {"[1, 2]", false},
              {"<html>not json", false},
              {"{}", true}};
  const std::string refused = "NotifyWorkflow: Workflow could not be deserialised : document of";
  auto refusals = [&refused] {
    size_t count = 0;
    const std::string log = ControllerLog();
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
      ++count;
    return count;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.document);
    const size_t before = refusals();
    Calls notified;
    const unsigned long id = Post(controller, row.document, notified.Notifier());
    ASSERT_TRUE(notified.WaitFor(id));
    EXPECT_EQ(notified.CountOf(id), 1u);
    EXPECT_EQ(controller.GetWorkflow(id), row.document);
    if (row.workflow) {
      EXPECT_EQ(refusals(), before);
      continue;
    }
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return refusals() == before + 1; }, 20000));
    // The document itself is not logged.
    EXPECT_EQ(ControllerLog().find(row.document), std::string::npos);
  }
}

// An entry address that needs the user's authentication becomes a jump address, or the
// unauthenticated address, or stays; with app mode 1 the document is posted as given.
TEST_F(NotifyTest, EntryAddressRewrite) {
  struct Row {
    const char* name;
    bool signedIn;
    const char* unauthenticated;
    uint32_t appMode;
    const char* expected;  // "jump": a new address from the identity service
  } rows[] = {
      {"cached token", true, "", 0, "jump"},
      {"no token, unauthenticated address", false, "https://pages.velmora-services.invalid/open",
       0, "https://pages.velmora-services.invalid/open"},
      {"no token, no unauthenticated address", false, "", 0,
       "https://pages.velmora-services.invalid/entry"},
      {"app mode 1", true, "", 1, ""},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ctl::TolvController& controller = Start(nullptr, nullptr, row.appMode);
    // The identity service's jump address: an authenticated address with its own code.
    ASSERT_NO_FATAL_FAILURE(Script(
        R"({"path": "/kavix/jumptoken/v1", "contentType": "application/json",
            "body": "{\"jump\": \"https://jump.velmora-services.invalid/go?code=jc-77\"}"})"));
    if (row.signedIn) {
      ASSERT_NO_FATAL_FAILURE(StoreDeviceToken());
      ASSERT_EQ(controller.GetAppLib().KavixAccessToken(false, true).status, Code(0));
    } else {
      controller.GetAppLib().HandleTokenInvalidation();
    }
    Json::Value workflow = Workflow("jump-" + std::to_string(++serial));
    workflow["initialAuth"]["clientId"] = "other-client";
    workflow["initialAuth"]["scope"] = "openid";
    if (*row.unauthenticated) workflow["unauthenticatedEntryUrl"] = row.unauthenticated;
    const std::string document = Compact(workflow);

    Calls notified;
    const unsigned long id = Post(controller, document, notified.Notifier());
    ASSERT_TRUE(notified.WaitFor(id));
    const std::string posted = controller.GetWorkflow(id);
    if (row.appMode == 1) {
      EXPECT_EQ(posted, document);
      continue;
    }
    const Json::Value result = Parse(posted);
    EXPECT_FALSE(result.isMember("initialAuth"));
    const std::string entry = result["entryUrl"].asString();
    if (std::string(row.expected) == "jump") {
      EXPECT_EQ(entry, "https://jump.velmora-services.invalid/go?code=jc-77");
      const auto asked = ServiceRecords("/kavix/jumptoken/v1");
      ASSERT_EQ(asked.size(), 1u);
      // An authenticated address never reaches the log; its scheme and host do.
      const std::string log = ControllerLog();
      EXPECT_EQ(log.find("jc-77"), std::string::npos);
      EXPECT_NE(log.find("entry: https://jump.velmora-services.invalid"), std::string::npos);
    } else {
      EXPECT_EQ(entry, row.expected);
    }
  }
}

// The response address's own parameters decide how the request goes on; the same words
// elsewhere in the address decide nothing.
TEST_F(NotifyTest, ContinuationByResponseAddress) {
  Calls controllerData;
  ctl::TolvController& controller = Start(controllerData.Notifier(), nullptr);

  // A workflow nobody posted: nothing happens, not even a log line.
  controller.ContinueRequestAfterWorkflow(
      tolv::WorkflowResult("x", "nobody-posted-this", "1", "t", "https://i.example/?a=1"));
  EXPECT_EQ(ControllerLog().find("ContinueRequestAfterWorkflow"), std::string::npos);

  enum Expect { kRetry, kNotifyOnly, kResume };
  struct Row {
    const char* response;
    Expect expect;
    const char* pendingId;  // for a resumed run
  } rows[] = {
      {"https://i.example/done?retry_request=true", kRetry, ""},
      {"https://i.example/done?a=1&retry_request=true&signout", kRetry, ""},
      {"https://i.example/done?retry_request=false", kNotifyOnly, ""},
      {"https://i.example/done?workflow_completed=true", kResume, "page_workflow"},
      {"https://i.example/done?email=retry_request=true@x.example", kResume, "page_workflow"},
      {"https://i.example/retry_request=true/done?x=1#retry_request=true", kResume,
       "page_workflow"},
      {"https://i.example/done?signout", kResume, "signout_user_without_confirmation"},
      {"https://i.example/done?signout=1&x=2", kResume, "signout_user_without_confirmation"},
      {"https://i.example/done?note=signout&retry_request=maybe", kResume, "page_workflow"},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.response);
    const std::string instanceId = "continued-" + std::to_string(++serial);
    Calls posted, requestData;
    auto runs = std::make_shared<Runs>();
    const unsigned long id = Post(controller, Compact(Workflow(instanceId)), posted.Notifier(),
                                  runs, requestData.Notifier());
    ASSERT_TRUE(posted.WaitFor(id));
    const size_t controllerCalls = controllerData.CountOf(id);
    controller.ContinueRequestAfterWorkflow(
        tolv::WorkflowResult("page_workflow", instanceId, "1", "t", row.response));
    if (row.expect == kNotifyOnly) {
      EXPECT_EQ(requestData.CountOf(id), 1u);
      EXPECT_EQ(controllerData.CountOf(id), controllerCalls + 1);
      EXPECT_EQ(runs->Count(), 1u);
      continue;
    }
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return runs->Count() == 2; }, 20000));
    std::lock_guard<std::mutex> lock(runs->mutex);
    if (row.expect == kRetry) {
      EXPECT_EQ(runs->seen[1].first, 1u);  // the first run, over again
      EXPECT_EQ(runs->seen[1].second, "");
    } else {
      EXPECT_EQ(runs->seen[1].first, 2u);
      EXPECT_EQ(runs->seen[1].second, row.pendingId);
    }
    EXPECT_EQ(requestData.CountOf(id), 0u);
  }
}

// With synchronous saving on, the authorization that comes with the completion is stored first
// and the request resumes after it; with it off, that authorization is ignored.
TEST_F(NotifyTest, SynchronousSaveComesBeforeTheResumedRun) {
  const std::string preferences = platform::HomeFolderOf(*user_) + "/Library/Preferences";
  velmora_test::MakeFolders(preferences);
  const std::string file = preferences + "/com.zorvo.TOLVPrefs.json";
  for (bool syncAuth : {true, false}) {
    SCOPED_TRACE(syncAuth);
    ASSERT_TRUE(velmora_test::WriteFile(
        file, std::string("{\"SyncAuth\": ") + (syncAuth ? "true" : "false") + "}"));
    Calls data, workflow;
    ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
    controller.GetAppLib().HandleTokenInvalidation();
    const unsigned long id = controller.SignInWithoutSpinner();
    ASSERT_TRUE(workflow.WaitFor(id));
    const Json::Value page = Parse(controller.GetWorkflow(id));

    tolv::WorkflowResult completed(page["id"].asString(), page["instanceId"].asString(), "1",
                                   page["type"].asString(),
                                   std::string(kIntercept) + "?workflow_completed=true");
    completed.SetExtra(Authorize());
    controller.ContinueRequestAfterWorkflow(completed);
    ASSERT_TRUE(data.WaitFor(id));
    EXPECT_EQ(controller.GetProfile(id).status, Code(syncAuth ? 0 : 218));
    EXPECT_EQ(ControllerLog().find("Saving Auth synchronously 0") != std::string::npos,
              syncAuth);
    library_log_test::RemoveStartingWith("TOLVClient_VelmoraInstaller1");
  }
  unlink(file.c_str());
}

}  // namespace
}  // namespace controller_notify_test
