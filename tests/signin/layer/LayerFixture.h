#pragma once

// The sign-in layer's tests: recording analytics wrappers, the installer's log lines taken, and
// the web-service stand-in on 127.0.0.1 (plain http, allowed for loopback) when a test asks.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IngestWrapper.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "QTRWrapper.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "platform/Settings.h"

namespace layer_test {

class LayerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_));
    quenta::SetProgramLogger(&logger_);
    IngestWrapper::setCreator([this] {
      auto made = std::make_unique<RecordingIngestWrapper>();
      ingest_ = made.get();
      return made;
    });
    QTRWrapper::setCreator([this] {
      auto made = std::make_unique<RecordingQTRWrapper>();
      qtr_ = made.get();
      return made;
    });
    IngestWrapper::getInstance();
    QTRWrapper::getInstance();
    settings_.Change([](platform::Settings& s) { s.allowLoopbackHttp = true; });
  }

  void TearDown() override {
    service_.Stop();
    IngestWrapper::destroyInstance();
    IngestWrapper::setCreator(nullptr);
    QTRWrapper::destroyInstance();
    QTRWrapper::setCreator(nullptr);
    quenta::SetProgramLogger(nullptr);
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  // The stand-in with the route script (none when empty); its base address.
  std::string StartService(const std::string& script = "") {
    service_.Stop();
    std::vector<std::string> arguments = {"--record", record_, "--exit-on-stdin-eof"};
    if (!script.empty()) {
      const std::string path = dir_.path() + "/script.json";
      std::ofstream(path) << script;
      arguments.insert(arguments.end(), {"--script", path});
    }
    std::string error;
    EXPECT_TRUE(service_.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;
    return "http://127.0.0.1:" + std::to_string(service_.port());
  }

  std::vector<Json::Value> Records() const { return velmora_test::ReadRecords(record_); }

  // Every log line's message joined, for searching: the installer's and the utility library's
  // (the HTTP client's) lines.
  std::string AllLogText() const {
    std::string text;
    for (const auto& line : capture_.Lines()) text += line.message + "\n";
    for (const auto& line : libraryLog_.lines()) text += line.message + "\n";
    return text;
  }

  velmora_test::ScopedSettings settings_;
  velmora_test::TempDir dir_{"signin-layer-" + std::to_string(getpid()) + "-" +
                             velmora_test::CurrentTestName()};
  const std::string record_ = dir_.path() + "/records.jsonl";
  velmora_test::ServiceProcess service_;
  velmora_test::LogCapture libraryLog_;
  velmora_test::CapturingTarget capture_{"signin-layer-test-log"};
  quenta::Logger logger_{"signin-layer-test-log"};
  RecordingIngestWrapper* ingest_ = nullptr;
  RecordingQTRWrapper* qtr_ = nullptr;
};

}  // namespace layer_test
