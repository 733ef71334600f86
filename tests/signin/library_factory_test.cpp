// Log control, the library session id and the library factory: state, identifiers, component
// seams and the logger handed out while the library is reset from another thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include "platform/StdRegex.h"
#include <sstream>
#include <thread>

#include "signin/base/LibraryLog.h"
#include "signin/base/LogControl.h"
#include "signin/base/OSUtils.h"
#include "LibraryLogFiles.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvTimeUtils.h"
#include "signin/identity/KAVIXConnector.h"
#include "tests/support/TestRoot.h"
#include "TestJson.h"

namespace tolv = zorvo::tolv::internal;
using tolv::TolvLibFactory;

namespace {

using library_log_test::FilesStartingWith;
using library_log_test::LogFolder;
using library_log_test::Read;
using library_log_test::RemoveStartingWith;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa". An empty `part` would match at every position and give the length plus one.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A fresh library: a new factory, state "WORKFLOW_STATE", no logger yet.
void FreshLibrary() {
  TolvLibFactory::GetInstance();
  // A failed ASSERT leaves just this helper. The calling test is marked as failed but carries on
  // with whatever state the library has.
  ASSERT_TRUE(TolvLibFactory::ResetLibrary());
}

// Creates the library logger on "TOLVClient_<part1><part2>.log".
bool StartLogger(const std::string& part1, const std::string& part2) {
  // GetLogger is called under the library log mutex, as in the worker threads below. The caller
  // must not hold that mutex already, because a std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
  return TolvLibFactory::GetLogger("Test", part1, part2) != nullptr;
}

// Made the way the facade's configuration step makes it.
std::unique_ptr<tolv::TolvLibConfig> InstallerConfig() {
  // The three empty identity values make the configuration take its defaults, and 5 maps to
  // itself, so later checks can compare against environment 5.
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  return std::unique_ptr<tolv::TolvLibConfig>(new tolv::TolvLibConfig(
      "", "", "", "VelmoraInstaller1", "2.1", "", "1.29.0.5", "MAC", "10.15.7",
      tolv::MapConfiguredEnvironment(5), none));
}

Json::Value Parse(const std::string& text) { return velmora_test::ExpectJson(text); }

}  // namespace

TEST(LogControlTest, LevelsAndPartialFiles) {
  struct Case {
    const char* json;
    int level;
    const char* name;
    uint64_t interval;
  } cases[] = {
      {R"({"level": "debug"})", 20, "debug", 86400000},
      {R"({"level": "Verbose"})", 30, "INFO", 86400000},
      {R"({})", 30, "INFO", 86400000},
      {R"({"uploadInterval": 3600000})", 30, "INFO", 3600000},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps a value read from one text from passing for a default in the
    // next.
    tolv::LogControl control;
    control.Deserialize(Parse(c.json));
    EXPECT_EQ(control.GetLevel(), c.level) << c.json;
    // A known level keeps the spelling it was given, "debug". An unknown one such as "Verbose"
    // falls back to 30 with the name "INFO", the same as no level at all.
    EXPECT_EQ(control.GetLevelName(), c.name) << c.json;
    EXPECT_EQ(control.GetUploadInterval(), c.interval) << c.json;
    EXPECT_EQ(control.GetMinFileUploadSize(), 500u);
    EXPECT_EQ(control.GetMaxFileUploadSize(), 1000u);
    EXPECT_TRUE(control.GetUploadOnSessionStart());
    EXPECT_TRUE(control.GetUploadOnError());
  }
}

TEST(LogControlTest, WrongTypesResetTheNumbersWithOneLine) {
  FreshLibrary();
  RemoveStartingWith("TOLVClient_LcApp1");
  // The logger has to be running before Deserialize is called, since the test counts the lines
  // that the failures leave in its file. The two parts join to "LcApp1" in the file name.
  ASSERT_TRUE(StartLogger("LcApp", "1"));
  const std::string log = LogFolder() + "/TOLVClient_LcApp1.log";
  size_t lines = 0;
  for (const char* json : {R"({"level": "error", "uploadInterval": -1})",
                           R"({"level": "error", "minFileUploadSize": "500"})"}) {
    tolv::LogControl control;
    // Moves two fields away from their defaults first, so the checks below show a real reset and
    // not fields that were left alone.
    control.SetMaxFileUploadSize(7);
    control.SetUploadOnError(false);
    control.Deserialize(Parse(json));
    // "error" is a valid level, yet one bad field discards it: after -1 for the interval or the
    // text "500" for a size, the level is back at 30 along with the other defaults.
    EXPECT_EQ(control.GetLevel(), 30) << json;
    EXPECT_EQ(control.GetMaxFileUploadSize(), 1000u);
    EXPECT_EQ(control.GetUploadInterval(), 86400000u);
    EXPECT_TRUE(control.GetUploadOnError());
    // The count covers the whole file so far, so the expected number grows by one for each row: 1
    // after the first and 2 after the second. A second line for one failure would break it.
    EXPECT_EQ(Count(Read(log), "Exception thrown in Deserialize"), ++lines) << json;
  }
}

TEST(LogControlTest, WrongTypeWhileTheLoggerIsMadeIsItsFirstLine) {
  RemoveStartingWith("TOLVClient_LcBad");
  // The control file has to exist before the logger is made, because it is read while the logger
  // is being set up. "LcBad" with an empty second part gives the same file name stem.
  std::ofstream(LogFolder() + "/TOLVClient_LcBad.tolvlogcontrolconfig")
      << R"({"level": "trace", "uploadOnError": "yes"})";
  FreshLibrary();
  ASSERT_TRUE(StartLogger("LcBad", ""));
  // Shows that the file's level was dropped as well. Had "trace" been kept despite the bad
  // uploadOnError, this debug record would pass the threshold and appear in the log.
  tolv::LibraryLog("Test", tolv::kLogDebug, "", "%s", "below the default threshold");
  const std::string text = Read(LogFolder() + "/TOLVClient_LcBad.log");
  // Looks at the text up to the first newline, so the complaint must come before other records
  // although it arose while the logger did not yet exist.
  EXPECT_NE(text.substr(0, text.find('\n')).find("Component=tolv-lib_LogControl"),
            std::string::npos);
  EXPECT_EQ(Count(text, "Exception thrown in Deserialize"), 1u) << text;
  EXPECT_EQ(text.find("below the default threshold"), std::string::npos);
  RemoveStartingWith("TOLVClient_LcBad");
}

TEST(LogControlTest, SaveAndLoadRoundTrip) {
  // Each value set here differs from its default, for example 12 against 500 and 56000 against
  // 86400000, so a field lost in either direction shows up after loading.
  tolv::LogControl saved;
  saved.SetLevelName("Warn");
  saved.SetMinFileUploadSize(12);
  saved.SetMaxFileUploadSize(34);
  saved.SetUploadInterval(56000);
  saved.SetUploadOnSessionStart(false);
  saved.SetUploadOnError(false);
  tolv::SaveLogControl("LcSave", saved, "Test");
  std::string path;
  ASSERT_TRUE(tolv::LogControlFilePath("LcSave", path));
  tolv::LogControl loaded;
  loaded.Deserialize(Parse(Read(path)));
  // Only the name was set, so the number is derived from it, and the capital in "Warn" does not
  // matter for that. The name itself comes back with its spelling unchanged.
  EXPECT_EQ(loaded.GetLevel(), 40);
  EXPECT_EQ(loaded.GetLevelName(), "Warn");
  EXPECT_EQ(loaded.GetMinFileUploadSize(), 12u);
  EXPECT_EQ(loaded.GetMaxFileUploadSize(), 34u);
  EXPECT_EQ(loaded.GetUploadInterval(), 56000u);
  EXPECT_FALSE(loaded.GetUploadOnSessionStart());
  EXPECT_FALSE(loaded.GetUploadOnError());
  unlink(path.c_str());
}

TEST(SessionIdTest, StableUntilCleared) {
  const std::string first = tolv::GetSessionId();
  EXPECT_EQ(tolv::GetSessionId(), first);
  // Taken before the id is cleared. The time inside the new id must lie between this reading and
  // one taken at the end, which shows that it was made anew by the call after ClearSessionId.
  const uint64_t before = tolv::CurrentTimeMillis();
  ASSERT_TRUE(tolv::ClearSessionId());
  const std::string second = tolv::GetSessionId();
  EXPECT_NE(second, first);
  std::smatch parts;
  // The id is 36 characters of lower-case hex digits and hyphens, a dot, and the creation time in
  // milliseconds, which the second group captures.
  ASSERT_TRUE(std::regex_match(second, parts, std::regex(R"(([0-9a-f-]{36})\.(\d+))"))) << second;
  const uint64_t made = std::stoull(parts[2].str());
  EXPECT_GE(made, before);
  EXPECT_LE(made, tolv::CurrentTimeMillis());
}

TEST(LibraryFactoryTest, ShutdownStopsLoggingUntilReset) {
  FreshLibrary();
  EXPECT_EQ(TolvLibFactory::GetLibraryState(), "WORKFLOW_STATE");
  TolvLibFactory::MarkShutdown();
  EXPECT_EQ(TolvLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
  EXPECT_FALSE(StartLogger("", ""));
  // Setting a state does not lead out of shutdown. The request for INIT_STATE is dropped, and it
  // takes ResetLibrary below to get a usable library again.
  tolv::SetLibraryState("INIT_STATE", false);
  EXPECT_EQ(TolvLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
  TolvLibFactory::GetInstance();
  EXPECT_TRUE(TolvLibFactory::ResetLibrary());
  EXPECT_EQ(TolvLibFactory::GetLibraryState(), "WORKFLOW_STATE");
  EXPECT_TRUE(StartLogger("", ""));
  // Setting a configuration moves the state on to INIT_STATE, so the check for WORKFLOW_STATE has
  // to come before this call.
  TolvLibFactory::GetInstance()->SetConfig(InstallerConfig());
  EXPECT_EQ(TolvLibFactory::GetLibraryState(), "INIT_STATE");
}

namespace {

class FixedPrincipal : public tolv::IUserPrincipalEntity {
 public:
  explicit FixedPrincipal(std::string id) : id_(std::move(id)) {}
  // The getters return references, so even the empty value has to be a member: a reference to a
  // temporary would dangle. What they return is valid as long as this object lives.
  const std::string& GetUserId() const override { return empty_; }
  const std::string& GetIdentifierForKavixInteraction() const override { return id_; }
  const std::string& GetDeviceToken() const override { return empty_; }

 private:
  std::string id_, empty_;
};

class FixedPrincipalManager : public tolv::IUserPrincipalMgr {
 public:
  std::unique_ptr<tolv::IUserPrincipalEntity> GetPrincipal(int32_t& status) override {
    status = 0;
    return std::unique_ptr<tolv::IUserPrincipalEntity>(new FixedPrincipal("stored-identity-id"));
  }
  uint8_t RemovePrincipal() override { return 0; }
};

class TestBuilders : public tolv::LibraryComponentBuilders {
 public:
  std::unique_ptr<tolv::IUserPrincipalMgr> CreateUserPrincipalManager() override {
    return std::unique_ptr<tolv::IUserPrincipalMgr>(new FixedPrincipalManager);
  }
  std::unique_ptr<tolv::IKavixConnector> CreateKavixConnector(
      const tolv::KavixConnectorSettings* settings) override {
    // Tells a call without settings from one whose fields are empty. On a null pointer `last`
    // keeps its previous content, so check this flag before reading it.
    hadSettings = settings != nullptr;
    if (settings) last = *settings;
    // The connector receives its own copy, so the test can read `last` after the call whatever
    // becomes of the connector.
    return tolv::KAVIXConnector::Create(
        settings ? std::make_unique<tolv::KavixConnectorSettings>(*settings) : nullptr);
  }
  tolv::KavixConnectorSettings last;
  bool hadSettings = false;
};

}  // namespace

TEST(LibraryFactoryTest, IdentityDeviceIdLivesWithTheFactory) {
  FreshLibrary();
  const std::string first = TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(true);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(true), first);
  // Without a principal manager the cached id stays.
  EXPECT_EQ(TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(false), first);

  auto builders = std::make_shared<TestBuilders>();
  TolvLibFactory::SetComponentBuilders(builders);
  // With a principal manager available, false makes the factory take the stored id in place of the
  // cached one, although a cached id exists.
  EXPECT_EQ(TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(false),
            "stored-identity-id");
  // The builders are set through a static call and not on one factory object, so they are taken
  // out again before the part that expects a generated id.
  TolvLibFactory::SetComponentBuilders(nullptr);

  ASSERT_TRUE(TolvLibFactory::ResetLibrary());
  const std::string afterReset =
      TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(true);
  EXPECT_EQ(afterReset.size(), 36u);
  // A reset drops both earlier ids: the new one is generated and equals neither the first nor the
  // one from the principal manager.
  EXPECT_NE(afterReset, first);
  EXPECT_NE(afterReset, "stored-identity-id");
}

TEST(LibraryFactoryTest, BuildersOfLaterComponentsGiveNothing) {
  FreshLibrary();
  // The same factory is used to the end, with no reset in between, because the comparisons at the
  // bottom read the configuration set on it here.
  auto factory = TolvLibFactory::GetInstance();
  EXPECT_EQ(factory->CreateWorkflowContext(), nullptr);  // no configuration
  EXPECT_EQ(factory->GetTolvuCommands(), nullptr);
  factory->SetConfig(InstallerConfig());
  EXPECT_EQ(factory->CreateKavixConnector("", "", ""), nullptr);
  EXPECT_EQ(factory->CreateStorageManager(1), nullptr);
  EXPECT_EQ(factory->CreateUserPrincipalManager(), nullptr);
  EXPECT_EQ(factory->CreateUserPrincipalDao(), nullptr);
  EXPECT_EQ(factory->CreateUserProfileDao(), nullptr);
  EXPECT_EQ(factory->CreateQarnWebAPIConnector(), nullptr);
  EXPECT_EQ(factory->CreateWorkflowContext(), nullptr);
  EXPECT_EQ(factory->CreateNUWorkflowMgr(), nullptr);
  EXPECT_EQ(factory->GetInMemoryStorage(), nullptr);
  EXPECT_EQ(factory->GetTolvuCommands(), nullptr);
  // This component needs no builders. It follows the configured environment, which is 5 here.
  EXPECT_EQ(factory->CreateEndpointConfig()->GetKavixHost(),
            tolv::ZorvoEndpointConfig(5).GetKavixHost());

  // Given values win over the configured ones one by one.
  auto builders = std::make_shared<TestBuilders>();
  TolvLibFactory::SetComponentBuilders(builders);
  // Just the id is given. The empty scope and secret are filled in one by one from the
  // configuration, unlike in TolvLibConfig, where one empty identity value replaces all three.
  EXPECT_NE(factory->CreateKavixConnector("", "given-id", ""), nullptr);
  TolvLibFactory::SetComponentBuilders(nullptr);
  ASSERT_TRUE(builders->hadSettings);
  EXPECT_EQ(builders->last.clientId, "given-id");
  EXPECT_EQ(builders->last.scope, factory->GetConfig()->GetScope());
  EXPECT_EQ(builders->last.clientSecret, factory->GetConfig()->GetClientSecret());
  EXPECT_EQ(builders->last.kavixHost, factory->GetConfig()->GetKavixHost());
}

// Sixteen threads ask for the logger (and read the configuration) while another resets the
// library again and again; then the file on disk is checked.
TEST(LibraryFactoryTest, LoggerSurvivesResetsFromAnotherThread) {
  const std::string appId = "VelmoraInstaller1", appVersion = "2.1";
  // GetLogger joins the two parts without a separator, so the log is
  // "TOLVClient_VelmoraInstaller12.1.log" and its archives begin the same way.
  const std::string prefix = "TOLVClient_" + appId + appVersion;
  RemoveStartingWith(prefix);
  FreshLibrary();
  TolvLibFactory::GetInstance()->SetConfig(InstallerConfig());

  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    // Ends after 60 resets, or earlier once the workers are done. Between a reset and the next
    // SetConfig the new factory has no configuration, a gap the workers must cope with.
    for (int round = 0; round < 60 && !stop; ++round) {
      TolvLibFactory::ResetLibrary();
      TolvLibFactory::GetInstance()->SetConfig(InstallerConfig());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int index = 0; index < 16; ++index) {
    // `index` is captured by value because the loop changes it while the thread runs. The names
    // captured by reference outlive the threads, which are joined before the test ends.
    workers.emplace_back([&, index] {
      for (int round = 0; round < 150; ++round) {
        {
          // One lock covers fetching the logger and both uses of it. It is released before the
          // configuration is read.
          std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
          // A null logger is tolerated here but not overlooked: each missing record makes the
          // exact total at the end come out too low.
          if (auto logger = TolvLibFactory::GetLogger("Worker", appId, appVersion)) {
            logger->Info("%s: worker %d round %d", "Run", index, round);
            // True in rounds 0, 50 and 100, so each worker writes three records whose text must be
            // replaced.
            if (round % 50 == 0) logger->Info("login password=hunter2 %d", index);
          }
        }
        if (auto config = TolvLibFactory::GetInstance()->GetConfig()) {
          EXPECT_FALSE(config->GetUserAgent().empty());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set after the workers have finished, so that resets can go on for as long as records are
  // written.
  stop = true;
  resetter.join();
  // The last reset may have left no logger, so one is made again before the file is inspected. It
  // adds no record of its own, as the exact total below requires.
  ASSERT_TRUE(StartLogger(appId, appVersion));

  const std::string path = LogFolder() + "/" + prefix + ".log";
  // lstat looks at the entry itself, so a symbolic link under this name would fail the check for a
  // regular file.
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  if (struct passwd* user = getpwnam(velmora_test::ConsoleUserName().c_str())) {
    EXPECT_EQ(info.st_uid, user->pw_uid);
  }

  // Inside the description, quotes and backslashes must be escaped. A line torn or mixed by two
  // threads would therefore not match as a whole.
  const std::regex line(
      R"(SessionID=[0-9a-f-]{36}\.\d+ Timestamp=\S+ ThreadID=\d+ Component=tolv-lib_\w+)"
      R"(( ErrorID=\S+)?( Description="([^"\\]|\\.)*")?)");
  size_t written = 0, skipped = 0;
  // Records may be spread over several files, since a logger that finds a non-empty log at start
  // archives it. The totals are taken over the current log and its archives.
  for (const std::string& name : FilesStartingWith(prefix)) {
    std::istringstream stream(Read(LogFolder() + "/" + name));
    for (std::string text; std::getline(stream, text);) {
      EXPECT_TRUE(std::regex_match(text, line)) << name << ": " << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos);
      ++written;
      if (text.find("Description=\"Log skipped.\"") != std::string::npos) ++skipped;
    }
  }
  // 16 workers with 150 records each make 2400, and 16 times 3 with a password make 48, so 2448
  // lines are due. One record lost or written twice across the resets changes the sum.
  EXPECT_EQ(written, 16u * 150u + 16u * 3u);
  EXPECT_EQ(skipped, 16u * 3u);
  RemoveStartingWith(prefix);
}
