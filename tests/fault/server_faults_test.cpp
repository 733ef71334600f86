// Server faults through the whole download path: one fault rule of the file server at a time on
// the manifest, the validation data or the archive of a ZIP package, taken through pdm-get (as a
// process) and through the manager's API. A run ends with the exact tree or fails with a status;
// after a retryable failure the partial files stay and the next run completes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileDownloadManager.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "ServerFaultSupport.h"
#include "TestHelpers.h"

namespace fault_test {
namespace {

using velmora_test::Exists;

constexpr char kAsset[] = "/pkg/pkg.zip";
// Inside the big file of the package, past its first segments.
constexpr uint64_t kFlipOffset = 300000;

std::string AssetRule(const std::string& keys, const std::string& path = kAsset) {
  return R"([{"path": ")" + path + R"(", )" + keys + "}]";
}

// GETs whose answer carries the file offset.
size_t AnswersCarrying(const std::vector<Json::Value>& gets, uint64_t offset, uint64_t size) {
  size_t count = 0;
  for (const Json::Value& get : gets) {
    uint64_t first = 0;
    uint64_t last = size - 1;
    const std::string range = get["range"].asString();
    if (get["status"].asInt() == 206 && !range.empty()) {
      unsigned long long a = 0, b = 0;
      const int parsed = std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b);
      first = a;
      if (parsed == 2) last = b;
    }
    if (first <= offset && offset <= last && first + get["bytes"].asUInt64() > offset) ++count;
  }
  return count;
}

class ServerFaultsTest : public ServerFaultTest {};

// ---- pdm-get ----

TEST_F(ServerFaultsTest, PdmGetOvercomesOneFaultAndEndsWithTheExactTree) {
  ServeDefaultPackage();
  StartServer();
  const struct Case {
    const char* name;
    int kind;
    bool singleStream;
    std::string path;
    std::string rule;
  } cases[] = {
      {"drop in a segment", 0, false, kAsset, R"("from": 3, "to": 3, "mode": "drop", "after": 1000)"},
      {"drop in a single stream", 2, true, kAsset,
       R"("from": 1, "to": 2, "mode": "drop", "after": 70000)"},
      {"200 for a range", 2, false, kAsset, R"("from": 3, "to": 3, "mode": "ignoreRange")"},
      {"wrong Content-Range start", 0, false, kAsset,
       R"("from": 3, "to": 3, "mode": "wrongRange", "field": "start")"},
      {"flipped in the first ten answers", 2, false, kAsset,
       R"("mode": "flip", "offset": 300000, "answers": 10)"},
      {"manifest dropped", 0, false, "/pkg/manifest.xml",
       R"("from": 1, "to": 2, "mode": "drop", "after": 100)"},
      {"manifest gzipped", 0, false, "/pkg/manifest.xml", R"("mode": "gzip", "encoding": "GZIP")"},
      {"validation data dropped", 2, false, "/pkg/validation.xml",
       R"("from": 1, "to": 2, "mode": "drop", "after": 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
    ReplaceRules(AssetRule(c.rule, c.path));
    CutRecord();
    const CliOutcome run = PdmGet(c.kind, c.singleStream ? std::vector<std::string>{"--single-stream"}
                                                         : std::vector<std::string>{});
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(run.code, 0);
    ExpectExactTree(c.kind == 2 ? kLeftBeside : std::vector<std::string>{});
    // The fault was met: more than the file's bytes went out for it.
    const std::string served = velmora_test::ReadFile(server_->served() + c.path);
    if (c.path == kAsset) {
      EXPECT_GT(BytesSent(c.path), served.size());
    }
    if (c.rule.find("\"answers\"") != std::string::npos) {
      // Ten damaged answers, then a good one.
      EXPECT_EQ(AnswersCarrying(Gets(kAsset), kFlipOffset, served.size()), 11u);
    }
  }
}

TEST_F(ServerFaultsTest, PdmGetFailsWithTheStatusOfTheFault) {
  ServeDefaultPackage();
  StartServer();
  const struct Case {
    const char* name;
    int kind;
    std::string path;
    std::string rule;
    int32_t code;
    bool retryable;
    const char* engineCode;  // the engine's code in the status message, or ""
  } cases[] = {
      {"manifest not found", 0, "/pkg/manifest.xml", R"("mode": "status", "status": 404)", -4,
       false, ""},
      {"validation data not found", 2, "/pkg/validation.xml", R"("mode": "status", "status": 404)",
       -4, false, ""},
      {"archive not found", 2, kAsset, R"("from": 3, "mode": "status", "status": 404)", -4, false,
       ""},
      {"archive unauthorised", 0, kAsset, R"("mode": "status", "status": 401)", -210, false,
       "G:-7"},
      {"archive 500", 2, kAsset, R"("from": 3, "mode": "status", "status": 500)", -210, false,
       "G:-40"},
      {"manifest Retry-After 120", 0, "/pkg/manifest.xml",
       R"("mode": "status", "status": 503, "retryAfter": 120)", -210, false, "G:-40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
    ReplaceRules(AssetRule(c.rule, c.path));
    const CliOutcome run = PdmGet(c.kind);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_EQ(run.retryable, c.retryable);
    EXPECT_NE(run.message.find(c.engineCode), std::string::npos) << run.message;
    EXPECT_FALSE(Exists(target_folder_ + "/readme.txt"));
    EXPECT_FALSE(Exists(target_folder_ + "/pkg.zip"));
  }
}

// A byte damaged in every answer fails the segment for good, but the user may try again: the
// next run keeps what arrived only while the server's tag proves it the same file.
TEST_F(ServerFaultsTest, PdmGetRetryableFailureThenTheNextRunResumesOrStartsAfresh) {
  ServeDefaultPackage();
  StartServer();
  const uint64_t size = PackageSize();
  const struct Case {
    const char* name;
    std::string secondRules;
    bool fresh;
  } cases[] = {
      {"same tag", "[]", false},
      {"tag changed", AssetRule(R"("mode": "etag", "etag": "another")"), true},
      {"no tag", AssetRule(R"("mode": "etag", "etag": "none")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
    ReplaceRules(AssetRule(R"("mode": "flip", "offset": 300000)"));
    CutRecord();
    const CliOutcome first = PdmGet(2);
    EXPECT_EQ(first.exit, 1) << first.output;
    EXPECT_EQ(first.code, -60) << first.output;
    EXPECT_TRUE(first.retryable);
    ExpectPartialKept();
    // The engine asked for the damaged segment again, up to its limit.
    EXPECT_EQ(AnswersCarrying(Gets(kAsset), kFlipOffset, size), 11u);

    ReplaceRules(c.secondRules);
    CutRecord();
    const CliOutcome second = PdmGet(2);
    EXPECT_EQ(second.exit, 0) << second.output;
    ExpectExactTree(kLeftBeside);
    if (c.fresh) {
      EXPECT_GE(BytesSent(kAsset), size);
    } else {
      EXPECT_LT(BytesSent(kAsset), size);
    }
  }
}

// ---- the manager's API ----

class ServerFaultsApiTest : public ServerFaultsTest {
 protected:
  struct OneFault {
    const char* name;
    int32_t kind;
    bool singleStream;
    std::string path;
    std::string rule;
    int metStatus;  // the server's record holds an answer of this status for the path...
    long metBytes;  // ... with this many body bytes (-1: any)
  };

  // Each fault alone: the workflow ends with the exact tree and the fault was met.
  void ExpectOvercome(const std::vector<OneFault>& cases) {
    ServeDefaultPackage();
    StartServer();
    for (const OneFault& c : cases) {
      SCOPED_TRACE(c.name);
      velmora_test::RemoveTree(target_folder_);
      velmora_test::MakeFolders(target_folder_);
      ReplaceRules(AssetRule(c.rule, c.path));
      CutRecord();
      pdm::PdmInitData data = c.kind == pdm::kPdmPackageByUrl ? KindZero() : ByText(c.kind);
      data.preference.isSingleStreamFileDownload = c.singleStream;
      const Outcome outcome = Run(data);
      ASSERT_TRUE(outcome.finished);
      EXPECT_EQ(outcome.status.code, 0) << outcome.status.message;
      // Unpacking while downloading ends in its own state.
      EXPECT_EQ(outcome.progress.state, c.kind == pdm::kPdmPackageOverlapped ? pdm::kPdmExtracted
                                                                            : pdm::kPdmCompleted);
      ExpectExactTree(c.kind == pdm::kPdmPackageByUrl ? std::vector<std::string>{}
                                                      : kLeftBeside);
      size_t met = 0;
      for (const Json::Value& get : Gets(c.path)) {
        if (get["status"].asInt() == c.metStatus &&
            (c.metBytes < 0 || get["bytes"].asInt64() == c.metBytes)) {
          ++met;
        }
      }
      EXPECT_GE(met, 1u);
    }
  }

  void SetUp() override {
    ServerFaultsTest::SetUp();
    dle::EngineTimings timings;
    timings.watchdogSilenceMs = 1500;
    timings.backoffMsPerSecond = 100;
    dle::SetEngineTimingsForTests(timings);
  }
};

// A connection that goes silent is asked again: a segment's once the watchdog cancels it, a
// single stream's (no watchdog there) once it has been silent as long.
TEST_F(ServerFaultsApiTest, StalledAnswersAreAskedAgain) {
  ExpectOvercome({
      {"stall in a segment", pdm::kPdmPackageByUrl, false, kAsset,
       R"("from": 3, "to": 3, "mode": "stall", "after": 1000)", 206, 1000},
      {"stall in a single stream", pdm::kPdmPackageByText, true, kAsset,
       R"("from": 1, "to": 1, "mode": "stall", "after": 70000)", 200, 70000},
      {"manifest stalled", pdm::kPdmPackageByUrl, false, "/pkg/manifest.xml",
       R"("from": 1, "to": 1, "mode": "stall", "after": 100)", 200, 100},
  });
}

TEST_F(ServerFaultsApiTest, BusyServersAreWaitedForOrAskedAgain) {
  ExpectOvercome({
      {"503 Retry-After 2 in a single stream", pdm::kPdmPackageByText, true, kAsset,
       R"("from": 1, "to": 1, "mode": "status", "status": 503, "retryAfter": 2)", 503, -1},
      {"503 Retry-After 2 in a segment", pdm::kPdmPackageOverlapped, false, kAsset,
       R"("from": 3, "to": 3, "mode": "status", "status": 503, "retryAfter": 2)", 503, -1},
      {"429 Retry-After 2 in a segment", pdm::kPdmPackageByUrl, false, kAsset,
       R"("from": 3, "to": 3, "mode": "status", "status": 429, "retryAfter": 2)", 429, -1},
      {"502 in a segment", pdm::kPdmPackageByText, false, kAsset,
       R"("from": 3, "to": 3, "mode": "status", "status": 502)", 502, -1},
      {"manifest 503 Retry-After 2", pdm::kPdmPackageByUrl, false, "/pkg/manifest.xml",
       R"("from": 1, "to": 1, "mode": "status", "status": 503, "retryAfter": 2)", 503, -1},
      {"validation data 503 Retry-After 2", pdm::kPdmPackageByUrl, false, "/pkg/validation.xml",
       R"("from": 1, "to": 1, "mode": "status", "status": 503, "retryAfter": 2)", 503, -1},
  });
}

// Slow but steady connections are never taken for dead ones.
TEST_F(ServerFaultsApiTest, SlowConnectionsAreNotCancelled) {
  // Answers last several watchdog periods, with the silence allowed well above the pauses a
  // loaded machine puts between two reads.
  dle::EngineTimings timings;
  timings.watchdogSilenceMs = 4000;
  dle::SetEngineTimingsForTests(timings);
  velmora_test::CapturingTarget engineLog("Varro");
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &engineLog));
  ServeDefaultPackage(1200000);
  StartServer("[]", 40000);
  const Outcome outcome = Run(KindZero());
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &engineLog);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, 0) << outcome.status.message;
  ExpectExactTree();
  EXPECT_FALSE(Gets(kAsset).empty());
  // The watchdog ended no connection. (An answer may still be cut when the adaptive count takes
  // a connection back: that pauses its job by design.)
  for (const std::string& message : engineLog.Messages())
    EXPECT_EQ(message.find("seems to be hanged"), std::string::npos) << message;
}

TEST_F(ServerFaultsApiTest, RetryAfterBeyondTheLimitIsFatal) {
  ServeDefaultPackage();
  StartServer(AssetRule(R"("mode": "status", "status": 503, "retryAfter": 120)"));
  pdm::PdmInitData data = ByText(pdm::kPdmPackageByText);
  data.preference.isSingleStreamFileDownload = true;
  const Outcome outcome = Run(data);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -210) << outcome.status.message;
  EXPECT_FALSE(outcome.status.retryable);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
  EXPECT_EQ(Gets(kAsset).size(), 1u);
  EXPECT_FALSE(Exists(target_folder_ + "/readme.txt"));
}

}  // namespace
}  // namespace fault_test
