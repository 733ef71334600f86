/*
 * Runs pdm-get as a child process against a local package server, kills it at a chosen point of
 * its output and checks what it leaves on disk. Serve prepares it all: it writes the archive,
 * validation data and manifest, starts the server, notes its pid and idle thread count, and plants
 * the canary last. The run helpers and the Expect checks rely on those members, so Serve comes
 * before them. The free functions turn raw output, resume files and server records into numbers a
 * test can compare.
 */
#include "ProcessFaultSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/Process.h"
#include "platform/Settings.h"

namespace fault_process {

namespace {

// Layout of the resume file as read here: 18 bytes, then one slot of 21 bytes per segment with no
// gaps.
constexpr uint64_t kTagLength = 18;
constexpr uint64_t kCounterLength = 21;

// "bytes=a-b" or "bytes=a-": a.
bool RangeStart(const std::string& range, uint64_t* first) {
  const std::string prefix = "bytes=";
  // A digit must follow the prefix, so a suffix range such as "bytes=-500", which has no first
  // byte, is refused.
  if (range.compare(0, prefix.size(), prefix) != 0 || range.size() == prefix.size() ||
      range[prefix.size()] < '0' || range[prefix.size()] > '9')
    return false;
  *first = std::strtoull(range.c_str() + prefix.size(), nullptr, 10);
  return true;
}

std::string ProgramName(pid_t pid) {
  char link[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
  if (n <= 0) return "";
  const std::string target(link, static_cast<size_t>(n));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole target is returned.
  return target.substr(target.rfind('/') + 1);
}

}  // namespace

int ProgressPercent(const std::string& line) {
  int percent = -1, state = -1;
  // Both numbers must be there: "progress 42 3" gives 42, while "progress 42" gives -1.
  if (std::sscanf(line.c_str(), "progress %d %d", &percent, &state) != 2) return -1;
  return percent;
}

std::string LastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// One loop polls the child's output, cuts it into lines and asks the watcher after each. It ends
// on a kill, on end of output or at the deadline, and the code after it tells these apart by
// `killed` and `open`.
WatchedRun RunWatched(const std::string& program, const std::vector<std::string>& arguments,
                      const std::function<bool(const std::string& line)>& watch, int boundMs) {
  WatchedRun run;
  platform::SpawnRequest request;
  request.path = program;
  request.arguments = arguments;
  platform::PipedChild child;
  int error = 0;
  if (!platform::SpawnPiped(request, &child, &error)) {
    run.output = "cannot start " + program + ": " + std::to_string(error);
    return run;
  }
  // The child gets no input: with this end closed, a read of its standard input meets end of file.
  close(child.input);
  std::string pending;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (open && !run.killed && std::chrono::steady_clock::now() < deadline) {
    pollfd entry = {child.output, POLLIN, 0};
    // Five milliseconds without output give the watcher a turn with "", so it can ask for the kill
    // on something other than a line, such as a file's state.
    if (poll(&entry, 1, 5) != 1) {
      if (watch("")) run.killed = true;
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(child.output, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    // A read may end in the middle of a line: "ab\ncd" hands over "ab" and keeps "cd" for the next
    // read. After a kill, the lines not yet handed over stay in `pending`.
    for (size_t end; !run.killed && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      run.output += line + "\n";
      if (watch(line)) run.killed = true;
    }
  }
  // `open` still true here means that the deadline passed with the child's output not yet at its
  // end.
  if (run.killed || open) kill(child.pid, SIGKILL);
  platform::SpawnResult ended;
  // The wait uses what is left of the bound, but at least 10 s: a child with a 60 s bound whose
  // output ends after 5 s gets about 55 s more, and one killed at the deadline gets 10.
  const int waitMs = static_cast<int>(std::max<int64_t>(
      10000, std::chrono::duration_cast<std::chrono::milliseconds>(
                 deadline - std::chrono::steady_clock::now())
                 .count()));
  // Closing its output does not mean that the child exits, so one that lingers is killed and
  // waited for again.
  if (platform::WaitForChildFor(child.pid, waitMs, &ended) != platform::WaitOutcome::Ended) {
    kill(child.pid, SIGKILL);
    platform::WaitForChildFor(child.pid, 10000, &ended);
  }
  close(child.output);
  // The rest goes into the output without the watcher having seen it, such as a last line with no
  // newline.
  run.output += pending;
  // After a kill from the loop, exited and status keep their defaults, so a test cannot mistake it
  // for an exit of the program's own.
  if (!run.killed && !open) {
    run.exited = ended.exited;
    run.status = ended.exitStatus;
  }
  return run;
}

// Segment 2, for example, has its slot at 18 + 21 * 2 = 60.
uint64_t CounterOffset(uint64_t segment) { return kTagLength + kCounterLength * segment; }

uint64_t CountedBytes(const std::string& resumePath, uint64_t fileSize, uint64_t segmentSize) {
  const std::string bytes = velmora_test::ReadFile(resumePath);
  uint64_t counted = 0;
  for (uint64_t segment = 0; segment * segmentSize < fileSize; ++segment) {
    const uint64_t offset = CounterOffset(segment);
    // A file cut short ends the count at the first slot that is not there in full.
    if (offset + kCounterLength > bytes.size()) break;
    const std::string slot = bytes.substr(offset, kCounterLength);
    const uint64_t value = std::strtoull(slot.c_str(), nullptr, 10);
    // The last segment may be shorter: 150000 bytes in segments of 65536 leave 18928 for segment
    // 2, and a counter of 20000 there adds nothing.
    const uint64_t length = std::min(segmentSize, fileSize - segment * segmentSize);
    if (value <= length) counted += value;
  }
  return counted;
}

int ThreadCount(pid_t pid) {
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count;
}

// Passing the number of records seen before a second run as `from` counts that run's traffic
// alone.
uint64_t BytesSent(const std::vector<Json::Value>& records, const std::string& path,
                   size_t from) {
  uint64_t sent = 0;
  for (size_t i = from; i < records.size(); ++i)
    if (records[i]["method"].asString() == "GET" && records[i]["path"].asString() == path)
      sent += records[i]["bytes"].asUInt64();
  return sent;
}

std::vector<uint64_t> RangeStarts(const std::vector<Json::Value>& records,
                                  const std::string& path, size_t from) {
  std::vector<uint64_t> starts;
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i]["method"].asString() != "GET" || records[i]["path"].asString() != path)
      continue;
    uint64_t first = 0;
    // Each matching GET adds one element, in record order, so a request without a range stays
    // visible as a start at 0.
    starts.push_back(RangeStart(records[i]["range"].asString(), &first) ? first : 0);
  }
  return starts;
}

velmora_test::ZipFixture OneLargeFile(size_t size, uint32_t seed) {
  velmora_test::ZipFixture archive;
  archive.entries.push_back(velmora_test::StoredEntry("readme.txt", "read me\n"));
  archive.entries.push_back(
      velmora_test::StoredEntry("payload/data.bin", pdm_test::RandomBytes(size, seed)));
  return archive;
}

void ProcessFaultTest::SetUp() {
  // The base class goes first, since the paths below are built from dir_.
  PdmTest::SetUp();
  target_ = dir_ + "/target";
  velmora_test::MakeFolders(target_);
  settingsFile_ = dir_ + "/platform.json";
  // The child cannot see settings held in this process's memory, so they go to a file that
  // Arguments passes on with --settings.
  velmora_test::WriteFile(settingsFile_, platform::SerializeSettings(platform::GetSettings()));
  server_.reset(new pdm_test::PackageServer(dir_));
}

void ProcessFaultTest::TearDown() {
  // The server was built on dir_, so it goes before the base class is torn down.
  server_.reset();
  PdmTest::TearDown();
}

void ProcessFaultTest::Serve(const velmora_test::ZipFixture& archive, uint64_t rate) {
  const std::string folder = server_->served() + "/pkg";
  velmora_test::MakeFolders(folder);
  // Kept for ExpectUnpacked, which compares the unpacked files with these payloads.
  entries_ = archive.entries;
  archiveBytes_ = archive.build();
  ASSERT_TRUE(velmora_test::WriteFile(folder + "/pkg.zip", archiveBytes_));
  ASSERT_TRUE(pdm_test::WriteValidation(folder + "/pkg.zip", folder + "/validation.xml",
                                        static_cast<uint32_t>(kSegment)));
  std::string error;
  // The server must be running before the manifest is written, because the URLs in it need the
  // port.
  ASSERT_TRUE(server_->Start(&error, "", rate)) << error;
  pdm_test::ManifestAsset asset;
  asset.assetPath = server_->Url("pkg/pkg.zip");
  asset.validationUrl = server_->Url("pkg/validation.xml");
  asset.size = archiveBytes_.size();
  manifest_ = dir_ + "/manifest.xml";
  ASSERT_TRUE(velmora_test::WriteFile(manifest_, pdm_test::ManifestXml(asset)));
  for (pid_t child : fault_test::LiveChildren())
    if (ProgramName(child) == "velmora-fileserver") serverPid_ = child;
  ASSERT_GT(serverPid_, 0);
  // The server starts its own threads after it names its port: its idle count is the one that
  // holds for a while.
  idleServerThreads_ = ThreadCount(serverPid_);
  // Ten equal counts in a row, 20 ms apart, make the number steady; a change starts the row again.
  // 250 rounds bound the wait to about 5 s.
  for (int steady = 0, round = 0; steady < 10 && round < 250; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = ThreadCount(serverPid_);
    steady = now == idleServerThreads_ ? steady + 1 : 0;
    idleServerThreads_ = now;
  }
  // The target's parent is dir_, so the canary comes after the manifest and the settings file: a
  // file written there later would count as new.
  canary_.reset(new fault_test::Canary(target_));
}

std::vector<std::string> ProcessFaultTest::Arguments(const std::string& kind) const {
  return {"--settings", settingsFile_, "--kind", kind, manifest_, target_};
}

velmora_test::BoundedRun ProcessFaultTest::RunPdmGet(const std::string& kind) const {
  return velmora_test::RunProgramWithin(PDM_GET_PATH, Arguments(kind), 120000);
}

WatchedRun ProcessFaultTest::KillPastHalf() {
  // Past 50 % and short of 100: the asset is arriving, and it is not all there.
  return RunWatched(
      PDM_GET_PATH, Arguments(),
      [](const std::string& line) {
        const int percent = ProgressPercent(line);
        // The idle calls with "" give -1 and so never kill. If no line falls between 51 and 99,
        // the run ends unkilled and `killed` stays false.
        return percent > 50 && percent < 100;
      },
      60000);
}

void ProcessFaultTest::WaitServerIdle() {
  // One thread per connection: when they are gone, every request is in the record.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCount(serverPid_) > idleServerThreads_ &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_LE(ThreadCount(serverPid_), idleServerThreads_) << "the server's connections stay open";
}

void ProcessFaultTest::ExpectUnpacked(const std::string& context,
                                      const std::string& folder) const {
  const std::string where = folder.empty() ? target_ : folder;
  // The list has to name every file expected, because it is compared as a whole: a missing file
  // and an extra one both fail.
  std::vector<std::string> expected = ownFiles_;
  expected.insert(expected.end(), {"pkg.zip", "validation.xml"});
  for (const auto& entry : entries_) {
    // Folder entries end in '/' and are passed over, as TreeDigest lists no folders.
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    expected.push_back(entry.name);
    // Compared inside EXPECT_TRUE, so a mismatch prints the entry's name and not two binary
    // payloads.
    EXPECT_TRUE(velmora_test::ReadFile(where + "/" + entry.name) == entry.payload)
        << context << ": " << entry.name << " is not the archive's";
  }
  // TreeDigest returns its paths sorted, and comparing vectors depends on order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> present;
  for (const auto& file : fault_test::TreeDigest(where)) present.push_back(file.first);
  EXPECT_EQ(present, expected) << context;
  EXPECT_EQ(fault_test::Sha256OfFile(where + "/pkg.zip"),
            fault_test::Sha256OfFile(server_->served() + "/pkg/pkg.zip"))
      << context;
}

void ProcessFaultTest::ExpectRules(const std::string& context, const std::string& folder,
                                   pid_t alsoRunning) const {
  std::string why;
  // There is no canary until Serve has run; the other rules are checked even so.
  if (canary_) {
    EXPECT_TRUE(canary_->Intact(&why)) << context << ": " << why;
  }
  EXPECT_TRUE(fault_test::DangerousModes(folder.empty() ? target_ : folder).empty()) << context;
  // LiveChildren returns positive pids only, so the default of -1 for alsoRunning excuses no
  // child.
  for (pid_t child : fault_test::LiveChildren())
    EXPECT_TRUE(child == serverPid_ || child == alsoRunning) << context << ": a child is left";
}

}  // namespace fault_process
