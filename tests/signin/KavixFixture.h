/*
 * Gives each connector test a running service process, installed settings and a ready connector,
 * and puts process-wide state back afterwards. SetUp depends on its order: the service starts
 * first because its port goes into the identity address, the settings follow, and the connector is
 * made last from the configured library. Tests queue answers with Script, call connector_, and
 * then read what the service recorded through Records or NewRecords. StartLine stands apart from
 * the fixture and serves tests that call from several threads.
 */
#pragma once

// A library configured against the services stand-in over TLS on 127.0.0.1, with the identity
// host pointing at it, fake clocks and a back-off sleeper that never waits.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LibraryLogFiles.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "platform/Settings.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/IdentityComponentBuilders.h"
#include "signin/identity/KAVIXConnector.h"
#include "signin/identity/KavixClock.h"
#include "signin/identity/ThrottlingConfig.h"
#include "TestJson.h"

namespace kavix_test {

namespace tolv = zorvo::tolv::internal;
using Status = tolv::KAVIXConnectorStatus;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr uint64_t kWallStart = 1700000000000ull;
constexpr int64_t kSteadyStart = 5000000000000ll;
// 24 * 60 * 60 * 1000 milliseconds.
constexpr uint64_t kDayMillis = 86400000ull;  // the stand-in's token lifetime

class NoWaitSleeper : public tolv::HttpBackoffSleeper {
 public:
  // Returns at once with the lock still held and the predicate never called, so retries follow
  // each other without delay.
  void Wait(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::seconds,
            const std::function<bool()>&) override {}
};

inline Json::Value ParseJson(const std::string& text) { return velmora_test::ParseJson(text); }

class KavixFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail, because TearDown also runs after a failed SetUp and installs
    // this copy.
    saved_ = platform::GetSettings();
    // A fresh folder each time, so a repeated test never reads the records of its last run.
    std::string pattern = velmora_test::TempRoot() + "/kavix-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                          "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the string must be writable and holds
    // the real folder name afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    work_ = pattern;
    // An ASSERT inside StartService only leaves that function; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartService(service_, "service", "server"));
    platform::Settings settings = saved_;
    settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
    settings.allowLoopbackHttp = false;
    // Host() reads the port, so this has to come after the service has started.
    settings.services["identity"] = Host();
    platform::InstallSettings(settings);
    tolv::HttpRequest::SetBackoffSleeper(std::make_shared<NoWaitSleeper>());
    tolv::HttpRequest::ResetShutdownFlag();

    tolv::TolvLibFactory::GetInstance();
    tolv::TolvLibFactory::ResetLibrary();
    // Old logs go before the logger is made, so LogText sees only lines from the current test.
    library_log_test::RemoveStartingWith("TOLVClient_KavixTest");
    {
      std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
      tolv::TolvLibFactory::GetLogger("Test", "KavixTest", "");
    }
    std::unique_ptr<tolv::ZorvoEndpointConfig> none;
    tolv::TolvLibFactory::GetInstance()->SetConfig(std::unique_ptr<tolv::TolvLibConfig>(
        new tolv::TolvLibConfig(kClientId, kSecret, kScope, "VelmoraInstaller1", "2.1", "",
                                "1.29.0.5", "MAC", "10.15.7", tolv::MapConfiguredEnvironment(5),
                                none)));
    tolv::TolvLibFactory::SetComponentBuilders(
        std::make_shared<tolv::IdentityComponentBuilders>());
    // Fake time is in place before the connector exists, so whatever it reads from KavixClock is
    // already under the test's control.
    tolv::KavixClock::UseFakeTime(kWallStart, kSteadyStart);
    connector_ = Connector();
    ASSERT_NE(connector_, nullptr);
    connector_->ClearCaches();
  }

  void TearDown() override {
    // The connector is null when SetUp stopped early.
    if (connector_) connector_->ClearCaches();
    // This instance is shared by the whole process, so an empty object is loaded over whatever the
    // test left in it.
    tolv::ThrottlingConfig::GetInstance().DeserialiseAndReset(Json::Value(Json::objectValue));
    tolv::KavixClock::UseRealTime();
    tolv::TolvLibFactory::SetComponentBuilders(nullptr);
    tolv::HttpRequest::SetBackoffSleeper(nullptr);
    platform::InstallSettings(saved_);
  }

  // A connector the way the library's operations get one.
  std::unique_ptr<tolv::KAVIXConnector> Connector() {
    // The factory hands out the interface; ownership moves through release() to the concrete type
    // the tests need. A null result stays null through the cast, and SetUp's assertion catches it.
    std::unique_ptr<tolv::IKavixConnector> made =
        tolv::TolvLibFactory::GetInstance()->CreateKavixConnector("", "", "");
    return std::unique_ptr<tolv::KAVIXConnector>(
        dynamic_cast<tolv::KAVIXConnector*>(made.release()));
  }

  // Plain http without a certificate; a script file when one is given.
  void StartService(velmora_test::ServiceProcess& service, const std::string& name,
                    const std::string& certificate, const std::string& script = "") {
    // The name selects both the record and the script file, so a second service started under
    // another name keeps its requests apart.
    std::vector<std::string> arguments = {"--record", Record(name), "--exit-on-stdin-eof"};
    if (!certificate.empty()) {
      const auto& identity = velmora_test::TlsPki().Get(certificate);
      arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
    }
    if (!script.empty()) {
      const std::string path = work_ + "/" + name + ".json";
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before the service starts.
      std::ofstream(path) << script;
      arguments.insert(arguments.end(), {"--script", path});
    }
    std::string error;
    ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(service_.port()); }
  std::string Record(const std::string& name) const { return work_ + "/" + name + ".jsonl"; }
  std::vector<Json::Value> Records(const std::string& name = "service") const {
    return velmora_test::ReadRecords(Record(name));
  }
  // The requests recorded since the last call.
  std::vector<Json::Value> NewRecords() {
    std::vector<Json::Value> all = Records();
    // With seen_ at 3 and five records in the file, the last two are returned and seen_ becomes 5.
    // The min keeps the start inside the vector if the file holds fewer records than before.
    std::vector<Json::Value> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                   all.end());
    seen_ = all.size();
    return fresh;
  }

  // Replaces the stand-in's scripted routes (the built-in identity answers stay behind them).
  void Script(const std::string& routes) {
    // The routes are one or more Route results joined by commas. The post uses the library's own
    // HTTP code, so the settings must already be installed.
    auto request = tolv::HttpRestConnectorForPost(Host() + "/__control/script", {}, {},
                                                  R"({"routes": [)" + routes + "]}");
    tolv::HttpRestResponseData response;
    tolv::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }
  // A scripted answer on an identity path; form filters by grant, for instance.
  static std::string Route(const std::string& path, const std::string& reply,
                           const std::string& form = "") {
    // Both reply and form are raw JSON: Route("/a", "\"k\": 1") gives {"path": "/a", "k": 1}. The
    // reply carries no outer braces.
    return R"({"path": ")" + path + "\", " + (form.empty() ? "" : R"("form": )" + form + ", ") +
           reply + "}";
  }

  // Keeps the order and any repeated names; a record without a form gives an empty list.
  static Fields FormOf(const Json::Value& record) {
    Fields fields;
    for (const Json::Value& pair : record["form"]) {
      fields.emplace_back(pair[0].asString(), pair[1].asString());
    }
    return fields;
  }
  // Returns the first match. A missing field and an empty one both give "", so use FormOf where
  // the difference matters.
  static std::string FormField(const Json::Value& record, const std::string& name) {
    for (const auto& field : FormOf(record)) {
      if (field.first == name) return field.second;
    }
    return "";
  }

  // A log that doesn't exist reads as an empty string.
  std::string LogText() const {
    return library_log_test::Read(library_log_test::LogFolder() + "/TOLVClient_KavixTest.log");
  }

  static constexpr const char* kClientId = "client-7";
  static constexpr const char* kSecret = "secret-of-client-7";
  static constexpr const char* kScope = "openid,profile";

  platform::Settings saved_;
  std::string work_;
  velmora_test::ServiceProcess service_;
  std::unique_ptr<tolv::KAVIXConnector> connector_;
  size_t seen_ = 0;
};

// Lets a group of threads start together.
class StartLine {
 public:
  // The count must equal the number of threads that will arrive, and an object serves for one
  // start only.
  explicit StartLine(int count) : waiting_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a count of 3, the first two arrivals leave 2 and 1 and wait; the third reaches 0 and
    // wakes them without waiting itself.
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    // The condition is checked again after each wake-up, so a spurious one doesn't let a thread
    // through early.
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

}  // namespace kavix_test
