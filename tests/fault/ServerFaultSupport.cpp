/*
 * Publishes a ZIP package on a TLS server, has it downloaded and compares the target folder with
 * what the archive should give. ServePackage writes the served files and digests a reference tree
 * into expected_; StartServer starts the server; KindZero and ByText describe requests for the
 * API, while PdmGet runs the program itself. ExpectExactTree compares the target with expected_,
 * and Gets and BytesSent read the server's records from recordCut_ onwards. TearDown checks for
 * leftovers while the log, canary and folders are still there.
 */
#include "ServerFaultSupport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "TestHelpers.h"
#include "TestPki.h"
#include "platform/Settings.h"

namespace fault_test {

namespace {

const char kGuidLine[] = "GUID String generated for download operations is ";

// libcurl takes a return value smaller than the data it passed as a write error, so the full size
// is returned although nothing is kept.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The kind-0 working folders named in the text (log lines or pdm-get's output).
std::vector<std::string> WorkingFolders(const std::string& text) {
  std::vector<std::string> folders;
  size_t at = 0;
  while ((at = text.find(kGuidLine, at)) != std::string::npos) {
    // sizeof counts the array's closing zero, hence the - 1. The rest of the line is the folder's
    // name: a line ending in "operations is abc" gives "/tmp/abc". A folder named twice is listed
    // twice.
    at += sizeof(kGuidLine) - 1;
    const size_t end = text.find_first_of("\r\n", at);
    folders.push_back("/tmp/" + text.substr(at, end == std::string::npos ? end : end - at));
  }
  return folders;
}

}  // namespace

void ServerFaultTest::SetUp() {
  PdmTest::SetUp();
  server_.reset(new pdm_test::PackageServer(dir_));
  // The target lies one level down, so an entry that climbs out by one "../" lands in box_, apart
  // from the served files and settings in dir_.
  box_ = dir_ + "/box";
  target_folder_ = box_ + "/target";
  velmora_test::MakeFolders(target_folder_);
  canary_.reset(new Canary(target_folder_));
  velmora_test::WriteFile(dir_ + "/platform.json",
                          platform::SerializeSettings(platform::GetSettings()));
}

void ServerFaultTest::TearDown() {
  ExpectNothingLeftBehind();
  // The server goes before the counts below, so that no process or thread of its own is taken for
  // a leftover.
  server_.reset();
  EXPECT_EQ(LiveChildren(), std::vector<pid_t>());
  EXPECT_EQ(OtherThreads(), 0);
  PdmTest::TearDown();
}

void ServerFaultTest::ServePackage(const std::vector<velmora_test::ZipFixtureEntry>& entries,
                                   bool hostile) {
  const std::string folder = server_->served() + "/pkg";
  velmora_test::MakeFolders(folder);
  velmora_test::ZipFixture zip;
  zip.entries = entries;
  ASSERT_TRUE(zip.write(folder + "/pkg.zip"));
  // The archive must be on disk by now: the validation data is made from it and PackageSize reads
  // its length back. Even a hostile archive therefore matches its validation data and manifest.
  ASSERT_TRUE(pdm_test::WriteValidation(folder + "/pkg.zip", folder + "/validation.xml"));
  pdm_test::ManifestAsset asset;
  asset.assetRelPath = "pkg.zip";
  asset.validationRel = "validation.xml";
  asset.size = PackageSize();
  ASSERT_TRUE(velmora_test::WriteFile(folder + "/manifest.xml", pdm_test::ManifestXml(asset)));
  // Cleared before the hostile return, so the tree of an earlier package is not expected by
  // mistake. A hostile name such as "../x" would be written outside the reference folder below.
  expected_.clear();
  if (hostile) return;
  // The tree expected: each file's bytes written out and digested the same way.
  const std::string reference = dir_ + "/reference";
  for (const velmora_test::ZipFixtureEntry& entry : entries) {
    if (entry.name.empty() || entry.name.back() == '/') continue;
    // "lib/big.bin" gives "lib/". For "readme.txt" rfind returns npos, and npos + 1 wraps to 0,
    // which leaves the reference folder itself. Folder entries are skipped, so a folder is made
    // here only for the files in it.
    velmora_test::MakeFolders(reference + "/" + entry.name.substr(0, entry.name.rfind('/') + 1));
  }
  for (const velmora_test::ZipFixtureEntry& entry : entries) {
    if (entry.name.empty() || entry.name.back() == '/') continue;
    // The payload of a stored entry (method 0) is the file's own bytes, so it can be written out
    // without unpacking.
    ASSERT_EQ(entry.method, 0) << "the reference tree is made of stored entries";
    ASSERT_TRUE(velmora_test::WriteFile(reference + "/" + entry.name, entry.payload));
  }
  expected_ = TreeDigest(reference);
}

void ServerFaultTest::ServeDefaultPackage(size_t bigSize) {
  ServePackage({velmora_test::StoredEntry("readme.txt", "hello package\n"),
                velmora_test::FolderEntry("lib/"),
                velmora_test::StoredEntry("lib/big.bin", pdm_test::RandomBytes(bigSize, 7)),
                velmora_test::StoredEntry("lib/text.txt", std::string(5000, 'x'))});
}

uint64_t ServerFaultTest::PackageSize() const {
  return velmora_test::ReadFile(server_->served() + "/pkg/pkg.zip").size();
}

void ServerFaultTest::StartServer(const std::string& rules, uint64_t rate) {
  std::string error;
  ASSERT_TRUE(server_->Start(&error, "{\"rules\": " + rules + "}", rate)) << error;
}

void ServerFaultTest::ReplaceRules(const std::string& rules) {
  const std::string body = "{\"rules\": " + rules + "}";
  const std::string url = server_->Url("__control/script");
  const std::string ca = velmora_test::TlsPki().Get("ca").certPath;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // This makes the request a POST. libcurl keeps only the pointer, so body has to outlive
  // curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Cleaned up before the assertions, because a failing ASSERT returns at once and would leak the
  // handle.
  curl_easy_cleanup(curl);
  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  ASSERT_EQ(status, 200);
}

pdm::PdmInitData ServerFaultTest::KindZero() const {
  pdm::PdmInitData data;
  data.kind = pdm::kPdmPackageByUrl;
  data.initiatorUrl = server_->Url("pkg/manifest.xml");
  data.operationUrl = target_folder_;
  data.validateSignature = false;
  return data;
}

pdm::PdmInitData ServerFaultTest::ByText(int32_t kind) const {
  pdm_test::ManifestAsset asset;
  // The manifest is handed over as text, with no address of its own to resolve relative names
  // against, so both files are named by full URL.
  asset.assetPath = server_->Url("pkg/pkg.zip");
  asset.validationUrl = server_->Url("pkg/validation.xml");
  asset.size = PackageSize();
  pdm::PdmInitData data;
  data.kind = kind;
  data.initiatorData = pdm_test::ManifestXml(asset);
  data.operationUrl = target_folder_;
  data.validateSignature = false;
  return data;
}

ServerFaultTest::CliOutcome ServerFaultTest::PdmGet(int kind,
                                                    const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"--settings", dir_ + "/platform.json", "--verbose",
                                        "--kind", std::to_string(kind)};
  arguments.insert(arguments.end(), options.begin(), options.end());
  if (kind == 0) {
    arguments.push_back(server_->Url("pkg/manifest.xml"));
  } else {
    const std::string manifest = dir_ + "/manifest.xml";
    velmora_test::WriteFile(manifest, ByText(kind).initiatorData);
    arguments.push_back(manifest);
  }
  arguments.push_back(target_folder_);
  const velmora_test::BoundedRun run =
      velmora_test::RunProgramWithin(PDM_GET_PATH, arguments, 120000);
  CliOutcome outcome;
  outcome.exit = run.status;
  outcome.timedOut = run.timedOut;
  outcome.output = run.output;
  // The last "status <code> <retryable> <message>" line.
  const size_t at = run.output.rfind("status ");
  // The match counts only at the start of a line; otherwise code stays -99. In "status -30 1 disk
  // full", + 7 skips "status ", the first strtol reads -30, the second reads 1 as retryable, and
  // one space is skipped before the message "disk full".
  if (at != std::string::npos && (at == 0 || run.output[at - 1] == '\n')) {
    const size_t end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end == std::string::npos ? end : end - at);
    char* next = nullptr;
    outcome.code = static_cast<int32_t>(std::strtol(line.c_str() + 7, &next, 10));
    outcome.retryable = std::strtol(next, &next, 10) != 0;
    if (*next == ' ') ++next;
    outcome.message = next;
  }
  const std::vector<std::string> folders = WorkingFolders(run.output);
  // Without this check an empty list would let the loop below pass without having looked at
  // anything.
  if (kind == 0) {
    EXPECT_FALSE(folders.empty()) << "no working folder named:\n" << run.output;
  }
  for (const std::string& folder : folders)
    EXPECT_FALSE(velmora_test::Exists(folder)) << "working folder left: " << folder;
  return outcome;
}

std::vector<Json::Value> ServerFaultTest::Gets(const std::string& path) const {
  const std::vector<Json::Value> records = server_->Records();
  std::vector<Json::Value> gets;
  // The min keeps the start in range should the server hold fewer records than at the cut.
  for (size_t i = std::min(recordCut_, records.size()); i < records.size(); ++i) {
    if (records[i]["path"].asString() == path && records[i]["method"].asString() == "GET")
      gets.push_back(records[i]);
  }
  return gets;
}

uint64_t ServerFaultTest::BytesSent(const std::string& path) const {
  uint64_t bytes = 0;
  for (const Json::Value& record : Gets(path)) bytes += record["bytes"].asUInt64();
  return bytes;
}

void ServerFaultTest::CutRecord() { recordCut_ = server_->Records().size(); }

void ServerFaultTest::ExpectExactTree(const std::vector<std::string>& besides) const {
  std::vector<std::pair<std::string, std::string>> found = TreeDigest(target_folder_);
  // Names in besides are dropped from what was found, not required: a missing one is no failure
  // here. The comparison goes element by element, so it also relies on TreeDigest giving both
  // trees in the same order.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const std::pair<std::string, std::string>& file) {
                               return std::find(besides.begin(), besides.end(), file.first) !=
                                      besides.end();
                             }),
              found.end());
  EXPECT_EQ(found, expected_);
}

size_t ServerFaultTest::WorkingFoldersLogged() const {
  std::string log;
  for (const std::string& message : target_->Messages()) log += message + "\n";
  return WorkingFolders(log).size();
}

void ServerFaultTest::ExpectNothingLeftBehind() const {
  std::string why;
  EXPECT_TRUE(canary_->Intact(&why)) << why;
  EXPECT_EQ(DangerousModes(target_folder_), std::vector<std::string>());
  std::string log;
  for (const std::string& message : target_->Messages()) log += message + "\n";
  for (const std::string& folder : WorkingFolders(log))
    EXPECT_FALSE(velmora_test::Exists(folder)) << "working folder left: " << folder;
}

void ServerFaultTest::ExpectPartialKept() const {
  const std::string partial = target_folder_ + "/pkg.zip.zamdownload";
  EXPECT_TRUE(velmora_test::Exists(partial)) << partial;
  EXPECT_TRUE(velmora_test::Exists(partial + ".zamd")) << partial << ".zamd";
  // readme.txt is the first entry of the default package, so its absence shows that unpacking has
  // not begun. With a package that lacks this file the check says nothing.
  EXPECT_FALSE(velmora_test::Exists(target_folder_ + "/readme.txt"));
}

}  // namespace fault_test
