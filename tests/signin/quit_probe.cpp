// A process that holds the sign-in controller while one of its requests waits on a service that
// never answers, and quits when told: the test that starts it times the quit to the process's
// end. Run by controller_quit_test.cpp with --gtest_filter naming one case; not a test of its
// own. Prints "READY" once the request has reached the service, then waits for SIGTERM, lets the
// controller go and ends (the library's own exit handler runs then too).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestJson.h"
#include "controller_requests_fixture.h"
#include "platform/StopSignal.h"
#include "platform/Users.h"
#include "signin/base/TolvIngestEvent.h"
#include "signin/base/TolvIngestManager.h"

namespace quit_probe {
namespace {

using controller_requests_test::Calls;
using controller_requests_test::RequestsFixture;
namespace ctl = zorvo::tolvcontroller;
namespace tolv = zorvo::tolv;

// Taken before main: gtest reports on standard error, and standard output carries only the
// ready line the test waits for.
const int g_readyFd = [] {
  const int fd = dup(1);
  dup2(2, 1);
  return fd;
}();

// A route that takes the request and never answers in any test's time.
std::string NeverAnswers(const std::string& path) {
  return R"({"path": ")" + path + R"(", "delayMs": 3600000})";
}

class QuitProbe : public RequestsFixture {
 protected:
  void SetUp() override {
    // Before any thread starts: the signal only writes to the pipe.
    stopFd_ = platform::InstallStopSignalPipe();
    ASSERT_GE(stopFd_, 0);
    ASSERT_NO_FATAL_FAILURE(RequestsFixture::SetUp());
  }

  // Once the request is at the service: tells the test, waits for its SIGTERM (bounded, so a
  // lost test cannot leave this behind) and lets the controller go.
  void ReadyThenQuit() {
    ASSERT_EQ(write(g_readyFd, "READY\n", 6), 6);
    struct pollfd stop = {stopFd_, POLLIN, 0};
    int ready = -1;
    do {
      ready = poll(&stop, 1, 300000);
    } while (ready < 0 && errno == EINTR);  // the signal itself interrupts the wait
    ASSERT_EQ(ready, 1) << "no SIGTERM within 300 s";
    controller_.reset();
  }

  // Whether the service has had more requests for the path than before.
  bool AtService(const std::string& path, size_t before) {
    return velmora_test::WaitUntil([&] { return ServiceRecords(path).size() > before; }, 60000);
  }

  int stopFd_ = -1;
};

// Ten events make a batch, which goes at once; its upload is what the quit meets.
TEST_F(QuitProbe, IngestUploadNeverAnswered) {
  settings_.Change([&](platform::Settings& s) { s.services["ingestAddress"] = Host() + "/ingest"; });
  tolv::internal::TolvIngestEvent::SetDeviceIdSource([] { return std::string("probe-device"); });
  Start(nullptr, nullptr);
  ASSERT_NO_FATAL_FAILURE(Script(NeverAnswers("/ingest")));
  const size_t before = ServiceRecords("/ingest").size();
  ASSERT_TRUE(velmora_test::WaitUntil(
      [] { return tolv::internal::TolvIngestManager::IsIngestActive(); }, 20000));
  for (int i = 0; i < 10; ++i) {
    tolv::internal::TolvIngestManager::QueueEvent(
        std::make_shared<tolv::internal::TolvIngestNetworkEvent>(
            8, "client-7", "openid,profile", 5, 0, "/kavix/token/v1", "ctx-" + std::to_string(i),
            -1, 1));
  }
  ASSERT_TRUE(AtService("/ingest", before));
  ReadyThenQuit();
}

// With synchronous saving on, the save of the page's authorization holds the controller's lock
// across its token fetch; the quit meets that fetch.
TEST_F(QuitProbe, SyncAuthSaveNeverAnswered) {
  const std::string preferences = platform::HomeFolderOf(*user_) + "/Library/Preferences";
  velmora_test::MakeFolders(preferences);
  ASSERT_TRUE(velmora_test::WriteFile(preferences + "/com.zorvo.TOLVPrefs.json",
                                      "{\"SyncAuth\": true}"));
  Calls data, workflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  controller.GetAppLib().HandleTokenInvalidation();
  const unsigned long id = controller.SignInWithoutSpinner();
  ASSERT_TRUE(workflow.WaitFor(id));
  const Json::Value page = velmora_test::ParseJson(controller.GetWorkflow(id));
  tolv::WorkflowResult completed(page["id"].asString(), page["instanceId"].asString(), "1",
                                 page["type"].asString(),
                                 std::string(kIntercept) + "?workflow_completed=true");
  completed.SetExtra(Authorize());
  ASSERT_NO_FATAL_FAILURE(Script(NeverAnswers("/kavix/token/v1")));
  const size_t before = ServiceRecords("/kavix/token/v1").size();
  controller.ContinueRequestAfterWorkflow(completed);
  ASSERT_TRUE(AtService("/kavix/token/v1", before));
  ReadyThenQuit();
}

}  // namespace
}  // namespace quit_probe
