// pdm-get killed past half of the asset, its resume file or temporary file damaged, then run
// again: nothing damaged is trusted, and the result is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "ProcessFaultSupport.h"

namespace {

using fault_process::BytesSent;
using fault_process::CounterOffset;
using fault_process::LastLine;
using fault_process::RangeStarts;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

class DamagedResumeTest : public fault_process::ProcessFaultTest {};

// A single killed download supplies the files for every case: both are read into memory once, then
// copies are damaged, written into an emptied target and given to a new run. What the server sends
// in that run shows whether the old data was used.
TEST_F(DamagedResumeTest, NothingDamagedIsTrusted) {
  ASSERT_NO_FATAL_FAILURE(Serve(fault_process::OneLargeFile(1500000, 43), 300000));
  const fault_process::WatchedRun first = KillPastHalf();
  ASSERT_TRUE(first.killed) << first.output;
  ASSERT_NO_FATAL_FAILURE(WaitServerIdle());
  const std::string resumePath = target_ + "/pkg.zip.zamdownload.zamd";
  const std::string temporaryPath = target_ + "/pkg.zip.zamdownload";
  const std::string resume = ReadFile(resumePath);
  const std::string temporary = ReadFile(temporaryPath);
  const uint64_t size = archiveBytes_.size();
  // The temporary file has its full length even though the download was cut short, so its size
  // tells nothing of how much arrived.
  ASSERT_EQ(temporary.size(), size);
  // A segment the killed run finished: a resume never asks for it again.
  uint64_t whole = size;
  // The bound leaves out a shorter last segment. A slot is 21 characters, a number padded with
  // spaces and a line feed; strtoull skips the padding and stops at the line feed.
  for (uint64_t segment = 0; (segment + 1) * kSegment <= size; ++segment) {
    const std::string slot = resume.substr(CounterOffset(segment), 21);
    if (std::strtoull(slot.c_str(), nullptr, 10) == kSegment) {
      whole = segment;
      break;
    }
  }
  ASSERT_LT(whole, size) << "no segment was finished";
  const size_t sizeAt = resume.find("FILE_SIZE{|}");
  ASSERT_NE(sizeAt, std::string::npos);

  struct Case {
    const char* name;
    std::function<void(std::string& resume, std::string& temporary)> damage;
    bool freshStart;
  } const cases[] = {
      {"truncated", [](std::string& r, std::string&) { r.resize(CounterOffset(2) + 7); }, true},
      {"another tag", [](std::string& r, std::string&) { r.replace(0, 18, "Zorvo_Download_002"); },
       true},
      {"a header changed",
       [&](std::string& r, std::string&) {
         // The key text is 12 characters long, so this is the first digit of the size. 1 becomes 2
         // and 9 becomes 1: still a number of the same length, but a different one.
         char& digit = r[sizeAt + 12];
         digit = digit == '9' ? '1' : static_cast<char>(digit + 1);
       },
       true},
      {"a temporary file of another size",
       [](std::string&, std::string& t) { t.append(4096, 'x'); }, true},
      // Only that segment is in doubt: it is fetched again whole.
      {"a counter above its segment",
       [&](std::string& r, std::string&) {
         // The new text fills the slot exactly, 13 + 8 characters, so the other counters keep
         // their places.
         r.replace(CounterOffset(whole), 21, std::string(13, ' ') + "  65537\n");
       },
       false},
  };
  for (const Case& c : cases) {
    velmora_test::RemoveTree(target_);
    velmora_test::MakeFolders(target_);
    std::string damagedResume = resume, damagedTemporary = temporary;
    c.damage(damagedResume, damagedTemporary);
    ASSERT_TRUE(WriteFile(resumePath, damagedResume, 0600));
    ASSERT_TRUE(WriteFile(temporaryPath, damagedTemporary, 0600));

    // Records before this index belong to earlier runs and must not count for this one.
    const size_t before = Records().size();
    const velmora_test::BoundedRun second = RunPdmGet();
    EXPECT_EQ(second.status, 0) << c.name << "\n" << second.output;
    EXPECT_EQ(LastLine(second.output), "status 0 1 ") << c.name;
    ASSERT_NO_FATAL_FAILURE(WaitServerIdle());
    const std::vector<Json::Value> records = Records();
    const uint64_t sent = BytesSent(records, kAssetPath, before);
    if (c.freshStart) {
      EXPECT_GE(sent, size) << c.name << ": resumed from a damaged file";
    } else {
      const std::vector<uint64_t> starts = RangeStarts(records, kAssetPath, before);
      // A run that wrongly skipped this segment would also send less than the whole file, so the
      // request starting at its first byte is checked as well.
      EXPECT_NE(std::find(starts.begin(), starts.end(), whole * kSegment), starts.end())
          << c.name << ": the segment was taken as done";
      EXPECT_LT(sent, size) << c.name << ": the sound segments were fetched again";
    }
    ExpectUnpacked(c.name);
    ExpectRules(c.name);
  }
}

}  // namespace
