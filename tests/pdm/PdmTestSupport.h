#pragma once

// What the package download manager's tests share: packages served over TLS by the file server
// stand-in, manifests and validation data, the workflow run to its end, and its notifications.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Logger.h"
#include "PDM.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"

namespace pdm_test {

std::string RandomBytes(size_t size, uint32_t seed);

// Writes the validation document (SHA-256 segments) of the data file.
bool WriteValidation(const std::string& dataPath, const std::string& outPath,
                     uint32_t segmentSize = 65536);

struct ManifestAsset {
  std::string type = "ZIP";
  std::string assetRelPath;   // relative to the manifest's folder
  std::string assetPath;      // absolute URL (used when assetRelPath is empty)
  std::string validationRel;  // relative to the manifest's folder
  std::string validationUrl;  // absolute URL (used when validationRel is empty)
  uint64_t size = 0;
  bool extractAction = true;
};
std::string ManifestXml(const ManifestAsset& asset);

// The code-signing identities: "maker" (the maker's name, trusted through the settings),
// "stranger" (another name, same chain).
const velmora_test::TestPki& SigningPki();

// The notifications a workflow sends.
class Recorder : public zorvo::PackageDownloadManager::IPdmIntercept {
 public:
  int32_t notify(int32_t* kind, void* data, uint64_t size) override;
  std::vector<int32_t> percents() const;
  std::vector<pdm::PdmStatus> statuses() const;
  // Called with every progress notification (no lock of the manager is held then).
  void setOnProgress(std::function<void(const pdm::PdmProgress&)> callback);

 private:
  mutable std::mutex lock_;
  std::vector<int32_t> percents_;
  std::vector<pdm::PdmStatus> statuses_;
  std::function<void(const pdm::PdmProgress&)> onProgress_;
};

// The file server stand-in over TLS (the test CA's "server" identity) on a folder of its own.
class PackageServer {
 public:
  explicit PackageServer(const std::string& folder);
  // script: a fault script's JSON ("" for none); rate: bytes per second per connection (0 none).
  bool Start(std::string* error, const std::string& script = "", uint64_t rate = 0,
             bool tls = true);
  const std::string& served() const { return served_; }
  // https://127.0.0.1:<port>/<path> (http:// without TLS).
  std::string Url(const std::string& path) const;
  std::vector<Json::Value> Records() const;
  // How many requests named the path.
  size_t RequestsFor(const std::string& path) const;

 private:
  std::string folder_;
  std::string served_;
  bool tls_ = true;
  velmora_test::ServiceProcess process_;
};

// Every test: settings that trust the test CA, find the disk-image and signature tools and the
// maker's certificate; and a logger in the manager's holder whose lines are kept.
class PdmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Outcome {
    int32_t init = -99;
    int32_t start = -99;
    pdm::PdmProgress progress;
    pdm::PdmStatus status;
    bool finished = false;
  };
  // Init, Start and polling until the state is final (2, 4, 32, 64, 128) or the bound passed;
  // the manager is destroyed before returning.
  Outcome Run(pdm::PdmInitData data, int boundMs = 60000);
  bool Logged(uint64_t level, const std::string& message) const;
  bool LogContains(const std::string& text) const;

  std::unique_ptr<velmora_test::TempDir> work_;
  std::string dir_;
  std::unique_ptr<velmora_test::ScopedSettings> settings_;
  std::unique_ptr<velmora_test::CapturingTarget> target_;
  std::unique_ptr<quenta::Logger> logger_;
  Recorder recorder_;
};

bool IsFinalState(int32_t state);

}  // namespace pdm_test
