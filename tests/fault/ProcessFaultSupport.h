#pragma once

// pdm-get as a real process against a package served over TLS: killed at a point of its output,
// run again, its resume file read and damaged, and the server's record of what it sent.

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FaultChecksSupport.h"
#include "PdmTestSupport.h"
#include "ZipFixture.h"

namespace fault_process {

// The percent of a "progress <percent> <state>" line; -1 for any other line.
int ProgressPercent(const std::string& line);
// The output's last line.
std::string LastLine(const std::string& output);

struct WatchedRun {
  bool killed = false;    // `watch` asked for the kill
  bool exited = false;    // the child ended by itself
  int status = -1;        // its exit status then
  std::string output;     // standard output
};
// Runs the program as a child and hands `watch` every output line, and "" every few
// milliseconds in between; when it answers true the child is killed with SIGKILL. A child still
// running at the bound is killed too; it is reaped in every case.
WatchedRun RunWatched(const std::string& program, const std::vector<std::string>& arguments,
                      const std::function<bool(const std::string& line)>& watch, int boundMs);

// The bytes a resume file counts as on disk, segment by segment as a resumed download takes them:
// a counter past its own segment counts for nothing.
uint64_t CountedBytes(const std::string& resumePath, uint64_t fileSize, uint64_t segmentSize);
// The counter slot of a segment (its offset in the resume file).
uint64_t CounterOffset(uint64_t segment);

int ThreadCount(pid_t pid);

// Body bytes sent for GETs of the path, in records[from] onwards.
uint64_t BytesSent(const std::vector<Json::Value>& records, const std::string& path, size_t from);
// The first bytes of the ranges asked for the path in records[from] onwards ("" ranges: 0).
std::vector<uint64_t> RangeStarts(const std::vector<Json::Value>& records, const std::string& path,
                                  size_t from);

// A ZIP package served by the file server over TLS to pdm-get, with its manifest as a local file
// for kind 2, unpacked into a target folder with a canary beside it.
class ProcessFaultTest : public pdm_test::PdmTest {
 protected:
  static constexpr uint64_t kSegment = 65536;
  static constexpr const char* kAssetPath = "/pkg/pkg.zip";

  void SetUp() override;
  void TearDown() override;

  // Serves the archive (rate: bytes per second per connection, 0 for none).
  void Serve(const velmora_test::ZipFixture& archive, uint64_t rate);
  // pdm-get's arguments for the package into the target folder.
  std::vector<std::string> Arguments(const std::string& kind = "2") const;
  velmora_test::BoundedRun RunPdmGet(const std::string& kind = "2") const;
  // Kills pdm-get once its progress passes half way (the asset is arriving then).
  WatchedRun KillPastHalf();
  // Waits until the server has ended every connection, so that all of them are in its record.
  void WaitServerIdle();
  std::vector<Json::Value> Records() const { return server_->Records(); }

  // The folder (the target when "") holds the archive's entries, the asset and its validation
  // data, and the user's own files, nothing else.
  void ExpectUnpacked(const std::string& context, const std::string& folder = "") const;
  // Nothing beside the target, nothing world-writable or set-id in the folder (the target when
  // ""), no child left but the server (and the one named).
  void ExpectRules(const std::string& context, const std::string& folder = "",
                   pid_t alsoRunning = -1) const;

  std::string target_;
  std::string settingsFile_;
  std::string manifest_;
  std::string archiveBytes_;
  std::vector<velmora_test::ZipFixtureEntry> entries_;
  std::vector<std::string> ownFiles_;  // relative paths of files the user had in the target
  std::unique_ptr<pdm_test::PackageServer> server_;
  std::unique_ptr<fault_test::Canary> canary_;
  pid_t serverPid_ = -1;
  int idleServerThreads_ = 0;
};

// An archive of one stored file of the size (random bytes) and a small text file.
velmora_test::ZipFixture OneLargeFile(size_t size, uint32_t seed);

}  // namespace fault_process
