// Whole downloads through the engine's flat interface against the project's file server on
// 127.0.0.1: segmented and single-stream, parts of files, the tail first, gzip bodies, and the
// client's pause, resume and stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DownloadLibrary.h"
#include "DownloadProgress.h"
#include "EngineLogSetup.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "ZAMDFileManager.h"

namespace {

using dle::DownloadRequest;

// Segment size that Request() puts into the preferences. File sizes below are written as multiples
// of it plus some bytes, so the segments can be read off: 5 * kRunSegment + 123 bytes make five
// whole segments and a sixth of 123 bytes.
constexpr uint64_t kRunSegment = 65536;

// Repeatable pseudo-random bytes: the same size and seed give the same string, and another seed
// gives another file of the same size. Segments differ from one another, so one written at the
// wrong offset shows up when the result is compared, which a constant fill would hide.
std::string Pattern(size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of a generator modulo a power of two repeat after
    // short cycles. The lowest byte would come round every 256 steps, a divisor of the segment
    // size, and the segments would look alike.
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

// Everything the engine reports to the client during one download. Final: the interface's
// destructor is protected and not virtual, and the fixture owns and deletes these as Client.
class Client final : public dle::IDleIntercept {
 public:
  // Takes the same lock as the waiting methods, so a report may come from another thread than the
  // test's. The kind decides which type data is cast to; a kind without a branch is accepted and
  // ignored.
  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    // This branch wakes nobody: no wait predicate looks at the segment list, which the tests read
    // after the download has ended.
    if (kind == dle::kInterceptSegmentInMemory && data != nullptr) {
      const auto* notice = static_cast<const dle::SegmentNotice*>(data);
      inMemory.emplace_back(notice->index, notice->size);
    } else if (kind == dle::kInterceptFilePublished) {
      // The path comes as pointer and length, so the copy needs no terminating zero. A non-empty
      // published is itself the flag WaitForEnd() looks for.
      published.assign(static_cast<const char*>(data), size);
      ended_.notify_all();
    } else if (kind == dle::kInterceptStatus) {
      status = *static_cast<const dle::DownloadErrorStatus*>(data);
      // A status report counts as a failure whatever its code, and failed is not reset: another
      // download needs another client.
      failed = true;
      ended_.notify_all();
    } else if (kind == dle::kInterceptProgress) {
      progress = static_cast<const dle::DownloadProgress*>(data)->bytes;
      // Latched: after state 5 has been seen once, a later report with a different state does not
      // take done back.
      done = done || static_cast<const dle::DownloadProgress*>(data)->state == 5;
      ended_.notify_all();
    }
    return 0;
  }

  // Until the file is published or the download reports an error: true when published.
  bool WaitForEnd(int timeoutMs = 60000) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before sleeping too, so an end that came before this call is not
    // missed. After a timeout published is still empty and the result is false, as for a failure;
    // when both a path and an error were reported, the error wins.
    ended_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                    [this] { return !published.empty() || failed; });
    return !published.empty() && !failed;
  }
  // Until the progress reports the done state: the engine's last word on a finished download.
  bool WaitForDone(int timeoutMs = 30000) {
    std::unique_lock<std::mutex> hold(lock_);
    return ended_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done; });
  }
  // Until at least bytes are reported downloaded.
  bool WaitForProgress(uint64_t bytes, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> hold(lock_);
    // An error ends the wait early and also gives true, so true means that enough bytes were
    // counted or that the download failed.
    return ended_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return progress >= bytes || failed; });
  }
  uint64_t Progress() {
    std::lock_guard<std::mutex> hold(lock_);
    return progress;
  }
  std::vector<std::pair<uint64_t, uint64_t>> Segments() {
    std::lock_guard<std::mutex> hold(lock_);
    return inMemory;
  }

  std::string published;
  bool failed = false;
  bool done = false;
  dle::DownloadErrorStatus status;
  uint64_t progress = 0;

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<std::pair<uint64_t, uint64_t>> inMemory;
};

class DownloadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::MakeFolders(work_ + "/served");
    velmora_test::MakeFolders(work_ + "/out");
    ASSERT_EQ(dle::initializeDownloadLibrary(&library_), 0);
  }
  // The handle goes before the library it was created from, and the server last, so that the
  // engine is shut down before its peer disappears. Close() does nothing when the test has already
  // closed its handle.
  void TearDown() override {
    Close();
    dle::closeDownloadLibrary(&library_);
    server_.Stop();
  }

  void Serve(const std::string& name, const std::string& data) {
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/served/" + name, data));
  }

  // Starts the server afresh with a JSON array of fault rules and further arguments, ending one
  // that is still running. It may be called once per case, and requests must be built afterwards,
  // because their address contains the port of the running server.
  void StartServer(const std::string& rules = "[]", const std::vector<std::string>& extra = {}) {
    server_.Stop();
    const std::string script = work_ + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(script, "{\"rules\": " + rules + "}"));
    std::vector<std::string> arguments = {"--root", work_ + "/served", "--record",
                                          work_ + "/record.jsonl", "--script", script,
                                          "--exit-on-stdin-eof"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server_.Start(VELMORA_FILESERVER_PATH, arguments, &error)) << error;
  }

  // Defaults for a segmented download into the out folder. The tests that depend on timing or on
  // the order of segments replace threadCount; the adaptive count is switched off so that the
  // number given is the one in force.
  DownloadRequest Request(const std::string& name) {
    DownloadRequest request;
    request.serverfullpath = "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
    request.targetFolder = work_ + "/out";
    request.preference.segmentSize = kRunSegment;
    request.preference.threadCount = 4;
    request.adaptiveConnectionCount = false;
    return request;
  }

  // A new handle with the client's intercepts, initialised with the request.
  void Open(const DownloadRequest& request, Client* client) {
    // createFileDownloader() writes over handle_, so a handle still open from an earlier download
    // has to be closed first or it would be lost.
    Close();
    ASSERT_EQ(dle::createFileDownloader(&library_, &handle_), 0);
    for (int32_t kind : {dle::kInterceptSegmentInMemory, dle::kInterceptFilePublished,
                         dle::kInterceptStatus, dle::kInterceptProgress}) {
      // The client is registered before init() and run(), so no report of the download can come
      // before somebody listens.
      dle::addIntercept(handle_, kind, client);
    }
    ASSERT_EQ(dle::init(handle_, &request), 0);
  }
  void Close() {
    if (handle_ != nullptr) dle::closeFileDownloader(&handle_);
  }
  // The engine may call a client until its handle is closed: clients live as long as the test,
  // and a new one closes the handle of the one before.
  Client& NewClient() {
    Close();
    clients_.push_back(std::make_unique<Client>());
    // The vector holds pointers, so this reference stays valid when later clients make the vector
    // grow.
    return *clients_.back();
  }

  // A download of 40 segments on two connections, slow enough to be caught running (400 kB/s
  // each), opened and not yet run; the file's bytes.
  std::string OpenSlowDownload(unsigned seed, Client* client) {
    // 40 * 65536 = 2621440 bytes; two connections at 400000 bytes a second each need a little over
    // three seconds, which leaves time to pause after a few segments.
    const std::string data = Pattern(40 * kRunSegment, seed);
    Serve("f.bin", data);
    StartServer("[]", {"--rate", "400000"});
    DownloadRequest request = Request("f.bin");
    request.preference.threadCount = 2;
    Open(request, client);
    return data;
  }

  // Whether the resume file of f.bin counts some of the first segments as partly on disk.
  bool PartOfASegmentWritten(uint64_t segments, uint64_t segmentSize) {
    std::string meta;
    // A resume file that is not there yet counts as nothing written, so this can be polled from
    // the moment the download starts.
    if (!velmora_test::ReadFile(work_ + "/out/f.bin.zamdownload.zamd", &meta)) return false;
    for (uint64_t index = 0; index < segments; ++index) {
      const uint64_t at = dle::ZAMDFileManager::kTagLength +
                          index * dle::ZAMDFileManager::kCounterLength;
      // The slots lie one behind the other, so when the file ends before this one, the later ones
      // are missing as well.
      if (meta.size() < at + dle::ZAMDFileManager::kCounterLength) break;
      // A slot never written is zero bytes and reads as 0.
      const std::string slot = meta.substr(at, dle::ZAMDFileManager::kCounterLength - 1);
      // strtoull stops at the first character that is no digit, so padding after the number does
      // no harm.
      const uint64_t written = std::strtoull(slot.c_str(), nullptr, 10);
      // Both ends are excluded: 0 is a segment not begun, and the full segment size is a finished
      // one, which a resumed download would not ask for again.
      if (written > 0 && written < segmentSize) return true;
    }
    return false;
  }

  // Ranges the server was asked for with GET, in order.
  std::vector<std::string> Ranges() {
    std::vector<std::string> ranges;
    for (const Json::Value& record : velmora_test::ReadRecords(work_ + "/record.jsonl")) {
      // HEAD requests are left out. A GET without a range still adds an entry, an empty string, so
      // a whole-file request can be told from no request at all.
      if (record["method"].asString() == "GET") ranges.push_back(record["range"].asString());
    }
    return ranges;
  }

  // Declared before work_, which is initialised from it. Members are destroyed in reverse order,
  // so the folder outlives the server and the clients that use it.
  velmora_test::TempDir folder_{"download-run"};
  const std::string work_ = folder_.path();
  velmora_test::ServiceProcess server_;
  dle::DownloadLibraryRef library_ = nullptr;
  dle::DownloaderHandle* handle_ = nullptr;
  std::vector<std::unique_ptr<Client>> clients_;
};

// Runs one download per case on a single server and checks the path reported, the bytes on disk,
// the removal of the resume file and the final progress. The sizes sit around the segment
// boundary: 65535 and 65536 bytes are one segment, 65537 bytes are two, the second with one byte.
TEST_F(DownloadRunTest, SegmentedDownloadsGiveTheFile) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t start;
    uint64_t length;
    bool cobalto;
    bool tailFirst;
    uint64_t threads;
  } const cases[] = {
      {"one byte", 1, 0, 0, false, false, 4},
      {"one segment less a byte", kRunSegment - 1, 0, 0, false, false, 4},
      {"exactly one segment", kRunSegment, 0, 0, false, false, 4},
      {"one segment and a byte", kRunSegment + 1, 0, 0, false, false, 4},
      {"five segments and some", 5 * kRunSegment + 123, 0, 0, false, false, 3},
      {"parts handed over while reading", 10 * kRunSegment, 0, 0, false, false, 2},
      {"cobalto", 7 * kRunSegment + 5, 0, 0, true, false, 8},
      {"a part of the file", 9 * kRunSegment, 1000, 3 * kRunSegment + 7, false, false, 4},
      {"the part up to the end", 9 * kRunSegment, 4 * kRunSegment + 1, 0, true, false, 4},
      {"tail first", 12 * kRunSegment + 9, 0, 0, false, true, 2},
  };
  StartServer();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder and a new file name per case keep a file of the previous case from being
    // taken for a result or an earlier run. The previous handle is closed by then.
    velmora_test::RemoveTree(work_ + "/out");
    velmora_test::MakeFolders(work_ + "/out");
    const std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    const std::string name = "f" + std::to_string(++number) + ".bin";
    Serve(name, data);
    DownloadRequest request = Request(name);
    request.preference.startAddress = c.start;
    request.preference.bytesToDownload = c.length;
    request.preference.CobaltoDownload = c.cobalto;
    request.preference.downloadTailFirst = c.tailFirst;
    request.preference.threadCount = c.threads;
    // Ten small segments are 655360 bytes, less than the 1 MiB set here, so the whole file is a
    // single segment whose bytes can be handed on before it is complete. The name is compared as a
    // string because comparing two char pointers would compare addresses.
    if (c.name == std::string("parts handed over while reading")) {
      request.preference.segmentSize = 1048576;
    }
    Client& client = NewClient();
    Open(request, &client);
    ASSERT_EQ(dle::run(handle_), 0);
    ASSERT_TRUE(client.WaitForEnd()) << client.status.code << " " << client.status.message;
    // With the tail first the file keeps its temporary name, and the client is told that name.
    const std::string expectedPath = work_ + "/out/" + name + (c.tailFirst ? ".zamdownload" : "");
    EXPECT_EQ(client.published, expectedPath);
    // Length 0 means up to the end of the file. For the case that starts at 4 * 65536 + 1 = 262145
    // in a file of 589824 bytes, that leaves 327679 bytes.
    const uint64_t length = c.length != 0 ? c.length : c.size - c.start;
    EXPECT_EQ(velmora_test::ReadFile(expectedPath), data.substr(c.start, length));
    EXPECT_FALSE(velmora_test::Exists(work_ + "/out/" + name + ".zamdownload.zamd"));
    // The file is published before the last progress report, so the byte count is compared after
    // the done state; read earlier, it could still be short of the total.
    ASSERT_TRUE(client.WaitForDone());
    EXPECT_EQ(client.Progress(), length);
    Close();
  }
}

// The address carries a token in its query. The file on disk is still named f.bin, and the
// engine's log must hold the completion line while the token appears nowhere in it.
TEST_F(DownloadRunTest, EngineLogNamesTheFileWithoutItsToken) {
  const std::string data = Pattern(3 * kRunSegment + 1, 19);
  Serve("f.bin", data);
  StartServer();
  DownloadRequest request = Request("f.bin");
  request.serverfullpath += "?access_token=RUN-TOKEN-5";
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
  // The line is written after the file is published, before the last progress.
  ASSERT_TRUE(client.WaitForDone());
  const std::string path = dle::EngineLogPath();
  ASSERT_FALSE(path.empty());
  const std::string log = velmora_test::ReadFile(path);
  // The search text stops before the port, which differs from run to run.
  EXPECT_NE(log.find("File download complete: http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("RUN-TOKEN-5"), std::string::npos);
}

// One request brings the whole body, and the engine cuts it itself: 5 * 1048576 + 17 = 5242897
// bytes become chunks of 2097152, 2097152 and 1048593 bytes, reported in that order.
TEST_F(DownloadRunTest, SingleStreamIsCutIntoSegmentSizedChunks) {
  const std::string data = Pattern(5 * 1048576 + 17);
  Serve("f.bin", data);
  StartServer();
  DownloadRequest request = Request("f.bin");
  request.preference.isSingleStreamFileDownload = true;
  request.preference.segmentSize = 2 * 1048576;
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0, 2 * 1048576}, {1, 2 * 1048576}, {2, 1048576 + 17}};
  EXPECT_EQ(client.Segments(), expected);
  // Exactly one GET, without a range: neither a range probe nor a second connection.
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

// The second round differs from the first in the spelling of the coding alone, and must give the
// same decoded file. The 300000 mixed bytes hardly shrink and the run of z shrinks to very little,
// so the decoder meets both input that yields about its own size and input that yields far more.
TEST_F(DownloadRunTest, GzipBodyIsDecodedWhateverTheCaseOfItsCoding) {
  const std::string data = Pattern(300000, 7) + std::string(400000, 'z');
  Serve("f.bin", data);
  for (const char* coding : {"gzip", "GZip"}) {
    SCOPED_TRACE(coding);
    velmora_test::RemoveTree(work_ + "/out");
    velmora_test::MakeFolders(work_ + "/out");
    StartServer(std::string(R"([{"path": "*", "mode": "gzip", "encoding": ")") + coding +
                "\"}]");
    DownloadRequest request = Request("f.bin");
    request.preference.isSingleStreamFileDownload = true;
    Client& client = NewClient();
    Open(request, &client);
    ASSERT_EQ(dle::run(handle_), 0);
    ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
    EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
    EXPECT_FALSE(velmora_test::Exists(work_ + "/out/f.bin.zamdownload"));
    Close();
  }
}

// The decoded file is written under a name of its own. A regular file of ours there is what a
// killed run left and is replaced; a link planted there is not followed, a FIFO does not block,
// another user's file stays: the download fails and touches none of them.
TEST_F(DownloadRunTest, OnlyAnEarlierRunsFileAtTheDecodingNameIsReplaced) {
  enum class Planted { OwnLeftover, Link, Fifo, HardLink, OtherUsersFile };
  const struct {
    const char* name;
    Planted planted;
  } cases[] = {{"a killed run's file", Planted::OwnLeftover},
               {"link", Planted::Link},
               {"fifo", Planted::Fifo},
               {"hard link", Planted::HardLink},
               {"another user's file", Planted::OtherUsersFile}};
  const std::string data = Pattern(200000, 9);
  Serve("f.bin", data);
  const std::string victim = work_ + "/victim";
  // Giving a file to another user needs privileges and an existing account; without a test user
  // that case is skipped and the others still run.
  const auto intruder = velmora_test::TestUser("velmora-intruder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.planted == Planted::OtherUsersFile && !intruder) continue;
    // Written anew for each case, so that damage done in one case cannot pass for damage in the
    // next.
    ASSERT_TRUE(velmora_test::WriteFile(victim, "keep me"));
    velmora_test::RemoveTree(work_ + "/out");
    velmora_test::MakeFolders(work_ + "/out");
    const std::string planted = work_ + "/out/f.bin.inflating";
    switch (c.planted) {
      case Planted::OwnLeftover:
        ASSERT_TRUE(velmora_test::WriteFile(planted, "half decoded"));
        break;
      case Planted::Link:
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        break;
      case Planted::Fifo:
        // Opening a FIFO for writing blocks until a reader comes, and none does here. An engine
        // that opened the name plainly would hang, and WaitForEnd() would run into its limit.
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
        break;
      case Planted::HardLink:
        // A hard link is a regular file with the right owner, so only its link count tells it from
        // a leftover; writing through it would change the victim.
        ASSERT_EQ(link(victim.c_str(), planted.c_str()), 0);
        break;
      case Planted::OtherUsersFile:
        ASSERT_TRUE(velmora_test::WriteFile(planted, "keep me"));
        ASSERT_EQ(chown(planted.c_str(), intruder->uid, intruder->gid), 0);
        break;
    }
    // Removes the requests recorded for earlier cases, so that Ranges() below counts those of this
    // case.
    unlink((work_ + "/record.jsonl").c_str());
    StartServer(R"([{"path": "*", "mode": "gzip", "encoding": "gzip"}])");
    DownloadRequest request = Request("f.bin");
    request.preference.isSingleStreamFileDownload = true;
    Client& client = NewClient();
    Open(request, &client);
    ASSERT_EQ(dle::run(handle_), 0);
    EXPECT_EQ(velmora_test::ReadFile(victim), "keep me");
    if (c.planted == Planted::OwnLeftover) {
      ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
      EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
      EXPECT_FALSE(velmora_test::Exists(planted));
      // The leftover is replaced and not continued: the body is fetched once, from its beginning.
      EXPECT_EQ(Ranges(), std::vector<std::string>{""});
      Close();
      continue;
    }
    EXPECT_FALSE(client.WaitForEnd());
    EXPECT_FALSE(velmora_test::Exists(work_ + "/out/f.bin"));
    struct stat info;
    // lstat looks at the planted name itself; stat would follow the link and describe the victim
    // instead.
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    switch (c.planted) {
      case Planted::Link:
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        break;
      case Planted::Fifo:
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        break;
      case Planted::HardLink:
        // Two names for one file: the victim and the planted link both still exist. A replacement
        // under the planted name would have a count of 1.
        EXPECT_EQ(info.st_nlink, 2u);
        break;
      // Reached by the other user's file alone, since the leftover case has gone on to the next
      // round above.
      default:
        EXPECT_EQ(info.st_uid, intruder->uid);
        EXPECT_EQ(velmora_test::ReadFile(planted), "keep me");
        break;
    }
    Close();
  }
}

TEST_F(DownloadRunTest, BodyThatDoesNotDecodeFailsAsAnInvalidFile) {
  // A body that says it is gzip and is not: nothing is published, the status says why.
  ASSERT_TRUE(velmora_test::WriteFile(
      work_ + "/routes.json",
      R"({"routes": [{"path": "/f.bin", "headers": {"Content-Encoding": "gzip"},)"
      R"( "body": "these bytes are no gzip stream at all"}]})"));
  // This test talks to the scripted web service and not to the file server, so the request is put
  // together by hand with that service's port.
  velmora_test::ServiceProcess services;
  std::string error;
  ASSERT_TRUE(services.Start(VELMORA_SERVICES_PATH, {"--script", work_ + "/routes.json"}, &error))
      << error;
  DownloadRequest request;
  request.serverfullpath = "http://127.0.0.1:" + std::to_string(services.port()) + "/f.bin";
  request.targetFolder = work_ + "/out";
  request.preference.isSingleStreamFileDownload = true;
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  EXPECT_FALSE(client.WaitForEnd());
  EXPECT_EQ(client.status.code, -60);
  // Neither the temporary file nor a partly decoded one may stay behind after the failure.
  EXPECT_TRUE(velmora_test::FolderEntries(work_ + "/out").empty());
}

TEST_F(DownloadRunTest, PauseResumeAndStop) {
  Client& client = NewClient();
  const std::string data = OpenSlowDownload(3, &client);
  // Result 10 means there is nothing to pause; the second pause in a row below gives the same.
  EXPECT_EQ(dle::pause(handle_), 10);  // not running yet
  ASSERT_EQ(dle::run(handle_), 0);
  EXPECT_EQ(dle::resume(handle_), 0);  // running: nothing happens
  // Four segments are 262144 of 2621440 bytes, so most of the file is still to come when the pause
  // is asked for.
  ASSERT_TRUE(client.WaitForProgress(4 * kRunSegment));
  ASSERT_EQ(dle::pause(handle_), 0);
  EXPECT_EQ(dle::pause(handle_), 10);
  dle::DownloadPreference preference = Request("f.bin").preference;
  EXPECT_EQ(dle::setPreference(handle_, &preference), 0);  // allowed while paused
  ASSERT_EQ(dle::resume(handle_), 0);
  // Publication under the final name shows that the segments from before and after the pause were
  // joined, and the comparison below that none was lost or misplaced.
  ASSERT_TRUE(client.WaitForEnd(120000)) << client.status.message;
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
  // A finished download runs again only after stop and init.
  EXPECT_EQ(dle::run(handle_), -1);
  EXPECT_EQ(dle::stop(handle_), 0);
  // After stop() the answer changes from -1 to -4: the handle is no longer finished but has to be
  // initialised again before it can run.
  EXPECT_EQ(dle::run(handle_), -4);
}

TEST_F(DownloadRunTest, PausedJobAsksForItsFirstMissingByte) {
  // 6 MiB in segments of 2 MiB are three segments, one for each of the three threads, so each of
  // them is in flight when the pause comes.
  const std::string data = Pattern(6 * 1048576, 5);
  Serve("f.bin", data);
  StartServer("[]", {"--rate", "1000000"});
  DownloadRequest request = Request("f.bin");
  request.preference.segmentSize = 2 * 1048576;
  request.preference.threadCount = 3;
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  // Parts are handed over every 256 KiB: progress is not counted before a segment completes, so
  // wait until the resume file counts part of a segment as written. The segments take two
  // seconds each at this rate: the pause comes while that one is still in flight.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return PartOfASegmentWritten(3, 2 * 1048576); },
                                      30000));
  ASSERT_EQ(dle::pause(handle_), 0);
  ASSERT_EQ(dle::resume(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd(120000)) << client.status.message;
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
  int insideSegments = 0;
  for (const std::string& range : Ranges()) {
    uint64_t start = 0;
    // A start that is no multiple of the segment size belongs to a segment continued in the
    // middle: with 256 KiB of segment 1 on disk it would be 2097152 + 262144 = 2359296. The range
    // probe starts at size - 2 = 6291454, no multiple either, and the last condition leaves it
    // out.
    if (std::sscanf(range.c_str(), "bytes=%lu-", &start) == 1 && start % (2 * 1048576) != 0 &&
        start < data.size() - 2) {
      ++insideSegments;
    }
  }
  EXPECT_GT(insideSegments, 0);
}

TEST_F(DownloadRunTest, FileChangedWhilePausedIsNotResumed) {
  Client& client = NewClient();
  OpenSlowDownload(9, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForProgress(2 * kRunSegment));
  ASSERT_EQ(dle::pause(handle_), 0);
  // The new content has the same size, so a comparison of sizes cannot reveal the change.
  Serve("f.bin", Pattern(40 * kRunSegment, 10));
  // The modification time is moved 100 seconds ahead, so it differs even if both versions were
  // written within the same clock tick; the access time is left alone.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (work_ + "/served/f.bin").c_str(), later, 0), 0);
  // resume() gives a general failure, and the reason is in the status: -55. The handle stays
  // paused, so it can still be stopped.
  EXPECT_EQ(dle::resume(handle_), -999);
  dle::DownloadErrorStatus status;
  dle::getStatus(handle_, &status);
  EXPECT_EQ(status.code, -55);
  EXPECT_EQ(dle::pause(handle_), 10);  // still paused
  EXPECT_EQ(dle::stop(handle_), 0);
}

TEST_F(DownloadRunTest, ResumePlanKeepsWhatIsOnDisk) {
  const std::string data = Pattern(3 * kRunSegment + 500, 11);
  Serve("f.bin", data);
  StartServer();
  // The address is stored in the resume file and compared with the request, so the same server,
  // and with it the same port, has to run until the download ends.
  const std::string url = Request("f.bin").serverfullpath;
  // The server's tag for the file, as an earlier run stored it.
  const velmora_test::BoundedRun probe =
      velmora_test::RunProgramWithin(DLE_PROBE_PATH, {"--root", work_ + "/probe-root", url}, 30000);
  const size_t at = probe.output.find("etag ");
  ASSERT_NE(at, std::string::npos) << probe.output;
  // The tag is the text between the five characters of "etag " and the end of that line.
  const std::string etag = probe.output.substr(at + 5, probe.output.find('\n', at) - at - 5);

  // An earlier run left segment 0 complete, segment 1 with nothing, segment 2 with 1000 bytes and
  // the last, short segment complete; the bytes it never wrote are wrong on disk.
  const std::string temporary = work_ + "/out/f.bin.zamdownload";
  std::string onDisk = data;
  // The filler makes a wrong plan visible: a range that is skipped although it was never written
  // leaves A or B in the result.
  for (size_t i = kRunSegment; i < 2 * kRunSegment; ++i) onDisk[i] = 'A';
  for (size_t i = 2 * kRunSegment + 1000; i < 3 * kRunSegment; ++i) onDisk[i] = 'B';
  ASSERT_TRUE(velmora_test::WriteFile(temporary, onDisk, 0644));
  dle::ZAMDFileManager resume;
  ASSERT_TRUE(resume.create(temporary + ".zamd"));
  ASSERT_TRUE(resume.writeZAMDMetaInfoString());
  ASSERT_TRUE(resume.writeHeaders({{"FILE_SIZE", std::to_string(data.size())},
                                   {"SEGMENT_SIZE", std::to_string(kRunSegment)},
                                   {"ETAG", etag},
                                   {"SERVER_PATH", url},
                                   {"DOWNLOAD_START_ADDRESS", "0"},
                                   {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(data.size())}},
                                  3));
  ASSERT_TRUE(resume.writeSegmentCounter(0, kRunSegment));
  ASSERT_TRUE(resume.writeSegmentCounter(2, 1000));
  ASSERT_TRUE(resume.writeSegmentCounter(3, 500));
  // Closed before the engine opens the same file, so that the two do not work on it at once.
  resume.close();

  Client& client = NewClient();
  Open(Request("f.bin"), &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
  // The size query asks for the last two bytes, here 197106-197107, to learn whether ranges are
  // served. That request is no part of the plan and is filtered out.
  const std::string probeRange = "bytes=" + std::to_string(data.size() - 2) + "-" +
                                 std::to_string(data.size() - 1);
  std::vector<std::string> ranges;
  for (const std::string& range : Ranges()) {
    if (range != probeRange) ranges.push_back(range);
  }
  // Segment 1 is fetched whole, 65536-131071, and segment 2 from its first missing byte,
  // 132072-196607. Segments 0 and 3 are complete and must not be asked for.
  std::vector<std::string> expected = {
      "bytes=" + std::to_string(kRunSegment) + "-" + std::to_string(2 * kRunSegment - 1),
      "bytes=" + std::to_string(2 * kRunSegment + 1000) + "-" +
          std::to_string(3 * kRunSegment - 1)};
  // Several threads send these requests, so their order is not fixed.
  std::sort(ranges.begin(), ranges.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
}

TEST_F(DownloadRunTest, TailFirstFetchesTheLastSegmentsFirst) {
  const std::string data = Pattern(10 * kRunSegment + 100, 17);
  Serve("f.bin", data);
  StartServer();
  DownloadRequest request = Request("f.bin");
  request.preference.downloadTailFirst = true;
  // With one thread the segments arrive one after the other, and the order of the reports is the
  // order in which they were fetched.
  request.preference.threadCount = 1;
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd()) << client.status.message;
  std::vector<uint64_t> order;
  for (const auto& segment : client.Segments()) order.push_back(segment.first);
  // Eleven segments, 0 to 10. The last six come first, from the end backwards, then the rest from
  // the beginning forwards.
  EXPECT_EQ(order, (std::vector<uint64_t>{10, 9, 8, 7, 6, 5, 0, 1, 2, 3, 4}));
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin.zamdownload"), data);
}

TEST_F(DownloadRunTest, ThreadsAreNeverMoreThanJobs) {
  const std::string data = Pattern(3 * kRunSegment, 13);
  Serve("f.bin", data);
  StartServer();
  DownloadRequest request = Request("f.bin");
  // Forty threads are asked for and three segments are there to fetch; the surplus must neither
  // fail the download nor spoil the file.
  request.preference.threadCount = 40;
  Client& client = NewClient();
  Open(request, &client);
  ASSERT_EQ(dle::run(handle_), 0);
  ASSERT_TRUE(client.WaitForEnd());
  EXPECT_EQ(velmora_test::ReadFile(work_ + "/out/f.bin"), data);
}

}  // namespace
