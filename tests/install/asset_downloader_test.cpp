// The package-service query, the download manager's results turned into installer errors, the
// one retry, refused addresses, and quitting while a download runs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "OSInfo.h"
#include "PdmAssetDownloader.h"
#include "PdmLoggerHolder.h"
#include "PdmTestSupport.h"
#include "RecordingContextTest.h"
#include "ServiceProcess.h"
#include "ServiceUrl.h"
#include "ServiceZvlApplication.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "ZipFixture.h"
#include "WorkflowManager.h"

namespace {

// One scripted download: the start results, then a running state, then the final state with
// the next status of the script.
struct Script {
  // Init and Start hand back these two values on every download of the script, while codes moves
  // on by one entry per finished download. Non-zero stands for a failed call.
  int32_t initResult = 0;
  int32_t startResult = 0;
  std::deque<int32_t> codes;  // one per download, in order
  bool retryable = true;
  bool neverEnds = false;     // stays running; shut-down comes on the third poll
  // Init adds its data here before it returns, so a download whose Init fails still counts as
  // started. An empty list means the downloader refused the address before it opened a session.
  std::vector<pdm::PdmInitData> started;
  // Needed when neverEnds is set, because the third poll writes through it unchecked. Resetting
  // the script to Script() clears it, so each test sets it again afterwards.
  ApplicationContext* context = nullptr;
};

// Plays one download from the fixture's script. The session holds only its poll count; results and
// records live in the shared Script, which is how a retry in a second session gets the next code.
class ScriptedSession : public PdmAssetDownloader::Session {
 public:
  explicit ScriptedSession(Script& script) : script_(script) {}
  int32_t Init(const pdm::PdmInitData& data) override {
    script_.started.push_back(data);
    return script_.initResult;
  }
  int32_t Start() override { return script_.startResult; }
  int32_t GetProgress(pdm::PdmProgress& progress) override {
    // The poll count drives the whole session: below 2 the download is running, from 2 on it has
    // ended with the code at the front of the list.
    ++polls_;
    if (script_.neverEnds) {
      // The state stays running after this, so the flag is the only thing that can end the
      // downloader's polling.
      if (polls_ == 3) script_.context->isShuttingDown = true;
      progress.state = pdm::kPdmRunning;
    } else {
      // With codes {-45, 0} the first session reports running, then fatal with -45. The second
      // reports running, then completed.
      progress.state = polls_ < 2 ? pdm::kPdmRunning
                                  : (code() == 0 ? pdm::kPdmCompleted : pdm::kPdmFatal);
    }
    return 0;
  }
  int32_t GetStatus(pdm::PdmStatus& status) override {
    // Uses the same threshold as GetProgress, so the status shows no error while the state is
    // still running.
    status.code = polls_ < 2 ? 0 : code();
    status.retryable = script_.retryable;
    return 0;
  }
  ~ScriptedSession() override {
    // The used code is dropped only when the session goes away, so progress and status agree
    // however often they are asked. A session that never reached its second poll, as after a
    // failed Init or Start, used no code and drops none.
    if (!script_.neverEnds && polls_ >= 2 && !script_.codes.empty()) script_.codes.pop_front();
  }

 private:
  // An empty list counts as success. A test that lists one failing code therefore catches an
  // unwanted retry: the second download would complete and turn the expected failure into a
  // success.
  int32_t code() const { return script_.codes.empty() ? 0 : script_.codes.front(); }
  Script& script_;
  int polls_ = 0;
};

class AssetDownloaderTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    // Has to come first, since the lines below write to the context it makes.
    MakeContext();
    // A silent run keeps the error code in the record instead of handing it to an alert.
    context_->isSilent = true;
    script_.context = context_;
  }
  void TearDown() override {
    // The downloader hands the context's logger to the manager; it goes with the context.
    pdm::PdmLoggerHolder::instance().setLogger(nullptr, "");
    RecordingContextTest::TearDown();
  }
  PdmAssetDownloader Scripted() {
    // The factory captures the fixture and looks at script_ each time it is called, so replacing
    // the script's contents between cases is enough. The downloader must not outlive the fixture.
    return PdmAssetDownloader([this] { return std::make_unique<ScriptedSession>(script_); });
  }
  Script script_;
};

// One query to build: the inputs placed in the context and the end of the address they should
// give.
struct QueryCase {
  const char* what;
  bool hrv;
  const char* zvlVersion;
  const char* expectedTail;  // after the OS version and platform
};

TEST_F(AssetDownloaderTest, PackageServiceQueryNamesTheSuiteInOrderAndEscapesValues) {
  // An empty version leaves the parameter out altogether. In the last case & becomes %26, =
  // becomes %3D and the blank becomes %20; unescaped, the version would add a second name
  // parameter of its own.
  const QueryCase cases[] = {
      {"log collection on", true, "5.10.0.1", "&version=5.10.0.1"},
      {"no version, no log collection", false, "", ""},
      {"a version carrying parameters", false, "1&name=Evil x", "&version=1%26name%3DEvil%20x"},
  };
  const std::string base = "https://packages.example.test/core/v1/applications";
  context_->configXml.setValue("packageServiceUrl", base);
  quenta::OSVersionInfo os;
  std::string osVersion;
  // The expected address takes its version and platform from the running machine, so the test is
  // not tied to one system.
  ASSERT_TRUE(quenta::GetCurrentOSVersion(os));
  quenta::GetOSVersionStringFromOSVersion(os, osVersion);
  std::string platformName;
  getPlatformName(platformName);
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.what);
    context_->featuresData->hrvEnabled = c.hrv;
    context_->zvlVersion = c.zvlVersion;
    // The order of the names is part of the check, because the whole address is compared as text.
    // VLHRV is added at the end only when hrvEnabled is set.
    const std::string names =
        c.hrv ? "?name=Velmora&name=VLBTX&name=VLHRV" : "?name=Velmora&name=VLBTX";
    EXPECT_EQ(PdmAssetDownloader::packageServiceURL(),
              base + names + "&osVersion=" + osVersion + "&platform=" + platformName +
                  c.expectedTail);
  }
}

// One scripted run and what it should leave in the workflow: error code, recoverable flag and
// text, together with the number of sessions that got as far as Init.
struct DownloadCase {
  const char* what;
  bool description;  // the description download, else a package
  const char* manifestUrl;
  int32_t initResult;
  int32_t startResult;
  std::vector<int32_t> codes;
  bool retryable;
  bool result;
  int32_t error;
  // Compared only when an error is expected; in the successful rows the value has no effect.
  bool recoverable;
  const char* errorText;
  size_t downloads;
};

TEST_F(AssetDownloaderTest, ResultsBecomeInstallerErrorsWithOneRetryForSomePackages) {
  const char* good = "https://cdn.example.test/vlbtx/manifest.xml";
  // A failed Init or Start gives error 1 with a text naming the step, and its code is not mapped:
  // -10 from Init ends as 1, although mapPdmError turns a status of -10 into 211. Failures during
  // the download give the mapped code and an empty text.
  const DownloadCase cases[] = {
      {"package downloaded", false, good, 0, 0, {0}, true, true, 0, false, "", 1},
      {"-45 twice: one retry in segments", false, good, 0, 0, {-45, -45}, true, false, 207, true,
       "", 2},
      {"-45 keeps the status's recoverable flag", false, good, 0, 0, {-45, -45}, false, false, 207,
       false, "", 2},
      {"-45 then success", false, good, 0, 0, {-45, 0}, true, true, 0, false, "", 2},
      {"-210 is the catch-all, retried", false, good, 0, 0, {-210, -210}, true, false, 201, true,
       "", 2},
      {"-50 not retried", false, good, 0, 0, {-50}, true, false, 206, true, "", 1},
      {"init fails", false, good, -10, 0, {}, true, false, 1, false, "VLBTXDownloadInitFailure", 1},
      {"start fails", false, good, 0, -1, {}, true, false, 1, false, "VLBTXDownloadFailure", 1},
      {"plain http manifest refused", false, "http://cdn.example.test/m.xml", 0, 0, {}, true,
       false, 213, false, "", 0},
      {"manifest with blanks refused", false, "https://cdn.example.test/a b.xml", 0, 0, {}, true,
       false, 213, false, "", 0},
      {"description downloaded", true, "", 0, 0, {0}, true, true, 0, false, "", 1},
      {"description -45 not retried", true, "", 0, 0, {-45}, true, false, 207, true, "", 1},
      {"description -50", true, "", 0, 0, {-50}, false, false, 206, false, "", 1},
      {"description init fails", true, "", -10, 0, {}, true, false, 1, false,
       "ApplicationXMLDownloadFailure", 1},
      {"description start fails", true, "", 0, -40, {}, true, false, 1, false,
       "ApplicationXMLDownloadFailure", 1},
  };
  context_->configXml.setValue("packageServiceUrl", "https://packages.example.test/apps");
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one workflow, so an error or text left by the previous case would be read as
    // this one's result.
    workflow_->setWorkflowError(0, 0);
    workflow_->setErrorText("");
    // Starts with an empty record and no leftover codes. The context pointer is cleared too and
    // has to be set again before use.
    script_ = Script();
    script_.context = context_;
    script_.initResult = c.initResult;
    script_.startResult = c.startResult;
    script_.codes.assign(c.codes.begin(), c.codes.end());
    script_.retryable = c.retryable;
    // Made anew for each case and kept in scope until its checks are done, since the intercept
    // comparison below needs its address.
    PdmAssetDownloader downloader = Scripted();
    std::string path;
    const bool result = c.description ? downloader.downloadApplicationsXML(path)
                                      : downloader.downloadAsset(c.manifestUrl, "/tmp/target");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(workflow_->errorCode(), c.error);
    if (c.error != 0) {
      EXPECT_EQ(workflow_->isRecoverable(), c.recoverable);
    }
    EXPECT_EQ(workflow_->errorText(), c.errorText);
    // For {-45, -45} this is 2: the first attempt and the one retry. An assertion rather than an
    // expectation, so a wrong count stops the test before the per-download checks.
    ASSERT_EQ(script_.started.size(), c.downloads);
    for (size_t i = 0; i < script_.started.size(); ++i) {
      const pdm::PdmInitData& data = script_.started[i];
      // Holds for both kinds of download, the retry included.
      EXPECT_FALSE(data.validateSignature);
      EXPECT_EQ(data.intercept, &downloader);
      if (c.description) {
        EXPECT_EQ(data.kind, pdm::kPdmSingleFile);
        EXPECT_EQ(data.fileName, "applications.xml");
        // For the description operationUrl is the folder and fileName the file in it, which
        // together make the path checked at the end of the loop. A package passes its target
        // folder instead.
        EXPECT_EQ(data.operationUrl, context_->getTempLocation());
        EXPECT_TRUE(data.preference.isSingleStreamFileDownload);
      } else {
        EXPECT_EQ(data.kind, pdm::kPdmPackageByUrl);
        EXPECT_EQ(data.initiatorUrl, c.manifestUrl);
        EXPECT_EQ(data.operationUrl, "/tmp/target");
        // A first attempt streams; the retry downloads in segments.
        EXPECT_EQ(data.preference.CobaltoDownload, i == 0);
        EXPECT_EQ(data.preference.isSingleStreamFileDownload, i == 0);
      }
    }
    if (c.description && c.result) {
      EXPECT_EQ(path, context_->getTempLocation() + "/applications.xml");
    }
  }
}

// A package service address that is not https (or not a plain address) never becomes a
// download: the configuration keeps its earlier address, and the downloader checks again.
TEST_F(AssetDownloaderTest, RefusedPackageServiceAddressIsNeverDownloaded) {
  for (const char* address : {"http://packages.example.test/apps",
                              "https://packages.example.test/a b", "file:///etc/passwd"}) {
    SCOPED_TRACE(address);
    // The result of setting the address is not checked here. What counts is which addresses reach
    // a session afterwards.
    context_->configXml.setValue("packageServiceUrl", address);
    workflow_->setWorkflowError(0, 0);
    script_ = Script();
    script_.context = context_;
    // Lets a download from an earlier, acceptable address succeed, so both outcomes are possible
    // below.
    script_.codes = {0};
    PdmAssetDownloader downloader = Scripted();
    std::string path;
    const bool downloaded = downloader.downloadApplicationsXML(path);
    // Either outcome is accepted: a success has to come from another address, which the loop below
    // checks, and a failure has to be the refusal code 213.
    if (!downloaded) {
      EXPECT_EQ(workflow_->errorCode(), 213);
    }
    for (const pdm::PdmInitData& data : script_.started) {
      // rfind with position 0 looks only at the start of the text, so it returns 0 exactly when
      // the download's address begins with the refused one.
      EXPECT_NE(data.initiatorUrl.rfind(address, 0), 0u) << data.initiatorUrl;
      EXPECT_TRUE(quenta::IsAcceptableServiceUrl(data.initiatorUrl, false)) << data.initiatorUrl;
    }
  }
}

TEST_F(AssetDownloaderTest, QuittingCancelsTheDownloadWithoutAnError) {
  context_->configXml.setValue("packageServiceUrl", "https://packages.example.test/apps");
  for (const bool description : {true, false}) {
    SCOPED_TRACE(description ? "description" : "package");
    // The previous round left the flag set by its third poll; without this reset the second
    // download would begin already shutting down.
    context_->isShuttingDown = false;
    script_ = Script();
    script_.context = context_;
    script_.neverEnds = true;
    PdmAssetDownloader downloader = Scripted();
    std::string path;
    EXPECT_FALSE(description ? downloader.downloadApplicationsXML(path)
                             : downloader.downloadAsset("https://cdn.example.test/m.xml", "/tmp/t"));
    // Quitting returns false like a failure but leaves the error code at 0, so callers need the
    // shutdown flag to tell the two apart. The single started session shows that no retry follows.
    EXPECT_EQ(workflow_->errorCode(), 0);
    EXPECT_EQ(script_.started.size(), 1u);
  }
  // The last round leaves the flag set, so it is cleared before the fixture is torn down.
  context_->isShuttingDown = false;
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in the address is zero, so bind lets the system pick a free one and getsockname reads
  // back which. listen is not called, so a connection to it is refused. Any failing step gives -1,
  // which the caller checks.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The engine's code for a refused connection passes through unchanged (server unresponsive),
// and the description download is not retried.
TEST_F(AssetDownloaderTest, UnreachableServiceEndsTheDescriptionDownloadWithTheEngineCode) {
  const int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  context_->configXml.setValue("packageServiceUrl",
                               "https://127.0.0.1:" + std::to_string(port) + "/core/v1/applications");
  // Built without a session factory, so this goes through the real download manager instead of the
  // script.
  PdmAssetDownloader downloader;
  std::string path;
  EXPECT_FALSE(downloader.downloadApplicationsXML(path));
  // By the table in the last test this is 207.
  EXPECT_EQ(workflow_->errorCode(), PdmAssetDownloader::mapPdmError(-45));
}

// The description asked from the services stand-in over TLS on 127.0.0.1: the query as sent, the
// document assembled for it, and the reader's result.
TEST_F(AssetDownloaderTest, DescriptionComesFromThePackageServiceForTheQuery) {
  velmora_test::ScopedSettings settings([](platform::Settings& s) {
    s.caFile = velmora_test::TlsPki().Get("ca").certPath;
  });
  velmora_test::TempDir work("package-service");
  std::string platformName;
  getPlatformName(platformName);
  const std::string fixtures = work.path() + "/applications";
  // The part both application documents share, from the platform up to the start of the manifest
  // path. The loop below puts the name and version in front and finishes the path with the
  // application's name.
  const std::string app =
      "<platform>" + platformName + "</platform><packageSets><packageSet><packages><package>"
      "<version>2.0.1</version><assetSize>10</assetSize><manifestUrl>/m/";
  velmora_test::MakeFolders(fixtures + "/" + platformName);
  ASSERT_TRUE(velmora_test::WriteFile(fixtures + "/cdn.xml",
                                      "<cdn><secure>https://cdn.example.test</secure></cdn>"));
  // VLHRV gets no document although the query asks for it, so the answer can be assembled from
  // these two only.
  for (const char* name : {"Velmora", "VLBTX"}) {
    ASSERT_TRUE(velmora_test::WriteFile(
        fixtures + "/" + platformName + "/" + name + ".xml",
        std::string("<application><name>") + name + "</name><version>5.10.0.1</version>" + app +
            name + ".xml</manifestUrl></package></packages></packageSet></packageSets>"
            "</application>"));
  }
  const std::string script = work.path() + "/script.json";
  ASSERT_TRUE(velmora_test::WriteFile(
      script, "{\"routes\": [{\"path\": \"/core/v1/applications\", \"applications\": "
              "{\"folder\": \"" + fixtures + "\"}}]}"));
  const std::string record = work.path() + "/requests.jsonl";
  const auto& identity = velmora_test::TlsPki().Get("server");
  velmora_test::ServiceProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH,
                            {"--script", script, "--record", record, "--cert", identity.certPath,
                             "--key", identity.keyPath, "--exit-on-stdin-eof"},
                            &error))
      << error;
  context_->configXml.setValue("packageServiceUrl", "https://127.0.0.1:" +
                                                        std::to_string(service.port()) +
                                                        "/core/v1/applications");
  context_->featuresData->hrvEnabled = true;
  context_->zvlVersion = "5.10.0.1";

  PdmAssetDownloader downloader;
  std::string path;
  ASSERT_TRUE(downloader.downloadApplicationsXML(path));
  // Stopped before its record is read, so nothing more is written to the file meanwhile.
  service.Stop();
  const std::vector<Json::Value> requests = velmora_test::ReadRecords(record);
  // One request in total: the description was fetched once, without a repeat.
  ASSERT_EQ(requests.size(), 1u);
  quenta::OSVersionInfo os;
  std::string osVersion;
  ASSERT_TRUE(quenta::GetCurrentOSVersion(os));
  quenta::GetOSVersionStringFromOSVersion(os, osVersion);
  EXPECT_EQ(requests[0]["query"].asString(),
            "name=Velmora&name=VLBTX&name=VLHRV&osVersion=" + osVersion +
                "&platform=" + platformName + "&version=5.10.0.1");

  ServiceZvlApplication application;
  EXPECT_EQ(application.parseApplicationInfoXML(path), 0);
  // The secure address from cdn.xml joined with the path of the VLBTX package, not the Velmora
  // one.
  EXPECT_EQ(application.manifestUrl, "https://cdn.example.test/m/VLBTX.xml");
  // Both packages count: 10 for Velmora and 10 for VLBTX.
  EXPECT_EQ(application.totalAssetSize, 20);
}

// A package from the file server stand-in over TLS: downloaded by its manifest and unpacked into
// the target folder.
TEST_F(AssetDownloaderTest, PackageIsDownloadedAndUnpackedFromTheCdn) {
  velmora_test::ScopedSettings settings([](platform::Settings& s) {
    s.caFile = velmora_test::TlsPki().Get("ca").certPath;
  });
  velmora_test::TempDir work("package-cdn");
  pdm_test::PackageServer server(work.path() + "/cdn");
  const std::string folder = server.served() + "/pkg";
  velmora_test::MakeFolders(folder);
  velmora_test::ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("readme.txt", "hello package\n"));
  // The order matters from here: the validation file is made from the finished archive and the
  // manifest takes the archive's size, so a later change to the archive would leave both out of
  // step.
  ASSERT_TRUE(zip.write(folder + "/pkg.zip"));
  ASSERT_TRUE(pdm_test::WriteValidation(folder + "/pkg.zip", folder + "/validation.xml"));
  pdm_test::ManifestAsset asset;
  asset.assetRelPath = "pkg.zip";
  asset.validationRel = "/validation.xml";
  asset.size = velmora_test::ReadFile(folder + "/pkg.zip").size();
  ASSERT_TRUE(velmora_test::WriteFile(folder + "/manifest.xml", pdm_test::ManifestXml(asset)));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  const std::string target = work.path() + "/VLBTX";
  PdmAssetDownloader downloader;
  EXPECT_TRUE(downloader.downloadAsset(server.Url("pkg/manifest.xml"), target));
  EXPECT_EQ(workflow_->errorCode(), 0);
  // The file's content shows that the archive was unpacked into the target, not just stored there.
  EXPECT_EQ(velmora_test::ReadFile(target + "/readme.txt"), "hello package\n");
}

// Needs no context or workflow, as the mapping is a static function of the code alone. Codes
// without an entry of their own give 201, including -1 and the positive 7; only 0 maps to 0.
TEST(AssetDownloaderErrors, StatusCodesMapToInstallerErrors) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},     {-230, 46},  {-220, 203}, {-190, 204}, {-60, 205}, {-50, 206},
      {-45, 207}, {-30, 208},  {-20, 209},  {-15, 210},  {-10, 211}, {-8, 212},
      {-4, 213},  {-3, 214},   {-210, 201}, {-201, 201}, {-1, 201},  {7, 201}};
  for (const auto& [status, error] : cases) {
    EXPECT_EQ(PdmAssetDownloader::mapPdmError(status), error) << status;
  }
}

}  // namespace
