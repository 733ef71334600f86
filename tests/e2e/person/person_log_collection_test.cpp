// Quitting with consent to collect the logs, as a person meets it: signed in, elevated, the
// installation under way from the CDN stand-in (its engine package held back so the person has
// time to quit), the close button's quit confirmation offers the log collection, "Yes" with the
// box checked downloads the log-collection tool, checks its signer and runs it as the user; its
// archive is named in the log and the token file is gone.
#include <json/reader.h>

#include "CdnStandIn.h"
#include "PersonFixture.h"
#include "TestPki.h"

namespace velmora_test {
namespace {

// The quit confirmation's own error code, the one the feature service lists for collection.
const char kQuitCode[] = "715";

class PersonLogCollectionTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  // The package service and CDN, the engine package's download held until the client goes;
  // a feature service that switches the collection on for the quit code.
  void StartServices() {
    cdn_ = std::make_unique<CdnStandIn>(dir_.path() + "/cdn");
    std::string error;
    ASSERT_TRUE(cdn_->Start(&error)) << error;
    const std::string hold = dir_.path() + "/hold.json";
    ASSERT_TRUE(WriteFile(
        hold, R"({"rules": [{"path": "/VLBTX/VLBTX.zip", "mode": "stall", "after": 0}]})"));
    const ProgramRun held = RunProgram(
        "/usr/bin/curl", {"-sS", "--fail", "--cacert", CdnStandIn::CaFile(), "--data-binary",
                          "@" + hold, cdn_->cdnOrigin() + "/__control/script"});
    ASSERT_EQ(0, held.status) << held.output;

    Json::Value route;
    route["path"] = "/features";
    route["contentType"] = "application/xml";
    route["body"] =
        std::string("<feature-response><feature-entry id=\"com.zorvo.vli.fg.feature.enableHrv\" "
                    "state=\"ENABLED\"><data><![CDATA[{\"errorCodeList\":\"") +
        kQuitCode + "\"}]]></data></feature-entry></feature-response>";
    Json::Value script;
    script["routes"].append(route);
    const std::string scriptPath = dir_.path() + "/features.json";
    ASSERT_TRUE(WriteFile(scriptPath, script.toStyledString()));
    const auto& identity = TlsPki().Get("server");
    ASSERT_TRUE(features_.Start(VELMORA_SERVICES_PATH,
                                {"--script", scriptPath, "--cert", identity.certPath, "--key",
                                 identity.keyPath, "--exit-on-stdin-eof"},
                                &error))
        << error;
  }

  // The bundle names the services above: in its configuration, which comes before the
  // settings, and in the settings (the sign-in's copy of the tests' CA stays).
  void UseServices() {
    const std::string featureUrl =
        "https://127.0.0.1:" + std::to_string(features_.port()) + "/features";
    const std::string configPath = bundle_ + "/Contents/Resources/config.xml";
    std::string config = ReadFile(configPath);
    for (const auto& [key, url] : {std::make_pair(std::string("packageServiceUrl"),
                                                  cdn_->PackageServiceUrl()),
                                   std::make_pair(std::string("featureServiceUrl"), featureUrl)}) {
      const size_t from = config.find("<" + key + ">");
      const size_t to = config.find("</" + key + ">");
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << key;
      config.replace(from, to - from, "<" + key + ">" + url);
    }
    ASSERT_TRUE(WriteFile(configPath, config));

    const std::string path = bundle_ + "/Contents/Resources/platform.json";
    Json::Value settings;
    std::istringstream text(ReadFile(path));
    std::string problems;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &settings, &problems))
        << problems;
    const std::string ca = settings["caFile"].asString();
    cdn_->Apply(settings);
    settings["caFile"] = ca;
    settings["services"]["feature"] = featureUrl;
    ASSERT_TRUE(WriteFile(path, settings.toStyledString()));
  }

  std::unique_ptr<CdnStandIn> cdn_;
  ServiceProcess features_;
};

TEST_F(PersonLogCollectionTest, QuitWithConsentCollectsTheLogsAsTheUser) {
  ASSERT_NO_FATAL_FAILURE(StartServices());
  BundleOptions options;
  options.elevation = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(UseServices());
  const std::vector<std::string> tempBefore = FolderEntries("/tmp");
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));

  // The description named the tool's package; the engine package is on its way (its archive
  // held).
  for (int waited = 0; waited <= 60000 && cdn_->CdnRequestsFor("/VLBTX/manifest.xml") == 0;
       waited += 100)
    usleep(100 * 1000);
  ASSERT_GT(cdn_->CdnRequestsFor("/VLBTX/manifest.xml"), 0u) << Log();
  const auto queries = cdn_->ServiceRequests();
  ASSERT_FALSE(queries.empty());
  EXPECT_NE(std::string::npos, queries[0]["query"].asString().find("name=VLHRV"))
      << queries[0].toStyledString();

  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(
      Await([](const PageState& state) { return state.dialog == "quitConfirmation"; },
            "the quit confirmation"));
  const auto consent = driver_.run(
      "main", "[!document.getElementById('quit-hrv-row').hidden,"
              " document.getElementById('quit-hrv').checked]");
  ASSERT_TRUE(consent && consent->isArray()) << driver_.lastError();
  EXPECT_TRUE((*consent)[0].asBool()) << "the log collection is not offered";
  ASSERT_TRUE((*consent)[1].asBool()) << "the consent box starts unchecked";
  Look("quit-with-consent");
  ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));

  ASSERT_NO_FATAL_FAILURE(Await({"hrvComplete", ""}));
  Look("log-collection-complete");
  ASSERT_TRUE(AwaitLog({"| Setup |", "Log collection ended with 0, uploaded log file"}))
      << Log();

  // Downloaded and checked in the user's process; the tool ran as the user and left its
  // archive, the one the log names, in the user's log folder.
  EXPECT_EQ(1u, cdn_->CdnRequestsFor("/VLHRV/VLHRV.zip"));
  EXPECT_FALSE(LogLines({"| Setup |", "HRV validation successful"}).empty()) << Log();
  const std::vector<std::string> endings = LogLines({"| Setup |", "Log collection ended with 0"});
  ASSERT_EQ(1u, endings.size()) << Log();
  const std::string& ended = endings.front();
  const size_t open = ended.find("\"ZorvoLogs_");
  ASSERT_NE(std::string::npos, open) << ended;
  const std::string name = ended.substr(open + 1, ended.find('"', open + 1) - open - 1);
  const std::string logs = root_ + "/Users/" + user_->name + "/Library/Logs/HRV";
  std::string archive;
  for (const std::string& entry : FolderEntries(logs))
    if (entry.size() > name.size() && entry.compare(entry.size() - name.size(), name.size(), name) == 0)
      archive = logs + "/" + entry;
  ASSERT_FALSE(archive.empty()) << name << " is not in " << logs;
  struct stat info {};
  ASSERT_EQ(0, stat(archive.c_str(), &info));
  EXPECT_EQ(user_->uid, info.st_uid);
  EXPECT_GT(info.st_size, 0);

  // The working folder, new in the temporary folder, keeps the tool and its configuration; the
  // token file is gone.
  std::vector<std::string> folders;
  for (const std::string& entry : FolderEntries("/tmp")) {
    const std::string folder = "/tmp/" + entry + "/HRV";
    if (std::find(tempBefore.begin(), tempBefore.end(), entry) == tempBefore.end() &&
        stat(folder.c_str(), &info) == 0 && info.st_uid == user_->uid)
      folders.push_back(folder);
  }
  ASSERT_EQ(1u, folders.size()) << "no single new log-collection folder in /tmp";
  const std::string folder = folders.front();
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  EXPECT_TRUE(Exists(folder + "/Harvell.app/Contents/MacOS/Harvell")) << folder;
  EXPECT_TRUE(Exists(folder + "/hrvConfig.xml")) << folder;
  EXPECT_FALSE(Exists(folder + "/KAVIXToken.tmp")) << folder;
  EXPECT_EQ(std::string::npos, Log().find("stand-in-access-token"));

  ASSERT_NO_FATAL_FAILURE(Click("#hrv-close"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("log collection", 0));
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
