// pdm-get killed with SIGKILL, then run again: past half of the asset the second run fetches
// again no more than one segment per connection; during the unpack the second run ends with
// the whole tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ProcessFaultSupport.h"

namespace {

using fault_process::BytesSent;
using fault_process::CountedBytes;
using fault_process::LastLine;
using fault_process::WatchedRun;
using velmora_test::Exists;

// The engine's connections for a download whose caller names no count.
constexpr uint64_t kConnections = 12;

class KillTest : public fault_process::ProcessFaultTest {};

TEST_F(KillTest, KilledPastHalfRefetchesAtMostOneSegmentPerConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve(fault_process::OneLargeFile(2500000, 41), 200000));
  const WatchedRun first = KillPastHalf();
  ASSERT_TRUE(first.killed) << first.output;
  ASSERT_NO_FATAL_FAILURE(WaitServerIdle());
  const uint64_t size = archiveBytes_.size();
  const uint64_t counted = CountedBytes(target_ + "/pkg.zip.zamdownload.zamd", size, kSegment);
  ASSERT_GT(counted, kConnections * kSegment) << "the resume file counts too little to tell";
  ASSERT_LT(counted, size);
  EXPECT_FALSE(Exists(target_ + "/readme.txt"));

  const size_t before = Records().size();
  const velmora_test::BoundedRun second = RunPdmGet();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(LastLine(second.output), "status 0 1 ");
  ASSERT_NO_FATAL_FAILURE(WaitServerIdle());
  const uint64_t sent = BytesSent(Records(), kAssetPath, before);
  ASSERT_GE(sent + counted, size) << "the second run did not fetch what was missing";
  EXPECT_LE(sent + counted - size, kConnections * kSegment)
      << "sent " << sent << " for " << size - counted << " missing";
  ExpectUnpacked("after the kill");
  ExpectRules("after the kill");
}

TEST_F(KillTest, KilledDuringTheUnpackEndsWithTheWholeTree) {
  // Two large files first, where the unpack is as good as sure to be caught writing, then many
  // small ones in folders.
  velmora_test::ZipFixture archive;
  for (int i = 0; i < 2; ++i)
    archive.entries.push_back(velmora_test::StoredEntry(
        "part" + std::to_string(i) + ".bin", pdm_test::RandomBytes(2000000, 80 + i)));
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "d%02d/f%04d.bin", i % 10, i);
    archive.entries.push_back(velmora_test::StoredEntry(
        name, pdm_test::RandomBytes(static_cast<size_t>(500 + i % 700), static_cast<uint32_t>(i))));
  }
  ASSERT_NO_FATAL_FAILURE(Serve(archive, 0));
  // Files of the user's that look like what a killed unpack leaves: all of them stay.
  velmora_test::MakeFolders(target_ + "/d00");
  ASSERT_TRUE(velmora_test::WriteFile(target_ + "/.part1.bin.backup", "mine\n", 0644));
  ASSERT_TRUE(velmora_test::WriteFile(target_ + "/.notes.txt.a1b2c3", "mine\n", 0600));
  ASSERT_EQ(symlink("elsewhere", (target_ + "/d00/.f0000.bin.Zz9Zz9").c_str()), 0);
  ownFiles_ = {".notes.txt.a1b2c3", ".part1.bin.backup", "d00/.f0000.bin.Zz9Zz9"};
  // The unpack writes each file under a hidden name first: killed as soon as the first appears.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, target_.c_str(), IN_CREATE), 0);
  const WatchedRun first = fault_process::RunWatched(
      PDM_GET_PATH, Arguments(),
      [&](const std::string&) {
        pollfd entry = {watch, POLLIN, 0};
        if (poll(&entry, 1, 5) != 1) return false;
        alignas(inotify_event) char events[4096];
        const ssize_t n = read(watch, events, sizeof(events));
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          if (event->len > 0 && event->name[0] == '.') return true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return false;
      },
      60000);
  close(watch);
  ASSERT_TRUE(first.killed) << first.output;
  EXPECT_FALSE(Exists(target_ + "/" + archive.entries.back().name)) << "the unpack had ended";

  const velmora_test::BoundedRun second = RunPdmGet();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(LastLine(second.output), "status 0 1 ");
  ExpectUnpacked("after a kill during the unpack");
  EXPECT_EQ(velmora_test::ReadFile(target_ + "/.part1.bin.backup"), "mine\n");
  ExpectRules("after a kill during the unpack");
}

}  // namespace
