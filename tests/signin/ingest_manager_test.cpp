#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "FolderSwapper.h"
#include "IngestFixture.h"
#include "TestHelpers.h"

namespace ingest_test {
namespace {

using IngestManagerTest = IngestFixture;

void QueueNetwork(int first, int count) {
  for (int i = first; i < first + count; ++i) {
    tolv::TolvIngestManager::QueueEvent(IngestFixture::Network(8, std::to_string(i)));
  }
}

std::vector<std::string> Range(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(IngestManagerTest, SettingsFileDisablesIngest) {
  struct Row {
    std::string file;
    bool disabled;
    bool errorLine;
  };
  const Row rows[] = {{R"({"disableIngestService": true})", true, false},
                      {R"({"disableIngestService": 1})", true, false},
                      {R"({"disableIngestService": "yes"})", false, true},
                      {R"({"disableIngestService": true)", false, false},  // unparsable: kept
                      {R"({"disableIngestService": false})", false, false}};
  // The unparsable file follows an enabling one, so it keeps ingest enabled.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    WriteIngestSettings(row.file);
    const size_t before = LogCount("Error - Ingest service config is invalid.");
    tolv::TolvLibFactory::StartIngest(0);
    EXPECT_EQ(LogCount("Error - Ingest service config is invalid.") - before,
              row.errorLine ? 1u : 0u);
    if (row.disabled) {
      EXPECT_EQ(tolv::TolvIngestManager::GetStateName(), "4");
      EXPECT_FALSE(tolv::TolvIngestManager::HasThreads());
      tolv::PostTolvIngestNetworkEvent(8, "", "", 5, 0, "", "", -1, 1);
      tolv::TolvIngestManager::QueueEvent(Network(8, "dropped"));
      EXPECT_EQ(tolv::TolvIngestManager::QueuedCount(), 0u);
    } else {
      EXPECT_TRUE(WaitFor([] { return tolv::TolvIngestManager::IsIngestActive(); }));
      EXPECT_TRUE(tolv::TolvIngestManager::HasThreads());
    }
    tolv::TolvLibFactory::StopIngest();
  }
  EXPECT_TRUE(Uploads().empty());
}

// The settings file sits in the console user's folder and the library may run as root: what the
// user plants there instead of a file is not read, and the last reading (here: enabled) stays.
TEST_F(IngestManagerTest, SettingsFileIsReadOnlyAsTheUsersRegularFile) {
  const std::string disabling = R"({"disableIngestService": true})";
  velmora_test::TempDir outside("ingest-outside");
  const std::string rootOnly = outside.path() + "/root-only.tolvconfig";
  ASSERT_TRUE(velmora_test::WriteFile(rootOnly, disabling, 0600));
  std::string folder;
  ASSERT_EQ(tolv::OSUtils::GetLibraryDataFolder(folder), 0);
  const std::string path = folder + "/TOLVClient_Ingest.tolvconfig";
  enum class Plant { File, Fifo, Link };
  struct Row {
    const char* label;
    Plant plant;
    std::string text;
    bool disabled;
  };
  const Row rows[] = {
      {"regular file", Plant::File, disabling, true},
      {"regular file, read up to a 0xFF byte", Plant::File, disabling + "\xFF{", true},
      {"FIFO", Plant::Fifo, "", false},
      {"link to a root-only file", Plant::Link, "", false},
      {"oversize file", Plant::File, disabling + std::string(65 * 1024, ' '), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    WriteIngestSettings(R"({"disableIngestService": false})");
    tolv::TolvLibFactory::StartIngest(0);
    ASSERT_TRUE(WaitFor([] { return tolv::TolvIngestManager::IsIngestActive(); }));
    tolv::TolvLibFactory::StopIngest();
    unlink(path.c_str());
    std::unique_ptr<velmora_test::FifoTrap> trap;
    if (row.plant == Plant::File) {
      ASSERT_TRUE(velmora_test::WriteFile(path, row.text));
    } else {
      ASSERT_TRUE(velmora_test::PlantFifoOrLink(row.plant == Plant::Fifo, path, rootOnly, &trap));
    }
    tolv::TolvLibFactory::StartIngest(0);
    if (trap) {
      EXPECT_EQ(trap->Stop(), 0) << "the library blocked on the FIFO";
    }
    if (row.disabled) {
      EXPECT_EQ(tolv::TolvIngestManager::GetState(), tolv::kIngestDisabled);
      EXPECT_FALSE(tolv::TolvIngestManager::HasThreads());
    } else {
      EXPECT_TRUE(WaitFor([] { return tolv::TolvIngestManager::IsIngestActive(); }));
      EXPECT_TRUE(tolv::TolvIngestManager::HasThreads());
    }
    tolv::TolvLibFactory::StopIngest();
    trap.reset();
    unlink(path.c_str());
  }
  EXPECT_EQ(velmora_test::ReadFile(rootOnly), disabling);
}

// The user swaps the data folder with a link to a root-only folder while root loads the settings
// (between root's check of the folder and its open of the file): root, reading as the user, never
// takes the root-only file's word. With no file in the real folder a single leak would stick.
TEST_F(IngestManagerTest, SwappedDataFolderNeverLetsRootReadARootOnlyFile) {
  auto user = velmora_test::TestUser("velmora-user");
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the velmora-user account";
  std::string folder;
  ASSERT_EQ(tolv::OSUtils::GetLibraryDataFolder(folder), 0);
  const std::string path = folder + "/TOLVClient_Ingest.tolvconfig";
  WriteIngestSettings(R"({"disableIngestService": false})");
  tolv::TolvLibFactory::StartIngest(0);
  ASSERT_TRUE(WaitFor([] { return tolv::TolvIngestManager::IsIngestActive(); }));
  tolv::TolvLibFactory::StopIngest();
  WriteIngestSettings("");

  velmora_test::TempDir outside("ingest-swap");
  const std::string rootOnly = outside.path() + "/root-only";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_TRUE(velmora_test::WriteFile(rootOnly + "/TOLVClient_Ingest.tolvconfig",
                                      R"({"disableIngestService": true})", 0600));
  const std::string link = folder + "-swap";
  ASSERT_EQ(symlink(rootOnly.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), user->uid, user->gid), 0);
  long swaps = 0;
  {
    velmora_test::FolderSwapper swapper(*user, folder, link);
    ASSERT_TRUE(swapper.Running());
    for (int i = 0; i < 5000; ++i) tolv::TolvIngestManager::LoadIngestSettings();
    swaps = swapper.Stop();
  }
  unlink(link.c_str());
  EXPECT_GT(swaps, 0);
  struct stat info;
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  ASSERT_TRUE(S_ISDIR(info.st_mode));
  tolv::TolvLibFactory::StartIngest(0);
  EXPECT_NE(tolv::TolvIngestManager::GetState(), tolv::kIngestDisabled)
      << "root read the root-only settings file through the swapped folder";
  tolv::TolvLibFactory::StopIngest();
}

TEST_F(IngestManagerTest, BatchesOfTenAndTheFlushWait) {
  tolv::IngestTimings timings = tolv::TolvIngestManager::GetTimings();
  timings.flushWait = 1h;
  tolv::TolvIngestManager::SetTimings(timings);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // Ten go at once, in the order queued, whatever the flush wait.
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitForUploads(1));
  EXPECT_EQ(Contexts(Uploads()[0]), Range(0, 10));

  // Fewer wait for the flush, here shortened.
  tolv::TolvLibFactory::StopIngest();
  timings.flushWait = 100ms;
  tolv::TolvIngestManager::SetTimings(timings);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  QueueNetwork(10, 3);
  ASSERT_TRUE(WaitForUploads(2));
  EXPECT_EQ(Contexts(Uploads()[1]), Range(10, 3));

  const Json::Value record = IngestRecords()[0];
  EXPECT_EQ(kavix_test::ParseJson(record["body"].asString()).getMemberNames(),
            std::vector<std::string>{"events"});
  EXPECT_EQ(RecordHeader(record, "X-Api-Key"), kApiKey);
  EXPECT_EQ(RecordHeader(record, "Content-Type"), "application/json");
  EXPECT_EQ(RecordHeader(record, "Authorization"), "");  // no principal, no token
}

TEST_F(IngestManagerTest, FullQueueKeepsTheNewest) {
  ASSERT_NO_FATAL_FAILURE(IngestMode("block"));
  ASSERT_NO_FATAL_FAILURE(StartManager());
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitFor([&] { return IngestRecords().size() == 1; }));  // that upload is held
  QueueNetwork(100, 1005);
  EXPECT_EQ(tolv::TolvIngestManager::QueuedCount(), 1001u);
  ASSERT_NO_FATAL_FAILURE(IngestMode("200"));
  ASSERT_TRUE(WaitForUploads(2));
  EXPECT_EQ(Contexts(Uploads()[1]), Range(104, 10));
}

TEST_F(IngestManagerTest, RepeatedPrincipalReadsThinned) {
  std::atomic<int> idleWaits{0};
  tolv::TolvIngestManager::SetBeforeWaitHook([&](bool idle) {
    if (idle) ++idleWaits;
  });
  ASSERT_NO_FATAL_FAILURE(IngestMode("block"));
  ASSERT_NO_FATAL_FAILURE(StartManager());
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitFor([&] { return IngestRecords().size() == 1; }));  // held
  // While it is held: a batch with two principal reads, then one more in a later batch.
  for (int i = 0; i < 10; ++i) tolv::TolvIngestManager::QueueEvent(Storage(i < 2 ? 35 : 41));
  tolv::TolvIngestManager::QueueEvent(Storage(35));
  tolv::TolvIngestManager::QueueEvent(Storage(41));
  const int idleBefore = idleWaits.load();
  ASSERT_NO_FATAL_FAILURE(IngestMode("200"));
  ASSERT_TRUE(WaitForUploads(3));
  EXPECT_EQ(Steps(Uploads()[1]).size(), 10u);
  EXPECT_EQ(Steps(Uploads()[1])[1], "GetPrincipal");
  EXPECT_EQ(Steps(Uploads()[2]), std::vector<std::string>{"GetUserOsGUID"});
  // After the idle wait the next principal read is sent again.
  ASSERT_TRUE(WaitFor([&] { return idleWaits.load() > idleBefore; }));
  tolv::TolvIngestManager::QueueEvent(Storage(35));
  ASSERT_TRUE(WaitForUploads(4));
  EXPECT_EQ(Steps(Uploads()[3]), std::vector<std::string>{"GetPrincipal"});
}

TEST_F(IngestManagerTest, RejectedAndFailedUploadsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_NO_FATAL_FAILURE(IngestMode("400"));
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitFor([&] { return LogCount("Response Error code: 400") == 1; }));
  EXPECT_EQ(LogCount("events rejected by the stand-in"), 1u);
  ASSERT_NO_FATAL_FAILURE(IngestMode("500"));
  QueueNetwork(10, 10);
  ASSERT_TRUE(WaitFor([&] { return LogCount("HTTP request error. Batch dropped.") == 1; }));
  EXPECT_EQ(LogCount("Retrying..."), 0u);
  EXPECT_EQ(IngestRecords().size(), 2u);  // each batch sent once
}

TEST_F(IngestManagerTest, BearerOnlyFromTheCache) {
  EXPECT_EQ(tolv::TolvIngestManager::BuildIngestHeaders("agent", ""),
            (tolv::HttpHeaderList{{"Content-Type", "application/json"},
                                  {"Connection", "close"},
                                  {"User-Agent", "agent"},
                                  {"X-Api-Key", kApiKey}}));
  builders_->hasPrincipal = true;
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // A principal without a cached token: still no Authorization, and no token request.
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitForUploads(1));
  EXPECT_EQ(RecordHeader(IngestRecords()[0], "Authorization"), "");
  EXPECT_EQ(Records().size(), IngestRecords().size());

  std::string text;
  ASSERT_EQ(connector_->FetchAccessTokenFromDeviceToken(kPrincipalDeviceToken, "dev", text, false),
            0);
  const Json::Value answer = kavix_test::ParseJson(text);
  const std::string token = answer["access_token"].asString();
  ASSERT_FALSE(token.empty()) << text;
  extraSecrets_ = {token, answer["refresh_token"].asString()};
  QueueNetwork(10, 10);
  ASSERT_TRUE(WaitForUploads(2));
  EXPECT_EQ(RecordHeader(IngestRecords()[1], "Authorization"), "Bearer " + token);
}

TEST_F(IngestManagerTest, EventsQueuedJustBeforeTheIdleWaitAreSent) {
  tolv::IngestTimings timings = tolv::TolvIngestManager::GetTimings();
  timings.flushWait = 1h;
  tolv::TolvIngestManager::SetTimings(timings);
  // The thread has chosen its hour-long idle wait; ten events from another thread arrive
  // before it waits.
  std::atomic<bool> fired{false};
  tolv::TolvIngestManager::SetBeforeWaitHook([&](bool idleWait) {
    if (!idleWait || fired.exchange(true)) return;
    std::thread([] { QueueNetwork(0, 10); }).join();
  });
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_TRUE(WaitFor([&] { return fired.load(); }));
  const bool sent = WaitForUploads(1);
  tolv::TolvIngestManager::SetBeforeWaitHook(nullptr);
  ASSERT_TRUE(sent);
  EXPECT_EQ(Contexts(Uploads()[0]), Range(0, 10));
}

TEST_F(IngestManagerTest, DisabledWhileRunningWaitsInsteadOfSpinning) {
  ASSERT_NO_FATAL_FAILURE(IngestMode("block"));
  ASSERT_NO_FATAL_FAILURE(StartManager());
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitFor([&] { return IngestRecords().size() == 1; }));
  // Switched off while the upload is held: once it returns the thread finds itself disabled.
  WriteIngestSettings(R"({"disableIngestService": true})");
  tolv::TolvLibFactory::StartIngest(0);
  EXPECT_EQ(tolv::TolvIngestManager::GetState(), tolv::kIngestDisabled);
  const uint64_t before = tolv::TolvIngestManager::ProcessingPasses();
  ASSERT_NO_FATAL_FAILURE(IngestMode("200"));
  // Spinning shows only over time: in this one a spinning thread makes thousands of passes, a
  // waiting one at most two.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(tolv::TolvIngestManager::ProcessingPasses() - before, 2u);
}

TEST_F(IngestManagerTest, ShutdownUnderLoadReturns) {
  tolv::IngestTimings timings = tolv::TolvIngestManager::GetTimings();
  timings.monitorPeriod = 1ms;
  tolv::TolvIngestManager::SetTimings(timings);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) {
        tolv::ReportStorageItemResult("User Profile", 2, "0", false);  // counted, summarised
        tolv::ReportKavixCallResult(8, kClientId, kScope, 5, 500, 0, "/kavix/token/v1",
                                    std::to_string(t * 1000000 + i), true);
      }
    });
  }
  ASSERT_TRUE(WaitForUploads(3));
  // The shutdown meets the monitor posting and a full queue. A deadlock never returns; the bound
  // only keeps a hang from holding the run, and is far beyond what a starved machine needs.
  auto shutdown = std::async(std::launch::async, [] { tolv::TolvIngestManager::Shutdown(); });
  const bool returned = shutdown.wait_for(120s) == std::future_status::ready;
  stop = true;
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(tolv::TolvIngestManager::IsIngestActive());
  EXPECT_EQ(tolv::TolvIngestManager::QueuedCount(), 0u);
  EXPECT_GE(LogCount("Ingest manager destroyed successfully."), 1u);
}

// The service takes the upload and never answers: the shutdown cancels the upload instead of
// waiting out its one-minute limit, and the batch is dropped, not sent again.
TEST_F(IngestManagerTest, ShutdownCancelsAnUploadThatNeverAnswers) {
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/ingest", "delayMs": 3600000})"));
  ASSERT_NO_FATAL_FAILURE(StartManager());
  QueueNetwork(0, 10);
  ASSERT_TRUE(WaitForUploads(1));
  const auto began = std::chrono::steady_clock::now();
  tolv::TolvIngestManager::Shutdown();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_FALSE(tolv::TolvIngestManager::HasThreads());
  EXPECT_EQ(IngestRecords().size(), 1u);
}

}  // namespace
}  // namespace ingest_test
