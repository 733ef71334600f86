// Whole downloads against a file server on 127.0.0.1 that misbehaves on purpose: dropped, stalled
// and refused answers, wrong ranges, corrupt bytes, fatal statuses, damaged resume files and a
// full disk. Every download that completes is compared byte for byte with the served file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DownloadErrorCodes.h"
#include "DownloadGlobalData.h"
#include "DownloadLibrary.h"
#include "EngineFileWriter.h"
#include "EngineLogSetup.h"
#include "FileDownloadManager.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "ZAMDFileManager.h"

namespace {

using dle::DownloadErrorStatus;
using dle::DownloadRequest;

constexpr uint64_t kSegment = 65536;
constexpr int kBoundMs = 60000;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& byte : data) byte = static_cast<char>(generator() & 0xff);
  return data;
}

// Rejects (kind 2) every segment that differs from the served file, and counts the rejections.
class SourceValidator : public dle::IDleIntercept {
 public:
  explicit SourceValidator(const std::string& source) : source_(source) {}
  int32_t notify(int32_t kind, void* data, uint64_t) override {
    if (kind != dle::kInterceptSegmentInMemory) return 0;
    const auto* notice = static_cast<const dle::SegmentNotice*>(data);
    const uint64_t offset = notice->index * kSegment;
    if (offset + notice->size <= source_.size() &&
        source_.compare(offset, notice->size, notice->bytes, notice->size) == 0) {
      return 0;
    }
    ++rejections;
    return 1;
  }
  std::atomic<int> rejections{0};

 private:
  const std::string& source_;
};

// The engine log's lines while the object lives.
class EngineLogLines {
 public:
  EngineLogLines() { EXPECT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target_)); }
  ~EngineLogLines() { quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target_); }
  bool Contains(const std::string& text) const {
    for (const std::string& message : target_.Messages())
      if (message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  velmora_test::CapturingTarget target_{"Varro"};
};

// One download through the flat interface, and what the engine reports of it.
class Download : public dle::IDleIntercept {
 public:
  explicit Download(const DownloadRequest& request, dle::IDleIntercept* validator = nullptr) {
    EXPECT_EQ(dle::initializeDownloadLibrary(&library_), 0);
    EXPECT_EQ(dle::createFileDownloader(&library_, &handle_), 0);
    dle::addIntercept(handle_, dle::kInterceptFilePublished, this);
    dle::addIntercept(handle_, dle::kInterceptStatus, this);
    dle::addIntercept(handle_, dle::kInterceptSegmentWritten, this);
    dle::addIntercept(handle_, dle::kInterceptProgress, this);
    if (validator != nullptr) dle::addIntercept(handle_, dle::kInterceptSegmentInMemory, validator);
    EXPECT_EQ(dle::init(handle_, &request), 0);
  }
  ~Download() {
    if (handle_ != nullptr) dle::closeFileDownloader(&handle_);
    dle::closeDownloadLibrary(&library_);
  }

  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (kind == dle::kInterceptFilePublished) {
        path_.assign(static_cast<const char*>(data), size);
        published_ = true;
      } else if (kind == dle::kInterceptStatus) {
        statuses_.push_back(*static_cast<const DownloadErrorStatus*>(data));
      } else if (kind == dle::kInterceptSegmentWritten) {
        hook = onSegmentWritten_;
      } else if (kind == dle::kInterceptProgress) {
        progressBytes_ = static_cast<const dle::DownloadProgress*>(data)->bytes;
      }
    }
    changed_.notify_all();
    if (hook) hook();
    // Keeps the engine inside the step that reported, for a test that acts meanwhile.
    if (kind == dle::kInterceptStatus && statusHoldMs_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(statusHoldMs_));
    }
    return 0;
  }

  dle::DownloaderHandle* handle() { return handle_; }
  void holdStatusReports(int milliseconds) { statusHoldMs_ = milliseconds; }
  void onSegmentWritten(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    onSegmentWritten_ = std::move(hook);
  }

  // Waits for the publication or for the given number of error reports: true when published.
  bool Finish(size_t reports = 1) {
    std::unique_lock<std::mutex> hold(lock_);
    const bool ended = changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                                         [&] { return published_ || statuses_.size() >= reports; });
    EXPECT_TRUE(ended) << "the download neither ended nor reported an error in time";
    return published_;
  }
  DownloadErrorStatus lastReport() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_.empty() ? DownloadErrorStatus() : statuses_.back();
  }
  size_t reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_.size();
  }
  // The bytes of the last progress report.
  uint64_t progressBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return progressBytes_;
  }
  std::string path() {
    std::lock_guard<std::mutex> hold(lock_);
    return path_;
  }

 private:
  dle::DownloadLibraryRef library_ = nullptr;
  dle::DownloaderHandle* handle_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  bool published_ = false;
  std::string path_;
  std::vector<DownloadErrorStatus> statuses_;
  std::function<void()> onSegmentWritten_;
  std::atomic<int> statusHoldMs_{0};
  uint64_t progressBytes_ = 0;
};

class DownloadFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::MakeFolders(work_ + "/served");
    velmora_test::MakeFolders(work_ + "/out");
    // Six segments, the last a short one.
    Serve("f.bin", RandomBytes(5 * kSegment + 1234, 1));
    dle::EngineTimings timings;
    timings.watchdogSilenceMs = 1500;
    timings.backoffMsPerSecond = 10;
    timings.publishRetryMs = 50;
    dle::SetEngineTimingsForTests(timings);
  }
  void TearDown() override {
    server_.Stop();
    dle::SetEngineTimingsForTests(dle::EngineTimings());
    dle::EngineFileWriter::FailWritesForTests(0);
  }

  void Serve(const std::string& name, const std::string& data) {
    sources_[name] = data;
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/served/" + name, data));
  }
  const std::string& Source(const std::string& name) { return sources_[name]; }

  // The served file as one stream, to its exact bytes, counted whole by the last progress.
  void DownloadSingleStreamExactly(const std::string& name) {
    DownloadRequest request = Request(name);
    request.preference.isSingleStreamFileDownload = true;
    Download download(request);
    ASSERT_EQ(dle::run(download.handle()), 0);
    ASSERT_TRUE(download.Finish()) << download.lastReport().message;
    ExpectExactFile(download, name);
    EXPECT_EQ(download.progressBytes(), Source(name).size());
  }

  // The file server with these fault rules (a JSON array), recording every request anew.
  void StartServer(const std::string& rules = "[]") {
    server_.Stop();
    unlink(RecordPath().c_str());
    const std::string script = work_ + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(script, "{\"rules\": " + rules + "}"));
    std::string error;
    ASSERT_TRUE(server_.Start(VELMORA_FILESERVER_PATH,
                              {"--root", work_ + "/served", "--record", RecordPath(), "--script",
                               script, "--exit-on-stdin-eof"},
                              &error))
        << error;
  }
  std::string RecordPath() const { return work_ + "/record.jsonl"; }
  // Waits (bounded) until at least count requests are recorded; how many there are then.
  size_t SettledRecordCount(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    size_t recorded = 0;
    while ((recorded = velmora_test::ReadRecords(RecordPath()).size()) < count &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return recorded;
  }

  // The recorded requests; the server is stopped first, as it writes a line once a reply ended.
  std::vector<Json::Value> Records() {
    server_.Stop();
    return velmora_test::ReadRecords(RecordPath());
  }

  DownloadRequest Request(const std::string& name = "f.bin") {
    DownloadRequest request;
    request.serverfullpath = "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
    request.targetFolder = work_ + "/out";
    request.preference.segmentSize = kSegment;
    request.preference.threadCount = 3;
    request.adaptiveConnectionCount = false;
    return request;
  }

  std::string Target(const std::string& name = "f.bin") const { return work_ + "/out/" + name; }
  std::string Temporary(const std::string& name = "f.bin") const {
    return Target(name) + ".zamdownload";
  }
  std::string Resume(const std::string& name = "f.bin") const { return Temporary(name) + ".zamd"; }

  // The published file is the served one, under its own name, and nothing else is left.
  void ExpectExactFile(Download& download, const std::string& name = "f.bin") {
    EXPECT_EQ(download.path(), Target(name));
    EXPECT_TRUE(velmora_test::ReadFile(Target(name)) == Source(name))
        << "the downloaded file differs from the served one";
    EXPECT_FALSE(velmora_test::Exists(Temporary(name)));
    EXPECT_FALSE(velmora_test::Exists(Resume(name)));
  }

  void ClearOutput() {
    velmora_test::RemoveTree(work_ + "/out");
    velmora_test::MakeFolders(work_ + "/out");
  }

  velmora_test::TempDir folder_{"download-faults"};
  const std::string work_ = folder_.path();
  velmora_test::ServiceProcess server_;
  std::map<std::string, std::string> sources_;
};

// The set-up's range probe: the last two bytes.
const char kProbe[] = "bytes=328912-328913";

TEST_F(DownloadFaultsTest, SegmentFaultsAreOvercomeByAskingTheSegmentAgain) {
  const struct Case {
    const char* name;
    std::string rule;
    int faultedStatus;
  } cases[] = {
      {"drop mid-segment", R"("mode": "drop", "after": 1000)", 206},
      {"stall ended by the watchdog", R"("mode": "stall", "after": 1000)", 206},
      {"200 for a range", R"("mode": "ignoreRange")", 200},
      {"wrong Content-Range start", R"("mode": "wrongRange", "field": "start")", 206},
      {"503", R"("mode": "status", "status": 503, "retryAfter": 1)", 503},
      {"429 with Retry-After", R"("mode": "status", "status": 429, "retryAfter": 2)", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    StartServer(R"([{"path": "/f.bin", "from": 4, "to": 4, )" + c.rule + "}]");
    Download download(Request());
    ASSERT_EQ(dle::run(download.handle()), 0);
    ASSERT_TRUE(download.Finish()) << download.lastReport().message;
    ExpectExactFile(download);

    // The segment was finished over a new request: the faulted answer and a full one share the
    // segment's last byte, and no other segment was asked for twice.
    std::map<std::string, std::vector<Json::Value>> byLastByte;
    std::string all;
    for (const Json::Value& record : Records()) {
      const std::string range = record["range"].asString();
      all += range + " " + record["status"].asString() + " " + record["bytes"].asString() + "\n";
      if (range.empty() || range == kProbe) continue;
      byLastByte[range.substr(range.find('-') + 1)].push_back(record);
    }
    int repeated = 0;
    for (const auto& segment : byLastByte) {
      if (segment.second.size() < 2) continue;
      ++repeated;
      bool faulted = false;
      bool completed = false;
      for (const Json::Value& record : segment.second) {
        const std::string range = record["range"].asString();
        const uint64_t first = std::stoull(range.substr(6, range.find('-') - 6));
        const uint64_t length = std::stoull(segment.first) - first + 1;
        faulted |= record["status"].asInt() == c.faultedStatus;
        completed |= record["status"].asInt() == 206 && record["bytes"].asUInt64() == length;
      }
      EXPECT_TRUE(faulted && completed) << all;
    }
    EXPECT_EQ(repeated, 1) << all;
  }
}

TEST_F(DownloadFaultsTest, SingleStreamThatEndsShortOrIsRefusedIsFetchedAgain) {
  Serve("s.bin", RandomBytes(3 * kSegment, 2));
  const struct Case {
    const char* name;
    std::string rule;
  } cases[] = {
      {"truncated on a chunk boundary", R"("mode": "drop", "after": 131072)"},
      {"truncated inside a chunk", R"("mode": "drop", "after": 70000)"},
      {"503 with Retry-After", R"("mode": "status", "status": 503, "retryAfter": 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    StartServer(R"([{"path": "/s.bin", "from": 1, "to": 1, )" + c.rule + "}]");
    DownloadSingleStreamExactly("s.bin");
    EXPECT_GE(Records().size(), 2u);
  }
}

// The writer may finish a chunk before its reader reads on: nothing of the stream is outstanding
// only once its last chunk is written, else a part of the file would be published.
TEST_F(DownloadFaultsTest, SingleStreamIsPublishedOnlyWhenWhole) {
  Serve("s.bin", RandomBytes(3 * kSegment + 500, 3));
  dle::EngineTimings timings = dle::CurrentEngineTimings();
  timings.chunkHandOverRestMs = 200;
  dle::SetEngineTimingsForTests(timings);
  const struct Case {
    const char* name;
    std::string rules;
    size_t requests;
  } cases[] = {
      {"whole stream", "[]", 1},
      {"started again after a drop",
       R"([{"path": "/s.bin", "from": 1, "to": 1, "mode": "drop", "after": 70000}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    StartServer(c.rules);
    DownloadSingleStreamExactly("s.bin");
    EXPECT_EQ(Records().size(), c.requests);
  }
}

// A stream dropped just after its first chunk starts again while the writer still finishes
// that chunk: the new first chunk is the new stream's own.
TEST_F(DownloadFaultsTest, SingleStreamStartedAgainKeepsItsNewFirstChunk) {
  Serve("s.bin", RandomBytes(3 * kSegment + 500, 4));
  dle::EngineTimings timings = dle::CurrentEngineTimings();
  timings.writtenSegmentRestMs = 300;
  dle::SetEngineTimingsForTests(timings);
  StartServer(R"([{"path": "/s.bin", "from": 1, "to": 1, "mode": "drop", "after": 65636}])");
  DownloadSingleStreamExactly("s.bin");
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(DownloadFaultsTest, CorruptSegmentIsRejectedTenTimesAtMost) {
  // One segment, so that every request after the HEAD and the probe asks for it.
  Serve("c.bin", RandomBytes(60000, 3));
  const struct Case {
    int corruptAnswers;
    bool published;
  } cases[] = {{10, true}, {11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corruptAnswers);
    ClearOutput();
    StartServer(R"([{"path": "/c.bin", "from": 3, "to": )" + std::to_string(2 + c.corruptAnswers) +
                R"(, "mode": "flip", "offset": 1000}])");
    SourceValidator validator(Source("c.bin"));
    Download download(Request("c.bin"), &validator);
    ASSERT_EQ(dle::run(download.handle()), 0);
    EXPECT_EQ(download.Finish(), c.published);
    EXPECT_EQ(validator.rejections.load(), c.corruptAnswers);
    if (c.published) {
      ExpectExactFile(download, "c.bin");
    } else {
      EXPECT_EQ(download.lastReport().code, dle::ERROR_DOWNLOAD_FILE_INVALID);
      EXPECT_EQ(download.lastReport().action, dle::ErrorAction::kFatal);
      EXPECT_FALSE(velmora_test::Exists(Target("c.bin")));
    }
  }
}

TEST_F(DownloadFaultsTest, FatalErrorKeepsTheFilesWhenTheTagCannotBeCompared) {
  const struct Case {
    const char* name;
    std::string rule;
    int32_t code;
    int64_t extendedCode;
  } cases[] = {
      // The HEAD for the tag after the error is refused too.
      {"404", R"("from": 3, "mode": "status", "status": 404)", dle::ERROR_HTTP_INVALID_URL, 404},
      // The tag is the same: the wrong total tells nothing for sure.
      {"wrong Content-Range total", R"("from": 3, "to": 3, "mode": "wrongRange", "field": "total")",
       dle::ERROR_HTTP_FAILURE, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    StartServer(R"([{"path": "/f.bin", )" + c.rule + "}]");
    {
      Download download(Request());
      ASSERT_EQ(dle::run(download.handle()), 0);
      ASSERT_FALSE(download.Finish());
      const DownloadErrorStatus report = download.lastReport();
      EXPECT_EQ(report.code, c.code) << report.message;
      EXPECT_EQ(report.extendedCode, c.extendedCode);
      EXPECT_EQ(report.action, dle::ErrorAction::kFatal);
      EXPECT_FALSE(report.userRetryable);
      dle::stop(download.handle());
    }
    EXPECT_TRUE(velmora_test::Exists(Temporary())) << "the downloaded bytes were thrown away";
    EXPECT_TRUE(velmora_test::Exists(Resume()));
    // One HEAD for the set-up, one for the tag after the error.
    int heads = 0;
    for (const Json::Value& record : Records()) heads += record["method"] == "HEAD" ? 1 : 0;
    EXPECT_EQ(heads, 2);

    // The kept files serve the next run.
    StartServer();
    Download again(Request());
    ASSERT_EQ(dle::run(again.handle()), 0);
    ASSERT_TRUE(again.Finish()) << again.lastReport().message;
    ExpectExactFile(again);
  }
}

TEST_F(DownloadFaultsTest, StopDuringAnErrorActionReturnsPromptly) {
  const struct Case {
    const char* name;
    std::string rule;
    bool reported;  // the action reports a status; else it waits
  } cases[] = {
      {"pause and report", R"("mode": "status", "status": 407)", true},
      {"fatal", R"("mode": "status", "status": 404)", true},
      {"retry after a wait", R"("mode": "status", "status": 429, "retryAfter": 40)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    // The back-off waits their full length here.
    dle::SetEngineTimingsForTests(dle::EngineTimings());
    StartServer(R"([{"path": "/f.bin", "from": 3, )" + c.rule + "}]");
    EngineLogLines engineLog;
    Download download(Request());
    download.holdStatusReports(300);
    ASSERT_EQ(dle::run(download.handle()), 0);
    if (c.reported) {
      ASSERT_FALSE(download.Finish());
    } else {
      // The monitor logs the back-off it chose, then waits it out: stop comes during the wait
      // (or just before it, which the wait sees at once).
      EXPECT_TRUE(velmora_test::WaitUntil(
          [&] { return engineLog.Contains("Retrying in http_backoff_error"); }, kBoundMs));
    }
    auto stopped = std::async(std::launch::async, [&] { return dle::stop(download.handle()); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "stop waited for the error action";
    EXPECT_EQ(stopped.get(), 0);
  }
}

// A pause asked while the monitor waits out a server's back-off holds the download: the monitor
// answers it at once, and nothing is asked of the server until the resume, however long the
// back-off was to last; a preference set meanwhile changes nothing under the monitor.
TEST_F(DownloadFaultsTest, PauseDuringABackOffHoldsTheDownloadUntilResumed) {
  dle::EngineTimings timings = dle::CurrentEngineTimings();
  // Back-offs of 10 s and more: no delay of this thread before its pause outlasts one.
  timings.backoffMsPerSecond = 1000;
  dle::SetEngineTimingsForTests(timings);
  // The first segment asked by each of the two connections is refused: each connection then
  // waits for the monitor (a third refusal in a row would end in a pause and a report).
  StartServer(R"([{"path": "/f.bin", "from": 3, "to": 4, "mode": "status", "status": 429}])");
  DownloadRequest request = Request();
  request.preference.threadCount = 2;
  Download download(request);
  // The library sets its log up.
  const std::string log = dle::EngineLogPath();
  ASSERT_FALSE(log.empty());
  const auto Count = [&](const std::string& line) {
    const std::string text = velmora_test::ReadFile(log);
    size_t count = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const std::string backOff = "Retrying in http_backoff_error";
  const std::string retry = "Retrying now (after wait)";
  const size_t backOffsBefore = Count(backOff);
  const size_t retriesBefore = Count(retry);
  ASSERT_EQ(dle::run(download.handle()), 0);
  // The monitor has taken a refusal and begins its wait.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Count(backOff) > backOffsBefore; }, kBoundMs))
      << velmora_test::ReadFile(log);

  // The pause returns once the monitor has seen it, that is after its wait: the wait ended
  // without a retry, and no refused range was asked again.
  ASSERT_EQ(dle::pause(download.handle()), 0);
  EXPECT_EQ(Count(retry), retriesBefore) << velmora_test::ReadFile(log);
  dle::DownloadPreference preference = request.preference;
  preference.threadCount = 3;
  EXPECT_EQ(dle::setPreference(download.handle(), &preference), 0);
  std::map<std::string, int> asked;
  std::vector<std::string> refused;
  for (const Json::Value& record : velmora_test::ReadRecords(RecordPath())) {
    const std::string range = record["range"].asString();
    ++asked[range];
    if (record["status"].asInt() == 429) refused.push_back(range);
  }
  ASSERT_FALSE(refused.empty());
  for (const std::string& range : refused) {
    EXPECT_EQ(asked[range], 1) << range << " was asked again while paused";
  }
  EXPECT_TRUE(download.path().empty());

  ASSERT_EQ(dle::resume(download.handle()), 0);
  ASSERT_TRUE(download.Finish()) << download.lastReport().message;
  ExpectExactFile(download);
}

// The files of an interrupted download, made by the engine's own set-up: the temporary file with
// the given content and the resume file with the given counters.
struct ResumeState {
  uint64_t segmentSize;
  std::string content;
  std::vector<uint64_t> counters;
};

TEST_F(DownloadFaultsTest, DamagedResumeFilesEndInTheExactFile) {
  const std::string& source = Source("f.bin");
  const uint64_t last = source.size() - 5 * kSegment;
  std::string flipped = source;
  flipped[2 * kSegment + 77] = static_cast<char>(~flipped[2 * kSegment + 77]);
  const std::string garbage(source.size(), '\xee');
  // The served bytes in the given segments, garbage elsewhere.
  const auto Mixed = [&](const std::vector<uint64_t>& good) {
    std::string content = garbage;
    for (uint64_t index : good) {
      content.replace(index * kSegment, kSegment, source, index * kSegment, kSegment);
    }
    return content;
  };
  const std::vector<uint64_t> allDone = {kSegment, kSegment, kSegment, kSegment, kSegment, last};

  const struct Case {
    const char* name;
    ResumeState state;
    bool validator;
    std::vector<std::string> ranges;  // the segments asked for
  } cases[] = {
      {"counters above their segment",
       {kSegment,
        Mixed({0, 3}),
        {kSegment, kSegment + 1, uint64_t{1} << 40, kSegment, 2 * kSegment, last + 100}},
       false,
       {"bytes=131072-196607", "bytes=262144-327679", "bytes=327680-328913", "bytes=65536-131071"}},
      {"last segment counted as full",
       {kSegment,
        Mixed({0, 1, 2, 3, 4}),
        {kSegment, kSegment, kSegment, kSegment, kSegment, kSegment}},
       false,
       {"bytes=327680-328913"}},
      {"tampered complete segment", {kSegment, flipped, allDone}, true, {"bytes=131072-196607"}},
      {"header of another download",
       {kSegment / 2, garbage, std::vector<uint64_t>(11, kSegment / 2)},
       false,
       {"bytes=0-65535", "bytes=65536-131071", "bytes=131072-196607", "bytes=196608-262143",
        "bytes=262144-327679", "bytes=327680-328913"}},
      {"short temporary file",
       {kSegment, garbage.substr(0, source.size() - 1000), allDone},
       false,
       {"bytes=0-65535", "bytes=65536-131071", "bytes=131072-196607", "bytes=196608-262143",
        "bytes=262144-327679", "bytes=327680-328913"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    StartServer();
    {
      DownloadRequest request = Request();
      request.preference.segmentSize = c.state.segmentSize;
      dle::DownloadGlobalData data;
      ASSERT_TRUE(data.init(request));
      ASSERT_TRUE(data.initializeFileDownload()) << data.copyStatus().message;
      data.close();
    }
    ASSERT_TRUE(velmora_test::WriteFile(Temporary(), c.state.content, 0600));
    {
      dle::ZAMDFileManager resume;
      ASSERT_TRUE(resume.open(Resume()));
      for (size_t i = 0; i < c.state.counters.size(); ++i) {
        ASSERT_TRUE(resume.writeSegmentCounter(i, c.state.counters[i]));
      }
    }
    // The address is part of what the resume file names: the same server serves the run.
    const size_t setUpRequests = SettledRecordCount(2);
    SourceValidator validator(source);
    Download download(Request(), c.validator ? &validator : nullptr);
    ASSERT_EQ(dle::run(download.handle()), 0);
    ASSERT_TRUE(download.Finish()) << download.lastReport().message;
    ExpectExactFile(download);

    std::vector<std::string> ranges;
    const std::vector<Json::Value> records = Records();
    for (size_t i = setUpRequests; i < records.size(); ++i) {
      const Json::Value& record = records[i];
      const std::string range = record["range"].asString();
      // The HEAD and the range probe aside.
      if (record["method"] == "GET" && range != kProbe) ranges.push_back(range);
    }
    std::vector<std::string> expected = c.ranges;
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
  }
}

TEST_F(DownloadFaultsTest, FullDiskMidDownloadPausesAndResumesOnceThereIsRoom) {
  StartServer();
  Download download(Request());
  std::atomic<bool> injected{false};
  download.onSegmentWritten([&] {
    if (!injected.exchange(true)) dle::EngineFileWriter::FailWritesForTests(ENOSPC);
  });
  ASSERT_EQ(dle::run(download.handle()), 0);
  ASSERT_FALSE(download.Finish());
  const DownloadErrorStatus report = download.lastReport();
  EXPECT_EQ(report.code, dle::ERROR_OUTPUT_DISK_FULL) << report.message;
  EXPECT_EQ(report.extendedCode, ENOSPC);
  EXPECT_EQ(report.action, dle::ErrorAction::kPauseAndReport);
  EXPECT_TRUE(report.userRetryable);
  EXPECT_TRUE(velmora_test::Exists(Temporary()));
  EXPECT_TRUE(velmora_test::Exists(Resume()));
  EXPECT_FALSE(velmora_test::Exists(Target()));

  dle::EngineFileWriter::FailWritesForTests(0);
  ASSERT_EQ(dle::resume(download.handle()), 0);
  ASSERT_TRUE(download.Finish(download.reports() + 1)) << download.lastReport().message;
  ExpectExactFile(download);
}

TEST_F(DownloadFaultsTest, FileLargerThanTheDiskFailsAtSetUpAndLeavesNothing) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "a private tmpfs needs root and unshare";
  }
  Serve("big.bin", RandomBytes(3 * 1024 * 1024, 4));
  StartServer();
  const std::string disk = work_ + "/disk";
  velmora_test::MakeFolders(disk);
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/big.bin";
  // In a mount namespace of its own: the small disk, a run that cannot fit, what it left, then
  // the same run once the disk has grown.
  const std::string get = std::string(DLE_GET_PATH) + " --root " + work_ + "/root --segment " +
                          std::to_string(kSegment) + " " + url + " " + disk;
  std::string script;
  for (const std::string& line :
       {std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
        "mount -t tmpfs -o size=1m tmpfs " + disk + " || exit 90", get,
        std::string("echo \"status $?\""), "echo \"left [$(ls -A " + disk + ")]\"",
        "mount -o remount,size=8m " + disk + " || exit 91", get, std::string("echo \"status $?\""),
        "cmp " + disk + "/big.bin " + work_ + "/served/big.bin && echo same"}) {
    script += line + "\n";
  }
  const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
      "/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script}, kBoundMs);
  ASSERT_TRUE(run.exited) << run.output;
  if (run.status == 90) GTEST_SKIP() << "tmpfs cannot be mounted here: " << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("error -30 "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("status 1\nleft []\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\ndone " + disk + "/big.bin 3145728 "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("status 0\nsame\n"), std::string::npos) << run.output;
}

}  // namespace
