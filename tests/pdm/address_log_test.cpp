// Every road of the download engine and the package download manager, run as a user runs the
// tools, with a secret in each address it takes: the manifest's, the asset's, the validation
// data's, a file's, the HEAD requests', and the target of a redirect. Every line of every level
// is written, and no log under the test's root, nor what the tools say on standard error, holds
// a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PdmTestSupport.h"
#include "TestRoot.h"
#include "ZipFixture.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// One per kind of address; each is a parameter value the redaction hides.
const char* const kSecrets[] = {"SECRET-MANIFEST-71", "SECRET-ASSET-72", "SECRET-VALIDATION-73",
                                "SECRET-FILE-74",     "SECRET-HEAD-75",  "SECRET-REDIRECT-76"};

class AddressLogTest : public pdm_test::PdmTest {
 protected:
  void SetUp() override {
    PdmTest::SetUp();
    if (geteuid() != 0 || velmora_test::ConsoleUserName().empty()) {
      GTEST_SKIP() << "needs root and the test console user";
    }
    server_.reset(new pdm_test::PackageServer(dir_ + "/files"));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    const std::string folder = server_->served() + "/pkg";
    MakeFolders(folder);
    velmora_test::ZipFixture zip;
    zip.entries.push_back(velmora_test::StoredEntry("readme.txt", "hello\n"));
    ASSERT_TRUE(zip.write(folder + "/pkg.zip"));
    ASSERT_TRUE(pdm_test::WriteValidation(folder + "/pkg.zip", folder + "/validation.xml"));

    // The asset's address leads here, and on to the file with a secret of its own.
    const auto& identity = velmora_test::TlsPki().Get("server");
    WriteFile(dir_ + "/redirects.json",
              R"({"routes": [{"path": "/moved/pkg.zip", "redirect": ")" +
                  server_->Url("pkg/pkg.zip?to=1;access_token=SECRET-REDIRECT-76") + R"("}]})");
    ASSERT_TRUE(redirector_.Start(VELMORA_SERVICES_PATH,
                                  {"--script", dir_ + "/redirects.json", "--cert",
                                   identity.certPath, "--key", identity.keyPath,
                                   "--exit-on-stdin-eof"},
                                  &error))
        << error;

    settingsFile_ = dir_ + "/platform.json";
    WriteFile(settingsFile_, platform::SerializeSettings(platform::GetSettings()));

    // Every line of every level, in the console user's logs and in root's (where the engine
    // tools log when they know of no console user).
    const platform::UserInfo user = *platform::LookupUserByName(velmora_test::ConsoleUserName());
    const std::string home = velmora_test::TempRoot() + "/Users/" + user.name;
    MakeFolders(home + "/Library/Logs");
    for (const std::string& made : {home + "/Library", home + "/Library/Logs"}) {
      ASSERT_EQ(chown(made.c_str(), user.uid, user.gid), 0) << made;
    }
    MakeFolders(velmora_test::TempRoot() + "/var/root/Library/Logs");
    for (const std::string& logs : {home, velmora_test::TempRoot() + "/var/root"}) {
      ASSERT_TRUE(WriteFile(logs + "/Library/Logs/upq.trace", ""));
    }
  }

  std::string Redirected() const {
    return "https://127.0.0.1:" + std::to_string(redirector_.port()) +
           "/moved/pkg.zip?h=1;token=SECRET-ASSET-72";
  }

  // Every file in a logs folder anywhere under the test's root.
  static std::string AllLogs(std::vector<std::string>* names) {
    std::string text;
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(velmora_test::TempRoot(), error), end;
         !error && entry != end; entry.increment(error)) {
      const std::string path = entry->path().string();
      if (!entry->is_regular_file(error) || path.find("/Library/Logs/") == std::string::npos) {
        continue;
      }
      names->push_back(path);
      text += ReadFile(path);
    }
    return text;
  }

  std::unique_ptr<pdm_test::PackageServer> server_;
  velmora_test::ServiceProcess redirector_;
  std::string settingsFile_;
};

TEST_F(AddressLogTest, NoSecretOfAnyAddressReachesAnyLog) {
  const std::string ca = velmora_test::TlsPki().Get("ca").certPath;
  const std::string root = velmora_test::TempRoot();
  const std::string head = server_->Url("pkg/pkg.zip?h=1&token=SECRET-HEAD-75;password=x");
  const std::string file = server_->Url("pkg/pkg.zip?h=1;password=SECRET-FILE-74");

  pdm_test::ManifestAsset asset;
  asset.assetPath = Redirected();
  asset.validationUrl = server_->Url("pkg/validation.xml?code=SECRET-VALIDATION-73");
  asset.size = ReadFile(server_->served() + "/pkg/pkg.zip").size();
  const std::string manifestFile = dir_ + "/manifest.xml";
  WriteFile(manifestFile, pdm_test::ManifestXml(asset));
  WriteFile(server_->served() + "/pkg/manifest.xml", pdm_test::ManifestXml(asset));
  const std::string manifest = server_->Url("pkg/manifest.xml?client_secret=SECRET-MANIFEST-71");

  struct Road {
    const char* tool;
    std::vector<std::string> arguments;
    int status;
  } roads[] = {
      {DLE_PROBE_PATH, {"--root", root, "--ca-file", ca, "--head-url", head, file}, 0},
      {DLE_PROBE_PATH, {"--root", root, "--ca-file", ca, Redirected()}, 0},
      {DLE_GET_PATH, {"--root", root, "--ca-file", ca, Redirected(), dir_ + "/dle"}, 0},
      {DLE_GET_PATH,
       {"--root", root, "--ca-file", ca, server_->Url("none.bin?token=SECRET-FILE-74"),
        dir_ + "/dle"},
       1},
      {PDM_GET_PATH,
       {"--settings", settingsFile_, "--verbose", "--head-url", head, manifest, dir_ + "/k0"},
       0},
      {PDM_GET_PATH,
       {"--settings", settingsFile_, "--verbose", "--kind", "1", "--no-signature", "--head-url",
        head, file, dir_ + "/k1"},
       0},
      {PDM_GET_PATH,
       {"--settings", settingsFile_, "--verbose", "--kind", "2", manifestFile, dir_ + "/k2"},
       0},
      {PDM_GET_PATH,
       {"--settings", settingsFile_, "--verbose", "--kind", "3", manifestFile, dir_ + "/k3"},
       0},
      {PDM_GET_PATH,
       {"--settings", settingsFile_, "--verbose", "--kind", "1", "--no-signature",
        server_->Url("none.bin?token=SECRET-FILE-74"), dir_ + "/k1"},
       1},
  };
  MakeFolders(dir_ + "/dle");
  for (const char* made : {"/k2", "/k3"}) MakeFolders(dir_ + made);
  for (const Road& road : roads) {
    const std::string label = std::string(road.tool) + " " + road.arguments.back();
    const velmora_test::SplitRun run =
        velmora_test::RunProgramSplitWithin(road.tool, road.arguments, 120000);
    ASSERT_TRUE(run.exited) << label;
    EXPECT_EQ(run.status, road.status) << label << "\n" << run.output << run.error;
    for (const char* secret : kSecrets) {
      EXPECT_EQ(run.error.find(secret), std::string::npos) << label << ": " << secret << "\n"
                                                          << run.error;
    }
  }

  std::vector<std::string> names;
  const std::string logs = AllLogs(&names);
  std::string listed;
  for (const std::string& name : names) listed += name + "\n";
  // The roads were logged, their addresses with them.
  EXPECT_NE(logs.find("setting head call url as https://127.0.0.1:"), std::string::npos) << listed;
  EXPECT_NE(logs.find("token=****"), std::string::npos) << listed;
  EXPECT_NE(logs.find("| [TRACE] |"), std::string::npos) << listed;
  for (const char* secret : kSecrets) {
    const size_t at = logs.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " in:\n" << listed << "\n"
        << logs.substr(logs.rfind('\n', at) + 1, 400);
  }
}

}  // namespace
