// What a segmented download costs the machine: the connections it opens and its memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "Sanitizers.h"

namespace {

constexpr uint64_t kSegment = 1 << 20;
constexpr uint64_t kSegments = 128;
constexpr int kThreads = 8;

char Fill(uint64_t segment) { return static_cast<char>('a' + segment % 26); }

TEST(DleGetResourcesTest, EightDownloadersReuseConnectionsAndHoldFewSegments) {
  velmora_test::TempDir folder("dle-get-resources");
  const std::string work = folder.path();
  velmora_test::MakeFolders(work + "/served");
  velmora_test::MakeFolders(work + "/out");
  // Written a segment at a time: the programs started later count this process's size in
  // their peak until they replace their image.
  {
    std::ofstream file(work + "/served/r.bin", std::ios::binary);
    for (uint64_t i = 0; i < kSegments; ++i) file << std::string(kSegment, Fill(i));
    ASSERT_TRUE(file.good());
  }

  velmora_test::ServiceProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(VELMORA_FILESERVER_PATH,
                           // Idle connections stay open: a busy machine must not make a
                           // downloader wait past the server's patience and reconnect.
                           {"--root", work + "/served", "--record", work + "/record.jsonl",
                            "--keep-alive", "60", "--exit-on-stdin-eof"},
                           &error))
      << error;
  const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
      DLE_GET_PATH,
      {"--threads", std::to_string(kThreads), "--segment", std::to_string(kSegment),
       "--no-adaptive", "--cobalto", "--root", work + "/root",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/r.bin", work + "/out"},
      120000);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;

  // Downloaders wait while two segments a thread wait for the disk: a segment in hand and two
  // queued per thread, and what the program needs besides, never the whole file.
  // (A sanitizer's shadow memory would count too.)
#if !VELMORA_SANITIZED
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(static_cast<uint64_t>(usage.ru_maxrss) * 1024, 3 * kThreads * kSegment + (64 << 20));
#endif

  std::ifstream copy(work + "/out/r.bin", std::ios::binary);
  std::string block(kSegment, '\0');
  uint64_t same = 0;
  while (copy.read(&block[0], kSegment) && block == std::string(kSegment, Fill(same))) ++same;
  EXPECT_EQ(same, kSegments);
  EXPECT_TRUE(copy.read(&block[0], 1).eof());

  std::set<int> connections;
  for (const Json::Value& record : velmora_test::ReadRecords(work + "/record.jsonl")) {
    connections.insert(record["connection"].asInt());
  }
  // One per downloader, and one for the size and range checks before they start.
  EXPECT_LE(connections.size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
