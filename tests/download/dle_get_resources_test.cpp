// What a segmented download costs the machine: the connections it opens.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"

namespace {

constexpr uint64_t kSegment = 1 << 20;
constexpr int kThreads = 8;

TEST(DleGetResourcesTest, EightDownloadersReuseTheirConnections) {
  velmora_test::TempDir folder("dle-get-resources");
  const std::string work = folder.path();
  velmora_test::MakeFolders(work + "/served");
  velmora_test::MakeFolders(work + "/out");
  std::string content;
  for (uint64_t i = 0; i < 64; ++i) content += std::string(kSegment, static_cast<char>('a' + i % 26));
  ASSERT_TRUE(velmora_test::WriteFile(work + "/served/r.bin", content));

  velmora_test::ServiceProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(VELMORA_FILESERVER_PATH,
                           {"--root", work + "/served", "--record", work + "/record.jsonl",
                            "--exit-on-stdin-eof"},
                           &error))
      << error;
  const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
      DLE_GET_PATH,
      {"--threads", std::to_string(kThreads), "--segment", std::to_string(kSegment),
       "--no-adaptive", "--cobalto", "--root", work + "/root",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/r.bin", work + "/out"},
      120000);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_TRUE(velmora_test::ReadFile(work + "/out/r.bin") == content);

  std::set<int> connections;
  for (const Json::Value& record : velmora_test::ReadRecords(work + "/record.jsonl")) {
    connections.insert(record["connection"].asInt());
  }
  // One per downloader, and one for the size and range checks before they start.
  EXPECT_LE(connections.size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
