// The download workflows end to end: packages and files served over TLS by the file server
// stand-in on 127.0.0.1, downloaded, checked and unpacked by the manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "FileDownloadManager.h"
#include "PDM.h"
#include "PdmTestSupport.h"
#include "WaitUntil.h"
#include "ZipFixture.h"

namespace {

using pdm_test::ManifestAsset;
using pdm_test::ManifestXml;
using pdm_test::PackageServer;
using pdm_test::PdmTest;
using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// The segment size ServePackage uses by default. Several tests rest on it: the short answer is cut
// at 131072, which is two segments, and one expected log line spells out 65536.
constexpr uint32_t kSegment = 65536;

// A ZIP of a few files, one of them several segments long.
std::string WriteZip(const std::string& path, size_t bigSize = 300000) {
  velmora_test::ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("readme.txt", "hello package\n"));
  zip.entries.push_back(velmora_test::FolderEntry("lib/"));
  // Size and seed are part of what tests compare: the unpacked file is checked against
  // RandomBytes(300000, 7). The mode marks a regular file with execute permission.
  zip.entries.push_back(
      velmora_test::StoredEntry("lib/big.bin", pdm_test::RandomBytes(bigSize, 7), 0100755));
  // Stored and deflated entries are mixed, so both ways of reading an entry are used.
  zip.entries.push_back(velmora_test::DeflateEntry("lib/text.txt", std::string(5000, 'x')));
  // The function returns a value, so a fatal ASSERT would not compile here.
  EXPECT_TRUE(zip.write(path));
  return ReadFile(path);
}

// A test first puts its files below the served folder, then starts the server, then builds the
// manager's input with KindZero or ByText and runs it. ServePackage names its files relatively and
// so needs no server address, which is why it can come before the start.
class WorkflowTest : public PdmTest {
 protected:
  void SetUp() override {
    PdmTest::SetUp();
    server_.reset(new PackageServer(dir_));
    dest_ = dir_ + "/dest";
    MakeFolders(dest_);
  }

  // The reason for a failed start is reported here, and the result is returned so that the caller
  // can stop with ASSERT_TRUE.
  bool StartServer(const std::string& script = "", uint64_t rate = 0, bool tls = true) {
    std::string error;
    const bool started = server_->Start(&error, script, rate, tls);
    EXPECT_TRUE(started) << error;
    return started;
  }

  // served/pkg/: the asset, its validation data and a manifest naming both relatively.
  void ServePackage(const std::string& type, const std::string& assetName, bool actions = true,
                    int64_t sizeDelta = 0, uint32_t segment = kSegment) {
    const std::string folder = server_->served() + "/pkg";
    MakeFolders(folder);
    // The asset must already be in the folder: the validation data here and the size below are
    // both computed from it.
    ASSERT_TRUE(pdm_test::WriteValidation(folder + "/" + assetName, folder + "/validation.xml",
                                          segment));
    ManifestAsset asset;
    asset.type = type;
    asset.assetRelPath = assetName;
    // The leading slash does not mean the server's root. It is joined to the manifest's folder,
    // giving pkg/validation.xml.
    asset.validationRel = "/validation.xml";
    // The sum is done in signed numbers so that a negative sizeDelta works too. With a delta of 1
    // the manifest claims one byte more than the validation data describes.
    asset.size = static_cast<uint64_t>(static_cast<int64_t>(
                     ReadFile(folder + "/" + assetName).size()) + sizeDelta);
    // Without the action the asset is downloaded and checked, but nothing is put into the
    // destination.
    asset.extractAction = actions;
    WriteFile(folder + "/manifest.xml", ManifestXml(asset));
  }

  // served/pkg/pkg.zip (a few files, one of bigSize bytes) as a package; its folder.
  std::string ServeZip(size_t bigSize = 300000) {
    const std::string folder = server_->served() + "/pkg";
    MakeFolders(folder);
    WriteZip(folder + "/pkg.zip", bigSize);
    ServePackage("ZIP", "pkg.zip");
    return folder;
  }

  // The manifest is fetched by address. Its signature check is switched off, as ServePackage
  // writes no signature beside the manifest.
  pdm::PdmInitData KindZero() {
    pdm::PdmInitData data;
    data.kind = pdm::kPdmPackageByUrl;
    data.initiatorUrl = server_->Url("pkg/manifest.xml");
    data.operationUrl = dest_;
    data.validateSignature = false;
    return data;
  }

  // Kinds 2 and 3: the manifest's text with absolute URLs on the server.
  pdm::PdmInitData ByText(int32_t kind, const std::string& assetName) {
    // The text has no address of its own to join relative names to, so both links are absolute.
    // The asset has to be served already, since its size is read from disk.
    ManifestAsset asset;
    asset.assetPath = server_->Url("pkg/" + assetName);
    asset.validationUrl = server_->Url("pkg/validation.xml");
    asset.size = ReadFile(server_->served() + "/pkg/" + assetName).size();
    pdm::PdmInitData data;
    data.kind = kind;
    data.initiatorData = ManifestXml(asset);
    data.operationUrl = dest_;
    return data;
  }

  // Waits until a started manager's percent passes mark or boundMs have gone by; the last
  // progress it read.
  static pdm::PdmProgress WaitPastPercent(pdm::PDM& manager, int32_t mark, int boundMs) {
    // The result is the same whether the mark was passed or the time ran out, so a caller has to
    // check the percent itself.
    pdm::PdmProgress progress;
    velmora_test::WaitUntil(
        [&] {
          manager.GetProgress(progress);
          return progress.percent > mark;
        },
        boundMs);
    return progress;
  }

  std::string GuidFolderFromLog() const {
    // The working folder's name is random, and the log is where the tests learn it. The first
    // matching message wins, so after several runs in one test this would still name the first
    // folder; it is empty as long as nothing has been logged.
    const std::string prefix = "GUID String generated for download operations is ";
    for (const std::string& message : target_->Messages())
      if (message.compare(0, prefix.size(), prefix) == 0) return "/tmp/" + message.substr(prefix.size());
    return "";
  }

  std::unique_ptr<PackageServer> server_;
  // The caller's folder, a child of dir_, so that files written beside it can be noticed.
  std::string dest_;
};

// ---- kind 0 ----

class KindZeroAssetTest : public WorkflowTest,
                          public ::testing::WithParamInterface<const char*> {};

// One body serves the three asset types. They differ in how the asset is made, in whether there is
// an extract action, and in what has to be in the destination at the end.
TEST_P(KindZeroAssetTest, DownloadsChecksAndUnpacksWithWeightedProgress) {
  const std::string type = GetParam();
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  std::string assetName;
  if (type == "BINARY") {
    assetName = "tool.bin";
    WriteFile(folder + "/" + assetName, pdm_test::RandomBytes(400000, 3));
  } else if (type == "ZIP") {
    assetName = "pkg.zip";
    WriteZip(folder + "/" + assetName);
  } else {
    assetName = "pkg.dmg";
    const std::string source = dir_ + "/image-source";
    MakeFolders(source + "/App.app/Contents");
    WriteFile(source + "/App.app/Contents/Info.plist", "plist\n");
    WriteFile(source + "/data.bin", pdm_test::RandomBytes(200000, 4));
    const velmora_test::ProgramRun run = velmora_test::RunDiskImageTool(
        HDIUTIL_TOOL_PATH, {"create", "-srcfolder", source, "-quiet", folder + "/" + assetName});
    ASSERT_EQ(run.status, 0) << run.output;
    // The caller's folder keeps what it held.
    WriteFile(dest_ + "/keep.txt", "mine\n");
  }
  // BINARY gets no extract action; the destination is expected to stay empty for it.
  ServePackage(type, assetName, type != "BINARY");
  ASSERT_TRUE(StartServer());

  // -1 means that the folder was never seen, which cannot be mistaken for a mode. It is atomic
  // because the callback may run on a different thread from the check below.
  std::atomic<int> guidMode{-1};
  // The folder's mode has to be taken during the run, since the folder no longer exists once Run
  // has returned.
  recorder_.setOnProgress([&](const pdm::PdmProgress& progress) {
    struct stat info;
    const std::string guid = GuidFolderFromLog();
    if (progress.percent >= 5 && !guid.empty() && stat(guid.c_str(), &info) == 0)
      guidMode = static_cast<int>(info.st_mode & 07777);
  });
  const Outcome outcome = Run(KindZero());
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted);
  EXPECT_EQ(outcome.status.code, 0) << outcome.status.message;
  EXPECT_EQ(outcome.progress.totalBytes, ReadFile(folder + "/" + assetName).size());

  // 5 for the manifest, 10 with the validation data, 10 + 70 % of the asset, 80 once it is
  // there and 100 after the actions; a slow step may show a document's own progress first.
  const std::vector<int32_t> percents = recorder_.percents();
  // Strictly rising: going back fails, and so does reporting the same percent twice.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  // Gives the position of a value, or the list's size when it is missing.
  auto at = [&](int32_t value) {
    return std::find(percents.begin(), percents.end(), value) - percents.begin();
  };
  const size_t five = at(5), ten = at(10), eighty = at(80);
  // 80 was reported if its position is inside the list. The two comparisons after this then prove
  // the same for 5 and 10, as a missing value would have the largest position of all.
  ASSERT_LT(eighty, percents.size()) << ::testing::PrintToString(percents);
  EXPECT_LT(five, ten);
  EXPECT_LT(ten, eighty);
  // Exactly one report follows 80. In a list of 12 entries 80 sits at position 10 and 100 at
  // position 11.
  EXPECT_EQ(eighty + 2, percents.size());
  EXPECT_EQ(percents.back(), 100);

  // The working folder was ours alone and is gone with the manager.
  const std::string guid = GuidFolderFromLog();
  ASSERT_FALSE(guid.empty());
  EXPECT_EQ(guidMode.load(), 0700);
  // The mode above was read while the folder existed, so this shows that it was removed and not
  // that it was never made.
  EXPECT_FALSE(Exists(guid));

  if (type == "ZIP") {
    EXPECT_EQ(ReadFile(dest_ + "/readme.txt"), "hello package\n");
    EXPECT_EQ(ReadFile(dest_ + "/lib/big.bin"), pdm_test::RandomBytes(300000, 7));
  } else if (type == "DMG") {
    EXPECT_EQ(ReadFile(dest_ + "/data.bin"), pdm_test::RandomBytes(200000, 4));
    EXPECT_TRUE(Exists(dest_ + "/App.app/Contents/Info.plist"));
    EXPECT_EQ(ReadFile(dest_ + "/keep.txt"), "mine\n");
    const velmora_test::ProgramRun info =
        velmora_test::RunDiskImageTool(HDIUTIL_TOOL_PATH, {"info", "-plist"});
    // An image left attached would still be listed with its path.
    EXPECT_EQ(info.output.find("pkg.dmg"), std::string::npos) << info.output;
  } else {
    EXPECT_TRUE(velmora_test::FolderEntries(dest_).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, KindZeroAssetTest, ::testing::Values("BINARY", "ZIP", "DMG"));

TEST_F(WorkflowTest, StartAfterCompletionRunsTheWholeWorkflowAgain) {
  ServeZip(1000);
  ASSERT_TRUE(StartServer());
  pdm::PdmInitData data = KindZero();
  // recorder_ belongs to the fixture and the manager is a local declared later, so the manager is
  // gone before the object it reports to.
  data.intercept = &recorder_;
  pdm::PDM manager;
  ASSERT_EQ(manager.Init(data), 0);
  for (int run = 0; run < 2; ++run) {
    // Without this the file of the first run would satisfy the check in the second.
    velmora_test::RemoveTree(dest_ + "/readme.txt");
    ASSERT_EQ(manager.Start(), 0) << run;
    pdm::PdmProgress progress;
    // At most 3000 waits of 10 ms, about 30 seconds. The sleep comes before the read, and progress
    // is a fresh object in each round, so the final state of the first run is not carried over by
    // this loop.
    for (int i = 0; i < 3000 && !pdm_test::IsFinalState(progress.state); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      manager.GetProgress(progress);
    }
    EXPECT_EQ(progress.state, pdm::kPdmCompleted) << run;
    EXPECT_EQ(progress.percent, 100) << run;
    EXPECT_TRUE(Exists(dest_ + "/readme.txt")) << run;
  }
  // Two fetches of the manifest show that the second Start went back to the first step and did not
  // resume at a later one.
  EXPECT_EQ(server_->RequestsFor("pkg/manifest.xml"), 2u);
}

// ---- kind 1 ----

struct SignatureCase {
  const char* name;
  const char* signer;  // "" for no signature file
  bool alterAfterSigning;
  bool validate;
  int32_t code;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would print the struct's raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class SignatureTest : public WorkflowTest, public ::testing::WithParamInterface<SignatureCase> {};

// The signature is a file of its own next to the payload, requested as helper.bin.p7s. The cases
// change who signed, whether the payload still matches, and whether the check is asked for.
TEST_P(SignatureTest, SingleFileWithItsDetachedSignature) {
  const SignatureCase& c = GetParam();
  const std::string file = server_->served() + "/files/helper.bin";
  MakeFolders(server_->served() + "/files");
  WriteFile(file, pdm_test::RandomBytes(150000, 9), 0755);
  if (*c.signer != '\0') {
    std::string output;
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, pdm_test::SigningPki().Get(c.signer),
                                           file, &output))
        << output;
  }
  // Same length, other seed: the payload no longer fits its signature although its size is
  // unchanged.
  if (c.alterAfterSigning) WriteFile(file, pdm_test::RandomBytes(150000, 10), 0755);
  ASSERT_TRUE(StartServer());
  pdm::PdmInitData data;
  data.kind = pdm::kPdmSingleFile;
  data.initiatorUrl = server_->Url("files/helper.bin");
  // Neither folder exists yet, so the run has to create both levels.
  data.operationUrl = dest_ + "/made/here";
  data.validateSignature = c.validate;
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, c.code) << outcome.status.message;
  // This holds for the failing cases too: a file whose signature is refused is still at the
  // destination, so a caller has to go by the status and not by the file being there.
  EXPECT_EQ(ReadFile(dest_ + "/made/here/helper.bin"), ReadFile(file));
  if (c.code == 0) {
    EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted);
    EXPECT_EQ(recorder_.percents().back(), 100);
  } else {
    EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
    EXPECT_FALSE(outcome.status.retryable);
    // A signature that could not be fetched carries the engine's codes.
    const std::string expected = *c.signer == '\0' ? "P:-220,PS:404,G:-4" : "P:-220";
    EXPECT_EQ(outcome.status.message, expected);
  }
  // When no check is asked for, the signature is not even requested.
  if (!c.validate) {
    EXPECT_EQ(server_->RequestsFor("files/helper.bin.p7s"), 0u);
  }
}

// The names end up in the test names, where GoogleTest accepts letters, digits and underscores but
// no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureTest,
    ::testing::Values(SignatureCase{"valid", "maker", false, true, 0},
                      SignatureCase{"altered", "maker", true, true, -220},
                      SignatureCase{"stranger", "stranger", false, true, -220},
                      SignatureCase{"missing", "", false, true, -220},
                      SignatureCase{"notAsked", "", false, false, 0}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

TEST_F(WorkflowTest, MissingFileIsAFatalNotFound) {
  ASSERT_TRUE(StartServer());
  pdm::PdmInitData data;
  data.kind = pdm::kPdmSingleFile;
  data.initiatorUrl = server_->Url("files/none.bin");
  data.operationUrl = dest_;
  data.validateSignature = false;
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -4);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
  // The status names the address that failed, here the one the caller passed in.
  EXPECT_EQ(outcome.status.url, data.initiatorUrl);
  // The failure reaches the interceptor once, with the same code as the final status.
  ASSERT_EQ(recorder_.statuses().size(), 1u);
  EXPECT_EQ(recorder_.statuses()[0].code, -4);
}

// ---- kinds 2 and 3 ----

TEST_F(WorkflowTest, KindTwoWithAValidFileAlreadyThereDownloadsNothing) {
  const std::string folder = ServeZip();
  // Put there before the run, under the name that the manifest's asset address ends in.
  velmora_test::CopyFile(folder + "/pkg.zip", dest_ + "/pkg.zip", 0644);
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText, "pkg.zip"));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted);
  EXPECT_EQ(outcome.progress.percent, 100);
  EXPECT_EQ(server_->RequestsFor("pkg/pkg.zip"), 0u);
  // The validation data is still needed: it is what tells a valid file from a stale one.
  EXPECT_EQ(server_->RequestsFor("pkg/validation.xml"), 1u);
  EXPECT_TRUE(Logged(30, "Asset is already downloaded and validated at '" + dest_ + "/pkg.zip'"));
  EXPECT_EQ(ReadFile(dest_ + "/readme.txt"), "hello package\n");
}

// Here the first run itself leaves the archive behind, instead of the test copying it in.
TEST_F(WorkflowTest, KindTwoRunAgainInTheSameFolderFindsItsFile) {
  ServeZip();
  ASSERT_TRUE(StartServer());
  size_t archiveRequests = 0;
  for (int run = 0; run < 2; ++run) {
    const Outcome outcome = Run(ByText(pdm::kPdmPackageByText, "pkg.zip"));
    ASSERT_TRUE(outcome.finished) << run;
    EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted) << run << " " << outcome.status.message;
    // The count after the first run is kept as a baseline, because a download may take more than
    // one request. What matters is that the second run adds none.
    if (run == 0) archiveRequests = server_->RequestsFor("pkg/pkg.zip");
  }
  // The validation data is fetched afresh; the valid archive is not.
  EXPECT_EQ(server_->RequestsFor("pkg/validation.xml"), 2u);
  EXPECT_EQ(server_->RequestsFor("pkg/pkg.zip"), archiveRequests);
}

TEST_F(WorkflowTest, KindTwoReplacesAnInvalidFileByADownload) {
  const std::string folder = ServeZip();
  // Same name as the asset but neither its size nor its contents, so it cannot pass the validation
  // data.
  WriteFile(dest_ + "/pkg.zip", "stale bytes");
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText, "pkg.zip"));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted) << outcome.status.message;
  EXPECT_EQ(ReadFile(dest_ + "/pkg.zip"), ReadFile(folder + "/pkg.zip"));
}

TEST_F(WorkflowTest, KindThreeUnpacksWhileTheArchiveArrives) {
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  velmora_test::ZipFixture zip;
  // 24 stored entries of 60000 bytes make about 1.4 MB. The first of them is complete long before
  // the archive is, and that gap is what the test looks for.
  for (int i = 0; i < 24; ++i)
    zip.entries.push_back(velmora_test::StoredEntry("part" + std::to_string(i) + ".bin",
                                                    pdm_test::RandomBytes(60000, 100 + i)));
  ASSERT_TRUE(zip.write(folder + "/pkg.zip"));
  ServePackage("ZIP", "pkg.zip");
  // Slow enough that the download takes a few seconds.
  ASSERT_TRUE(StartServer("", 120000));
  std::atomic<bool> entrySeenEarly{false};
  pdm::PdmInitData data = ByText(pdm::kPdmPackageOverlapped, "pkg.zip");
  recorder_.setOnProgress([&](const pdm::PdmProgress& progress) {
    // Finding the first entry below 90 percent shows that unpacking did not wait for the end of
    // the download.
    if (progress.percent < 90 && Exists(dest_ + "/part0.bin")) entrySeenEarly = true;
  });
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  // Kind 3 ends in kPdmExtracted, whereas the runs of kinds 0 and 2 end in kPdmCompleted.
  EXPECT_EQ(outcome.progress.state, pdm::kPdmExtracted) << outcome.status.message;
  EXPECT_EQ(outcome.status.code, 0);
  EXPECT_TRUE(entrySeenEarly.load());
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(ReadFile(dest_ + "/part" + std::to_string(i) + ".bin"),
              pdm_test::RandomBytes(60000, 100 + i));
  // Unpacked once, as it arrived.
  EXPECT_FALSE(Logged(10, "Extraction Start pkg.zip"));
  // The archive is published under its own name once the extraction is done.
  EXPECT_EQ(ReadFile(dest_ + "/pkg.zip"), ReadFile(folder + "/pkg.zip"));
  // The name the archive had while it was arriving; it must not stay behind beside the published
  // file.
  EXPECT_FALSE(Exists(dest_ + "/pkg.zip.zamdownload"));
}

// With nothing to download there is no arriving stream to unpack from, so the ordinary extraction
// runs. Its log line is expected here and ruled out in the test above.
TEST_F(WorkflowTest, KindThreeWithAValidFileAlreadyThereUnpacksIt) {
  const std::string folder = ServeZip();
  velmora_test::CopyFile(folder + "/pkg.zip", dest_ + "/pkg.zip", 0644);
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(ByText(pdm::kPdmPackageOverlapped, "pkg.zip"), 20000);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmExtracted);
  EXPECT_EQ(outcome.progress.percent, 100);
  EXPECT_EQ(server_->RequestsFor("pkg/pkg.zip"), 0u);
  EXPECT_TRUE(Logged(10, "Extraction Start pkg.zip"));
  EXPECT_EQ(ReadFile(dest_ + "/lib/big.bin"), pdm_test::RandomBytes(300000, 7));
}

// ---- refused before any request ----

TEST_F(WorkflowTest, InitRefusesAddressesThatAreNotHttps) {
  // Started without TLS, so that Url gives a plain HTTP address on loopback.
  ASSERT_TRUE(StartServer("", 0, false));
  const std::string loopbackHttp = server_->Url("pkg/manifest.xml");
  struct Case {
    int32_t kind;
    std::string url;
    std::string head;
    bool allowLoopback;
    int32_t result;
  } cases[] = {
      {0, "http://files.example.test/pkg/manifest.xml", "", true, -10},
      {1, "http://files.example.test/f.bin", "", true, -10},
      {0, loopbackHttp, "", false, -10},
      {0, "ftp://127.0.0.1/pkg/manifest.xml", "", true, -10},
      {1, "https://127.0.0.1/f.bin", "http://files.example.test/f.bin", true, -10},
      {0, loopbackHttp, "", true, 0},
  };
  // The third and the last row use the same address with the setting off and on, which shows that
  // the setting decides. In the fifth the initiator's address is fine and the head address alone
  // leads to the refusal.
  for (const Case& c : cases) {
    // Changed before the manager is created, so that Init finds the value this row needs.
    settings_->Change([&](platform::Settings& s) { s.allowLoopbackHttp = c.allowLoopback; });
    pdm::PdmInitData data;
    data.kind = c.kind;
    data.initiatorUrl = c.url;
    data.headUrl = c.head;
    data.operationUrl = dest_;
    pdm::PDM manager;
    EXPECT_EQ(manager.Init(data), c.result) << c.url;
  }
  // Start is not called, so an entry here would mean that Init itself had contacted the server.
  EXPECT_TRUE(server_->Records().empty());
}

TEST_F(WorkflowTest, LoopbackHttpRunsWhenTheSettingsAllowIt) {
  ServeZip(1000);
  ASSERT_TRUE(StartServer("", 0, false));
  settings_->Change([](platform::Settings& s) { s.allowLoopbackHttp = true; });
  const Outcome outcome = Run(KindZero());
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted) << outcome.status.message;
}

// Unlike the caller's addresses, which Init refuses with -10, those inside a manifest are known
// after it has been parsed. The run therefore starts and ends with -3.
TEST_F(WorkflowTest, ManifestAddressesAndNamesAreCheckedBeforeAnyRequest) {
  const std::string folder = ServeZip(1000);
  ASSERT_TRUE(StartServer());
  struct Case {
    std::string assetUrl;
    std::string fileName;
  } cases[] = {
      {"http://files.example.test/pkg/pkg.zip", ""},
      {"http://127.0.0.1:1/pkg/pkg.zip", ""},
      {server_->Url("pkg/"), ""},
      {server_->Url("pkg/.."), ""},
      {server_->Url("pkg/pkg.zip"), "a/b"},
      {server_->Url("pkg/pkg.zip"), ".."},
  };
  // The first two rows fail for plain HTTP, also on loopback. The next two give no usable file
  // name, as their last path elements are "" and "..". In the last two the address is good and the
  // name set by the caller is not.
  for (const Case& c : cases) {
    pdm::PdmInitData data = ByText(pdm::kPdmPackageByText, "pkg.zip");
    ManifestAsset asset;
    asset.assetPath = c.assetUrl;
    asset.validationUrl = server_->Url("pkg/validation.xml");
    asset.size = ReadFile(folder + "/pkg.zip").size();
    data.initiatorData = ManifestXml(asset);
    data.fileName = c.fileName;
    const Outcome outcome = Run(data);
    ASSERT_TRUE(outcome.finished) << c.assetUrl;
    EXPECT_EQ(outcome.status.code, -3) << c.assetUrl << " " << c.fileName;
    EXPECT_FALSE(outcome.status.retryable);
    EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
  }
  // Not even the validation data was requested, although its address is valid in every row.
  EXPECT_TRUE(server_->Records().empty());
  EXPECT_TRUE(velmora_test::FolderEntries(dest_).empty());
}

TEST_F(WorkflowTest, AFolderWhereTheAssetGoesIsNeverRemoved) {
  const std::string folder = ServeZip(1000);
  // A folder stands under the very name the archive would be published as, and it has contents
  // that a recursive delete would lose.
  MakeFolders(dest_ + "/pkg.zip");
  WriteFile(dest_ + "/pkg.zip/precious.txt", "keep\n");
  // The engine's attempts to publish over the folder need not wait long.
  dle::EngineTimings timings = dle::CurrentEngineTimings();
  timings.publishRetryMs = 20;
  dle::SetEngineTimingsForTests(timings);
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText, "pkg.zip"));
  ASSERT_TRUE(outcome.finished);
  // Which code is returned is left open; what counts is that the run does not claim success.
  EXPECT_NE(outcome.status.code, 0);
  EXPECT_EQ(ReadFile(dest_ + "/pkg.zip/precious.txt"), "keep\n");
}

// Covers a secret in the query of the address and one in the proxy settings, on two paths: a
// download that fails and an address that Init turns down.
TEST_F(WorkflowTest, SecretsStayOutOfLogsAndStatus) {
  ASSERT_TRUE(StartServer());
  pdm::PdmInitData data;
  data.kind = pdm::kPdmSingleFile;
  data.initiatorUrl = server_->Url("files/none.bin?token=url-secret-1");
  data.operationUrl = dest_;
  data.validateSignature = false;
  data.preference.proxyUserName = "proxy-user";
  data.preference.proxyPassword = "proxy-secret-2";
  const Outcome failed = Run(data);
  ASSERT_TRUE(failed.finished);
  EXPECT_EQ(failed.status.code, -4);
  // The second run stops in Init, which logs a message of its own about the address; the check
  // below shows that the message was written, so the search for secrets has something to search.
  data.initiatorUrl = "http://files.example.test/m.xml?token=url-secret-1";
  EXPECT_EQ(Run(data).init, -10);
  EXPECT_TRUE(LogContains("Failed to Init PDM instance as the initiator URL is not allowed"));
  for (const std::string& message : target_->Messages()) {
    EXPECT_EQ(message.find("url-secret-1"), std::string::npos) << message;
    EXPECT_EQ(message.find("proxy-secret-2"), std::string::npos) << message;
  }
  EXPECT_EQ(failed.status.message.find("proxy-secret-2"), std::string::npos);
}

// ---- errors ----

TEST_F(WorkflowTest, SizeDifferentFromTheValidationDataIsRefused) {
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  WriteZip(folder + "/pkg.zip", 1000);
  // A delta of 1 makes the manifest's size one larger than the size in the validation data, while
  // the validation data and the archive agree.
  ServePackage("ZIP", "pkg.zip", true, 1);
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(KindZero());
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -3);
  EXPECT_EQ(outcome.status.message, "P:-3");
  EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
  EXPECT_TRUE(Logged(50, "The size of asset does not match with the size in the validator"));
  // The mismatch is found by comparing the two documents, before a byte of the archive is
  // requested.
  EXPECT_EQ(server_->RequestsFor("pkg/pkg.zip"), 0u);
}

TEST_F(WorkflowTest, ValidationSegmentsTheDownloadCannotCutAreRefused) {
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  WriteZip(folder + "/pkg.zip", 200000);
  ASSERT_TRUE(StartServer());
  // One size is half of kSegment, the other is larger than the whole archive. The package is
  // rewritten for each while the server keeps running.
  for (uint32_t segment : {32768u, 8388608u}) {
    ServePackage("ZIP", "pkg.zip", true, 0, segment);
    const Outcome outcome = Run(KindZero());
    ASSERT_TRUE(outcome.finished) << segment;
    EXPECT_EQ(outcome.status.code, -3) << segment;
    EXPECT_FALSE(outcome.status.retryable);
  }
  EXPECT_EQ(server_->RequestsFor("pkg/pkg.zip"), 0u);
}

TEST_F(WorkflowTest, HostileArchiveFailsItsActionAndWritesNothingOutside) {
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  velmora_test::ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("ok.txt", "fine\n"));
  // From dest_ this entry would land in dir_, from a working folder directly below /tmp it would
  // land in /tmp. The two checks at the end look in both places.
  zip.entries.push_back(velmora_test::StoredEntry("../escaped.txt", "out\n"));
  ASSERT_TRUE(zip.write(folder + "/evil.zip"));
  ServePackage("ZIP", "evil.zip");
  ASSERT_TRUE(StartServer());
  const Outcome outcome = Run(KindZero());
  ASSERT_TRUE(outcome.finished);
  // The archive itself downloads and validates; it is the extract action that fails, and trying
  // again would not help.
  EXPECT_EQ(outcome.status.code, -230);
  EXPECT_FALSE(outcome.status.retryable);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
  EXPECT_FALSE(Exists(dir_ + "/escaped.txt"));
  EXPECT_FALSE(Exists("/tmp/escaped.txt"));
}

TEST_F(WorkflowTest, ShortAnswerWithoutLengthIsCaughtByTheValidationData) {
  ServeZip();
  // Cut at a segment's end: every segment that arrives is a valid one.
  ASSERT_TRUE(StartServer(
      R"({"rules": [{"path": "/pkg/pkg.zip", "mode": "short", "after": 131072}]})"));
  pdm::PdmInitData data = ByText(pdm::kPdmPackageByText, "pkg.zip");
  // A single stream asks for the archive in one piece, so the answer that stops after 131072
  // bytes, two whole segments, is the only source of data.
  data.preference.isSingleStreamFileDownload = true;
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -60);
  EXPECT_TRUE(outcome.status.retryable);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmPausedOnError);
  EXPECT_EQ(outcome.status.message, "P:-60");
  EXPECT_EQ(outcome.status.url, server_->Url("pkg/pkg.zip"));
  // Although the segments that came were valid, the incomplete file does not get the final name
  // and nothing is unpacked from it.
  EXPECT_FALSE(Exists(dest_ + "/pkg.zip"));
  EXPECT_FALSE(Exists(dest_ + "/readme.txt"));
}

TEST_F(WorkflowTest, DamageOnDiskBetweenTwoRunsNeverReachesTheFinishedFile) {
  ServeZip(2000000);
  // The low rate leaves time to stop the first run in the middle of the archive.
  ASSERT_TRUE(StartServer("", 50000));
  const pdm::PdmInitData data = ByText(pdm::kPdmPackageByText, "pkg.zip");
  {
    // The block ends the manager's life before the file is touched, so the test does not write to
    // it while a download is still running.
    auto manager = std::make_unique<pdm::PDM>();
    ASSERT_EQ(manager->Init(data), 0);
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_GT(WaitPastPercent(*manager, 40, 60000).percent, 40);
  }
  // The cancelled run left its file and resume record; the next run takes up what is on disk.
  const std::string partial = dest_ + "/pkg.zip.zamdownload";
  const int fd = open(partial.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  // One byte at the start of each segment is changed, at 0, 65536, 131072 and so on, so no segment
  // taken from disk can pass. XOR with a nonzero value is sure to alter the byte, whatever it was.
  for (off_t at = 0; at < info.st_size; at += kSegment) {
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte ^= 0x5A;
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  }
  close(fd);
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  // Each segment taken up from disk is checked as it is read back: the damaged ones are fetched
  // again, and the finished file is the server's.
  EXPECT_EQ(outcome.status.code, 0);
  EXPECT_TRUE(Logged(50, "Segment 0 of size 65536 is Invalid"));
  // Compared inside EXPECT_TRUE, so that a failure does not print two files of 2 MB.
  EXPECT_TRUE(ReadFile(dest_ + "/pkg.zip") == ReadFile(server_->served() + "/pkg/pkg.zip"));
}

// The entity tag changes while the archive is being fetched, so parts of two different files could
// otherwise be put together.
TEST_F(WorkflowTest, FileChangedOnTheServerIsAnotherDownloadError) {
  ServeZip(600000);
  ASSERT_TRUE(StartServer(
      R"({"rules": [{"path": "/pkg/pkg.zip", "from": 3, "mode": "etag", "etag": "another"}]})"));
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText, "pkg.zip"));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -210) << outcome.status.message;
  // The manager's own code is the general -210; the engine's more exact -55 survives in the
  // message.
  EXPECT_NE(outcome.status.message.find("G:-55"), std::string::npos) << outcome.status.message;
}

TEST_F(WorkflowTest, UserRetryableEngineErrorPausesWithTheEngineDetails) {
  ServeZip(600000);
  // Every body is cut short: the engine gives up after its retries and leaves it to the user.
  ASSERT_TRUE(StartServer(
      R"({"rules": [{"path": "/pkg/pkg.zip", "from": 2, "mode": "drop", "after": 1000}]})"));
  pdm::PdmInitData data = ByText(pdm::kPdmPackageByText, "pkg.zip");
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmPausedOnError) << outcome.status.message;
  EXPECT_TRUE(outcome.status.retryable);
  // The code is taken from the outcome rather than fixed, and the message must repeat it. The
  // length adds 2 for "P:" and 4 for ",PS:", so a code of "-220" compares the 10 characters
  // "P:-220,PS:".
  const std::string code = std::to_string(outcome.status.code);
  EXPECT_EQ(outcome.status.message.compare(0, 2 + code.size() + 4, "P:" + code + ",PS:"), 0)
      << outcome.status.message;
  EXPECT_NE(outcome.status.message.find(",G:"), std::string::npos);
  EXPECT_EQ(outcome.status.url, server_->Url("pkg/pkg.zip"));
}

// ---- cancel ----

TEST_F(WorkflowTest, CancelWhileDownloadingEndsPromptlyAndKeepsAnswering) {
  // A large archive at a low rate, so that the cancel comes long before the download could finish.
  ServeZip(3000000);
  ASSERT_TRUE(StartServer("", 50000));
  pdm::PdmInitData data = KindZero();
  data.intercept = &recorder_;
  auto manager = std::make_unique<pdm::PDM>();
  ASSERT_EQ(manager->Init(data), 0);
  ASSERT_EQ(manager->Start(), 0);
  const pdm::PdmProgress progress = WaitPastPercent(*manager, 10, 30000);
  ASSERT_GT(progress.percent, 10);
  // Between 10 and 80 percent the asset itself is arriving; outside that range the test would be
  // cancelling some other step.
  ASSERT_LT(progress.percent, 80);
  const std::string guid = GuidFolderFromLog();
  // Destroying the manager is the cancel. It waits for the worker thread, so the checks after it
  // see the final state of the disk.
  manager.reset();
  EXPECT_FALSE(Exists(dest_ + "/readme.txt"));
  EXPECT_FALSE(Exists(guid));
  EXPECT_TRUE(Logged(10, "Workflow closed, waiting for manager thread."));
}

TEST_F(WorkflowTest, CancelDuringALongUnpackStopsBetweenEntries) {
  const std::string folder = server_->served() + "/pkg";
  MakeFolders(folder);
  velmora_test::ZipFixture zip;
  // Many tiny entries make the unpack long while giving it many points between entries where it
  // can stop.
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i)
    zip.entries.push_back(velmora_test::StoredEntry("f/" + std::to_string(i), "x"));
  ASSERT_TRUE(zip.write(folder + "/many.zip"));
  ServePackage("ZIP", "many.zip");
  // With the valid archive already in place kind 2 skips the download, and the cancel is sure to
  // meet the unpack.
  velmora_test::CopyFile(folder + "/many.zip", dest_ + "/many.zip", 0644);
  ASSERT_TRUE(StartServer());
  auto manager = std::make_unique<pdm::PDM>();
  ASSERT_EQ(manager->Init(ByText(pdm::kPdmPackageByText, "many.zip")), 0);
  ASSERT_EQ(manager->Start(), 0);
  bool unpacking = false;
  // The log is checked every millisecond so that the cancel follows soon after the start of the
  // unpack, before it can run to its end.
  for (int i = 0; i < 30000 && !unpacking; ++i) {
    unpacking = Logged(10, "Extraction Start many.zip");
    if (!unpacking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(unpacking);
  // The client's polling is answered while the unpack runs.
  auto polled = std::async(std::launch::async, [&] {
    pdm::PdmProgress progress;
    manager->GetProgress(progress);
    return progress.state;
  });
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Still running, so the answer was given during the unpack and not after it.
  EXPECT_EQ(polled.get(), pdm::kPdmRunning);
  manager.reset();
  // The end of the extraction is not logged and fewer than 20000 files exist, so the unpack was
  // broken off and not merely waited for.
  EXPECT_FALSE(Logged(10, "Extraction End many.zip"));
  EXPECT_LT(velmora_test::FolderEntries(dest_ + "/f").size(), static_cast<size_t>(kEntries));
}

}  // namespace
