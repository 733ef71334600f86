#pragma once

// A controller over the sign-in library configured against the services stand-in over TLS on
// 127.0.0.1. Controllers are made with run mode 1, so each starts the library afresh.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibraryLogFiles.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Settings.h"
#include "signin/base/HttpRequest.h"
#include "signin/controller/TolvController.h"

namespace controller_test {

namespace tolv = zorvo::tolv;
namespace ctl = zorvo::tolvcontroller;
using ProfileResult = tolv::APIStatusResult<tolv::GetTolvProfileResult>;
using TokenResult = tolv::APIStatusResult<tolv::GetKavixAccessTokenApiResult>;

// Entries of a /proc/self folder: the process's threads or open descriptors.
inline size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Runs the step on a thread of its own and waits for it at most boundMs; a step still running
// then is a hang that no later assertion could report, so the test binary stops here.
inline void WithinBound(const char* what, int boundMs, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    step();
    done = true;
  });
  if (!velmora_test::WaitUntil([&] { return done.load(); }, boundMs)) {
    std::fprintf(stderr, "%s did not end within %d ms: stopping\n", what, boundMs);
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
}

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::GetSettings();
    work_ = velmora_test::TempRoot() + "/controller-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(work_.c_str(), 0700);
    const auto& identity = velmora_test::TlsPki().Get("server");
    std::string error;
    ASSERT_TRUE(service_.Start(VELMORA_SERVICES_PATH,
                               {"--record", work_ + "/service.jsonl", "--exit-on-stdin-eof",
                                "--cert", identity.certPath, "--key", identity.keyPath},
                               &error))
        << error;
    platform::Settings settings = saved_;
    settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
    settings.services["identity"] = Host();
    platform::InstallSettings(settings);
    tolv::internal::HttpRequest::ResetShutdownFlag();
    // Controllers start the library afresh, and with it a new log file.
    library_log_test::RemoveStartingWith("TOLVClient");
  }

  void TearDown() override {
    tolv::internal::HttpRequest::ResetShutdownFlag();
    platform::InstallSettings(saved_);
  }

  static tolv::TolvAppLibConfig Config() {
    tolv::TolvAppLibConfig config;
    config.appId = "VelmoraInstaller1";
    config.appVersion = "2.1";
    config.clientId = "client-7";
    config.clientSecret = "secret-of-client-7";
    config.scope = "openid,profile";
    config.environment = 5;
    config.runMode = 1;
    return config;
  }

  static std::unique_ptr<ctl::TolvController> Make(
      const tolv::TolvAppLibConfig& config = Config()) {
    return std::unique_ptr<ctl::TolvController>(new ctl::TolvController(config));
  }

  // Construction, then both start-up calls.
  static std::unique_ptr<ctl::TolvController> MakeStarted() {
    std::unique_ptr<ctl::TolvController> controller = Make();
    controller->InitializeProfileUpdates(nullptr, nullptr, 5000);
    tolv::TolvAppRuntimeConfig runtime;
    runtime.appLocale = "en_US";
    controller->InitializeWorkflows(runtime, false);
    return controller;
  }

  // A request of the profile kind whose work is the given function.
  static unsigned long Request(ctl::TolvController& controller,
                               std::function<void(unsigned long)> work,
                               ctl::Notifier dataNotifier = nullptr) {
    return controller.ExecuteRequest<ProfileResult>(ctl::RequestDataAPI::SignIn,
                                                    std::move(dataNotifier), nullptr,
                                                    std::move(work));
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(service_.port()); }

  // Replaces the stand-in's scripted routes.
  void Script(const std::string& routes) {
    auto request = tolv::internal::HttpRestConnectorForPost(
        Host() + "/__control/script", {}, {}, R"({"routes": [)" + routes + "]}");
    tolv::internal::HttpRestResponseData response;
    tolv::internal::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }

  // A POST to the stand-in through the library's HTTP layer.
  tolv::internal::HttpRequestStatus Post(const std::string& path, int timeoutSeconds) {
    auto request = tolv::internal::HttpRestConnectorForPost(Host() + path, {}, {}, "{}");
    tolv::internal::HttpRestResponseData response;
    return tolv::internal::HttpRequest::SendHttpRequestSync(*request, response, timeoutSeconds,
                                                            0);
  }

  bool ServiceSaw(const std::string& path) const {
    for (const Json::Value& record : velmora_test::ReadRecords(work_ + "/service.jsonl")) {
      if (record["path"].asString() == path) return true;
    }
    return false;
  }

  // What the library logged since this test began, over all its log files.
  static std::string LogText() {
    std::string text;
    for (const std::string& name : library_log_test::FilesStartingWith("TOLVClient")) {
      text += library_log_test::Read(library_log_test::LogFolder() + "/" + name);
    }
    return text;
  }

  platform::Settings saved_;
  std::string work_;
  velmora_test::ServiceProcess service_;
};

}  // namespace controller_test
