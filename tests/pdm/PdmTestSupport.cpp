/*
 * Runs a download workflow to its end for the tests and gathers what it leaves behind. A test puts
 * data, validation and manifest files where a PackageServer can serve them, then passes an address
 * to PdmTest::Run, which polls the manager until a final state or a time bound. Meanwhile the
 * Recorder collects notifications under a mutex and the capturing target keeps the log lines. Run
 * relies on SetUp for its settings, logger and signing certificates.
 */
#include "PdmTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "FileDownloadManager.h"
#include "LoggerRegistry.h"
#include "PdmLoggerHolder.h"
#include "ValidatorFactory.h"

namespace pdm_test {

// The same size and seed give the same bytes on every run, as the standard fixes std::mt19937's
// sequence; each 32-bit draw is cut to its low eight bits.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

bool WriteValidation(const std::string& dataPath, const std::string& outPath,
                     uint32_t segmentSize) {
  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> validator(factory.createFromType("TYPE2"));
  return validator && validator->createSignatureFile(dataPath, outPath, segmentSize);
}

// Values go in unescaped, so they must already be valid XML text. The relative form wins when both
// are set: with validationRel "/v.xml", validationUrl is ignored.
std::string ManifestXml(const ManifestAsset& asset) {
  std::string xml = "<?xml version=\"1.0\"?>\n<manifest><version>1.0</version><asset_list><asset>";
  xml += "<asset_type>" + asset.type + "</asset_type>";
  if (!asset.validationRel.empty())
    xml += "<validation_data_rel_url>" + asset.validationRel + "</validation_data_rel_url>";
  else
    xml += "<validation_data>" + asset.validationUrl + "</validation_data>";
  if (!asset.assetRelPath.empty())
    xml += "<asset_rel_path>" + asset.assetRelPath + "</asset_rel_path>";
  else
    xml += "<asset_path>" + asset.assetPath + "</asset_path>";
  xml += "<sequence_no>1</sequence_no><asset_size>" + std::to_string(asset.size) +
         "</asset_size>";
  if (asset.extractAction)
    xml += "<actions><action><name>extract</name><type>unpack</type><sequence_no>1</sequence_no>"
           "</action></actions>";
  xml += "</asset></asset_list></manifest>\n";
  return xml;
}

// Built on first use and shared by later callers; the object is never deleted, so references stay
// valid until the process ends. Each issuer is added before the identities that name it.
const velmora_test::TestPki& SigningPki() {
  static const velmora_test::TestPki* pki = [] {
    using Kind = velmora_test::TestPki::Kind;
    auto* made = new velmora_test::TestPki(velmora_test::TempRoot() + "/pdm-signing-pki");
    made->Add("root", "Velmora Code Root", Kind::Root, "");
    made->Add("ca", "Velmora Code Signing CA", Kind::Intermediate, "root");
    made->Add("maker", "Zorvo Systems Incorporated", Kind::CodeSigning, "ca");
    made->Add("stranger", "Other Vendor Ltd", Kind::CodeSigning, "ca");
    return made;
  }();
  return *pki;
}

// ---- Recorder ----

int32_t Recorder::notify(int32_t* kind, void* data, uint64_t size) {
  if (kind == nullptr || data == nullptr) return 0;
  std::function<void(const pdm::PdmProgress&)> callback;
  pdm::PdmProgress progress;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The size check guards the cast: data is read as a struct only when its length fits the kind,
    // and other combinations are dropped while still answering 0.
    if (*kind == 0 && size == sizeof(pdm::PdmProgress)) {
      progress = *static_cast<const pdm::PdmProgress*>(data);
      percents_.push_back(progress.percent);
      callback = onProgress_;
    } else if (*kind == 1 && size == sizeof(pdm::PdmStatus)) {
      statuses_.push_back(*static_cast<const pdm::PdmStatus*>(data));
    }
  }
  // The callback runs from a copy after lock_ is released, so it may call percents() or
  // setOnProgress() itself; std::mutex is not recursive.
  if (callback) callback(progress);
  return 0;
}

std::vector<int32_t> Recorder::percents() const {
  std::lock_guard<std::mutex> hold(lock_);
  return percents_;
}

std::vector<pdm::PdmStatus> Recorder::statuses() const {
  std::lock_guard<std::mutex> hold(lock_);
  return statuses_;
}

void Recorder::setOnProgress(std::function<void(const pdm::PdmProgress&)> callback) {
  std::lock_guard<std::mutex> hold(lock_);
  onProgress_ = std::move(callback);
}

// ---- PackageServer ----

PackageServer::PackageServer(const std::string& folder)
    : folder_(folder), served_(folder + "/served") {
  velmora_test::MakeFolders(served_);
}

bool PackageServer::Start(std::string* error, const std::string& script, uint64_t rate,
                          bool tls) {
  tls_ = tls;
  std::vector<std::string> arguments = {"--root", served_, "--record", folder_ + "/record.jsonl",
                                        "--exit-on-stdin-eof"};
  if (tls) {
    const auto& identity = velmora_test::TlsPki().Get("server");
    arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
  }
  if (!script.empty()) {
    velmora_test::WriteFile(folder_ + "/script.json", script);
    arguments.insert(arguments.end(), {"--script", folder_ + "/script.json"});
  }
  if (rate != 0) arguments.insert(arguments.end(), {"--rate", std::to_string(rate)});
  return process_.Start(VELMORA_FILESERVER_PATH, arguments, error);
}

std::string PackageServer::Url(const std::string& path) const {
  // The port comes from the started process, so call this after Start(). The slash is added here:
  // pass "pkg/a.zip", not "/pkg/a.zip".
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(process_.port()) + "/" + path;
}

std::vector<Json::Value> PackageServer::Records() const {
  return velmora_test::ReadRecords(folder_ + "/record.jsonl");
}

// Reads the record file anew on each call and compares whole paths, so "pkg/a.zip" counts only
// records whose path is exactly "/pkg/a.zip".
size_t PackageServer::RequestsFor(const std::string& path) const {
  size_t count = 0;
  for (const Json::Value& record : Records())
    if (record["path"].asString() == "/" + path) ++count;
  return count;
}

// ---- PdmTest ----

bool IsFinalState(int32_t state) {
  // A pause on error counts as final too; Run() would otherwise poll such a workflow until its
  // time bound.
  return state == pdm::kPdmPausedOnError || state == pdm::kPdmFatal ||
         state == pdm::kPdmCompleted || state == pdm::kPdmExtractionFailed ||
         state == pdm::kPdmExtracted;
}

void PdmTest::SetUp() {
  work_.reset(new velmora_test::TempDir("pdm-" + velmora_test::CurrentTestName()));
  dir_ = work_->path();
  SigningPki();
  settings_.reset(new velmora_test::ScopedSettings([](platform::Settings& s) {
    s.caFile = velmora_test::TlsPki().Get("ca").certPath;
    s.allowLoopbackHttp = false;
    s.tools["hdiutil"] = HDIUTIL_TOOL_PATH;
    s.tools["codesign"] = CODESIGN_TOOL_PATH;
    s.publisherCertificate = SigningPki().Get("root").certPath;
    s.publisherIdentity = "Zorvo Systems Incorporated";
  }));
  target_.reset(new velmora_test::CapturingTarget("pdm-tests"));
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), target_.get());
  logger_.reset(new quenta::Logger("pdm-tests"));
  pdm::PdmLoggerHolder::instance().setLogger(logger_.get(), "Bootstrapper");
}

// The holder and the registry let go of the logger and the target while both still exist; the
// settings and the work folder go after that.
void PdmTest::TearDown() {
  dle::SetEngineTimingsForTests(dle::EngineTimings());
  pdm::PdmLoggerHolder::instance().setLogger(nullptr, "");
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), target_.get());
  settings_.reset();
  work_.reset();
}

// A -99 left in the outcome marks a step that was not reached: when Init() fails, start stays -99
// and the status is not read.
PdmTest::Outcome PdmTest::Run(pdm::PdmInitData data, int boundMs) {
  Outcome outcome;
  // data was passed by value, so the caller's struct keeps its null intercept. recorder_ belongs
  // to the fixture and outlives the local manager.
  if (data.intercept == nullptr) data.intercept = &recorder_;
  pdm::PDM manager;
  outcome.init = manager.Init(data);
  if (outcome.init != 0) return outcome;
  outcome.start = manager.Start();
  if (outcome.start != 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (std::chrono::steady_clock::now() < deadline) {
    manager.GetProgress(outcome.progress);
    if (IsFinalState(outcome.progress.state)) {
      outcome.finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  manager.GetStatus(outcome.status);
  return outcome;
}

bool PdmTest::Logged(uint64_t level, const std::string& message) const {
  return target_->Logged(level, message);
}

bool PdmTest::LogContains(const std::string& text) const {
  for (const std::string& message : target_->Messages())
    if (message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace pdm_test
