// dle-get killed with SIGKILL halfway through a segmented download, then run again: the second
// run resumes from the counters the first left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "platform/Process.h"

namespace {

constexpr uint64_t kResumeSegment = 1 << 20;
constexpr uint64_t kConnections = 4;
// Sixteen full segments and a short seventeenth: 16777216 + 4321 = 16781537 bytes.
constexpr uint64_t kFileSize = 16 * kResumeSegment + 4321;
constexpr uint64_t kHalf = 8 * kResumeSegment;

// The fixed seed gives the same content on each run, and since the segments differ, one written at
// the wrong offset fails the final comparison.
std::string RandomBytes(size_t size) {
  std::mt19937_64 generator(19);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// "bytes=a-b" as a and b; false for anything else.
bool ParseRange(const std::string& range, uint64_t* first, uint64_t* last) {
  const std::string prefix = "bytes=";
  const size_t dash = range.find('-');
  // An open range such as "bytes=5-" is refused here, as nothing follows the dash.
  if (range.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos ||
      dash + 1 >= range.size())
    return false;
  *first = std::strtoull(range.c_str() + prefix.size(), nullptr, 10);
  *last = std::strtoull(range.c_str() + dash + 1, nullptr, 10);
  // Both ends are inclusive: "bytes=0-1" gives 0 and 1, which is two bytes.
  return *last >= *first;
}

TEST(DleGetKillTest, KilledHalfwayResumesInsideSegmentsWithoutRefetching) {
  velmora_test::TempDir folder("dle-get-kill");
  const std::string work = folder.path();
  velmora_test::MakeFolders(work + "/served");
  velmora_test::MakeFolders(work + "/out");
  const std::string content = RandomBytes(kFileSize);
  ASSERT_TRUE(velmora_test::WriteFile(work + "/served/k.bin", content));

  velmora_test::ServiceProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(VELMORA_FILESERVER_PATH,
                           {"--root", work + "/served", "--record", work + "/record.jsonl",
                            "--rate", "1000000", "--exit-on-stdin-eof"},
                           &error))
      << error;
  const std::vector<std::string> arguments = {
      "--threads", std::to_string(kConnections), "--segment", std::to_string(kResumeSegment),
      "--no-adaptive", "--root", work + "/root",
      "http://127.0.0.1:" + std::to_string(server.port()) + "/k.bin", work + "/out"};

  // First run: read its progress lines and kill it once half the file is written, and a part of
  // the next segments too (the connections run abreast, so they all start new segments then).
  platform::SpawnRequest request;
  request.path = DLE_GET_PATH;
  request.arguments = arguments;
  request.outputToNull = true;
  platform::PipedChild child;
  int spawnError = 0;
  ASSERT_TRUE(platform::SpawnPiped(request, &child, &spawnError)) << spawnError;
  close(child.input);
  std::string output;
  uint64_t written = 0;
  // Up to a minute to reach half the file; once there, the deadline is moved and becomes the
  // moment of the kill.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool halfway = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!halfway && written >= kHalf) {
      halfway = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    pollfd entry = {child.output, POLLIN, 0};
    // The 200 ms limit brings a silent child back to the deadline check, so the loop can't hang in
    // read.
    if (poll(&entry, 1, 200) != 1) continue;
    char buffer[4096];
    const ssize_t n = read(child.output, buffer, sizeof buffer);
    // End of output means the child stopped by itself; the checks on written below decide whether
    // the test can go on.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    // A read can end in the middle of a line, so text is parsed once its newline has come and the
    // rest stays in output for the next read.
    for (size_t end; (end = output.find('\n')) != std::string::npos; output.erase(0, end + 1)) {
      unsigned long long bytes = 0, total = 0;
      if (std::sscanf(output.c_str(), "progress %llu %llu", &bytes, &total) == 2) written = bytes;
    }
  }
  kill(child.pid, SIGKILL);
  platform::SpawnResult killed;
  // Waiting for the end matters: the second run uses the same folders and must not meet a first
  // one still writing.
  ASSERT_EQ(platform::WaitForChildFor(child.pid, 10000, &killed), platform::WaitOutcome::Ended);
  close(child.output);
  ASSERT_GE(written, kHalf) << "no progress to half the file: " << output;
  // Had the first run finished, the second would have nothing to resume and the test would prove
  // nothing.
  ASSERT_LT(written, kFileSize);

  // The same --root and output folder as before, or the second run couldn't find what the first
  // left.
  const velmora_test::BoundedRun second = velmora_test::RunProgramWithin(DLE_GET_PATH, arguments,
                                                                         60000);
  ASSERT_TRUE(second.exited && second.status == 0) << second.output;
  EXPECT_TRUE(velmora_test::ReadFile(work + "/out/k.bin") == content);

  // The server stayed up throughout, so the record holds the requests of both runs.
  const std::vector<Json::Value> records = velmora_test::ReadRecords(work + "/record.jsonl");
  uint64_t served = 0;
  int resumedInside = 0;
  for (const Json::Value& record : records) {
    uint64_t first = 0, last = 0;
    const bool ranged = ParseRange(record["range"].asString(), &first, &last);
    // Two-byte ranges, such as 0-1 with 1 - 0 + 1 = 2, are far below a segment's size and are left
    // out of both counts.
    if (record["method"].asString() != "GET" || (ranged && last - first + 1 == 2)) continue;
    served += record["bytes"].asUInt64();
    // A fresh start and a retried segment ask from a segment's first byte: only a resumed
    // segment starts inside one.
    if (ranged && first % kResumeSegment != 0) ++resumedInside;
  }
  EXPECT_GT(resumedInside, 0) << "the second run asked for whole segments only";
  EXPECT_GE(served, kFileSize);
  // At most one segment's worth per connection may be sent twice: 16781537 + 4 * 1048576 =
  // 20975841 bytes. Starting over after the kill would add at least the half already written and
  // go past this.
  EXPECT_LE(served, kFileSize + kConnections * kResumeSegment);
}

}  // namespace
