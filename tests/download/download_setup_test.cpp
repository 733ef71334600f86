// The set-up of a download against a real file server on 127.0.0.1: the size query and its
// retries, the range probe's verdict, the part to download, the resume decision, the files made
// on disk and their clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DownloadErrorCodes.h"
#include "DownloadGlobalData.h"
#include "DownloadLibrary.h"
#include "FileDownloadManager.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "ZAMDFileManager.h"

namespace {

using dle::DownloadGlobalData;
using dle::DownloadRequest;

// The 300000 bytes of f.bin make four whole segments and a fifth of 37856 bytes, numbers 0 to 4.
constexpr uint64_t kSetupSegment = 65536;

// A fixed sequence that repeats every 256 bytes. It is enough here, because these tests look at
// requests, sizes and stored state and do not compare downloaded content.
std::string RepeatingPattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return data;
}

// A missing file gives UINT64_MAX, which no expected size equals, so it cannot be mistaken for an
// empty one.
uint64_t SizeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : UINT64_MAX;
}

class DownloadSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::MakeFolders(work_ + "/served");
    velmora_test::MakeFolders(work_ + "/out");
    Serve("f.bin", RepeatingPattern(300000));
  }
  void TearDown() override {
    server_.Stop();
    // The timings are shared by the whole process. They are put back here and not in the test that
    // shortens them, so that a test ended early by an assertion does not leave them to the next
    // one.
    dle::SetEngineTimingsForTests(dle::EngineTimings());
  }

  void Serve(const std::string& name, const std::string& data) {
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/served/" + name, data));
  }

  // The file server with these fault rules (a JSON array), recording every request.
  void StartServer(const std::string& rules = "[]") {
    server_.Stop();
    const std::string script = work_ + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(script, "{\"rules\": " + rules + "}"));
    std::string error;
    ASSERT_TRUE(server_.Start(VELMORA_FILESERVER_PATH,
                              {"--root", work_ + "/served", "--record", work_ + "/record.jsonl",
                               "--script", script, "--exit-on-stdin-eof"},
                              &error))
        << error;
  }

  // To be called after StartServer(), since the address holds the port of the server running at
  // that moment.
  DownloadRequest Request(const std::string& name = "f.bin") {
    DownloadRequest request;
    request.serverfullpath = "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
    request.targetFolder = work_ + "/out";
    request.preference.segmentSize = kSetupSegment;
    return request;
  }

  // Stops after init(): the step under test, initializeFileDownload(), is left to the caller. Uses
  // EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<DownloadGlobalData> SetUpDownload(const DownloadRequest& request) {
    auto data = std::make_unique<DownloadGlobalData>();
    EXPECT_TRUE(data->init(request));
    return data;
  }

  // Method and range of each recorded request, in order. The server is stopped first: it writes
  // a request's line after its answer went out.
  std::vector<std::string> Requests() {
    // After this the server no longer answers, so the call belongs behind the last request of a
    // case.
    server_.Stop();
    std::vector<std::string> requests;
    for (const Json::Value& record : velmora_test::ReadRecords(work_ + "/record.jsonl")) {
      std::string line = record["method"].asString();
      if (!record["range"].asString().empty()) line += " " + record["range"].asString();
      requests.push_back(line);
    }
    return requests;
  }

  std::string TempPath() const { return work_ + "/out/f.bin.zamdownload"; }
  std::string ResumePath() const { return TempPath() + ".zamd"; }

  velmora_test::TempDir folder_{"download-setup"};
  const std::string work_ = folder_.path();
  velmora_test::ServiceProcess server_;
};

// Keeps what the engine reports under one kind.
class Recorder : public dle::IDleIntercept {
 public:
  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    // Data is taken as text of the given length, so a recorder fits the kinds that carry text,
    // such as the ETag message.
    texts[kind].emplace_back(static_cast<const char*>(data), size);
    return 0;
  }
  std::map<int32_t, std::vector<std::string>> texts;
};

// The size comes from a HEAD, and whether ranges are served from a GET for the last two bytes:
// 299998-299999 of 300000. An empty file has no such bytes, so no probe is sent and ranges count
// as not served.
TEST_F(DownloadSetupTest, SizeQueryLearnsSizeEtagAndWhetherRangesAreServed) {
  Serve("empty.bin", "");
  struct Case {
    const char* name;
    const char* file;
    const char* rules;
    uint64_t size;
    bool ranges;
    std::vector<std::string> requests;
  } const cases[] = {
      {"ranges served", "f.bin", "[]", 300000, true, {"HEAD", "GET bytes=299998-299999"}},
      {"ranges ignored", "f.bin", R"([{"path": "*", "mode": "ignoreRange"}])", 300000, false,
       {"HEAD", "GET bytes=299998-299999"}},
      {"empty file: no probe", "empty.bin", "[]", 0, false, {"HEAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of the previous case is removed, so that the list compared below holds this
    // case's requests alone.
    unlink((work_ + "/record.jsonl").c_str());
    StartServer(c.rules);
    dle::DownloadLibraryRef library = nullptr;
    ASSERT_EQ(dle::initializeDownloadLibrary(&library), 0);
    dle::DownloaderHandle* handle = nullptr;
    ASSERT_EQ(dle::createFileDownloader(&library, &handle), 0);
    Recorder recorder;
    dle::addIntercept(handle, dle::kInterceptETag, &recorder);
    DownloadRequest request = Request(c.file);
    ASSERT_EQ(dle::init(handle, &request), 0);
    // Both outputs start with values that no case expects, so one that getFileSize() leaves
    // unwritten fails the comparison.
    uint64_t size = 7;
    bool ranges = !c.ranges;
    EXPECT_EQ(dle::getFileSize(handle, &size, &ranges), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(ranges, c.ranges);
    // The answer is kept: asking again sends nothing.
    EXPECT_EQ(dle::getFileSize(handle, &size, &ranges), 0);
    EXPECT_EQ(Requests(), c.requests);
    // Although the size was asked for twice, the tag is reported once. The quotation mark at the
    // end of the expected beginning also shows that the tag is a strong one; a weak tag would
    // start with W/.
    ASSERT_EQ(recorder.texts[dle::kInterceptETag].size(), 1u);
    const std::string etag = recorder.texts[dle::kInterceptETag][0];
    EXPECT_EQ(etag.rfind("The value of ETAG for the file is \"", 0), 0u) << etag;
    dle::closeFileDownloader(&handle);
    dle::closeDownloadLibrary(&library);
  }
}

// The status keeps both levels: the engine's own code and the HTTP status as the extended code. A
// set-up that fails at the size query leaves no temporary file.
TEST_F(DownloadSetupTest, FailedSizeQueryIsAnsweredWithTheStatus) {
  StartServer();
  auto data = SetUpDownload(Request("missing.bin"));
  EXPECT_FALSE(data->initializeFileDownload());
  EXPECT_EQ(data->copyStatus().code, dle::ERROR_HTTP_INVALID_URL);
  EXPECT_EQ(data->copyStatus().extendedCode, 404);
  EXPECT_FALSE(velmora_test::Exists(work_ + "/out/missing.bin.zamdownload"));
}

// One attempt and four repeats make five. With four failures the fifth HEAD succeeds; with five
// failures the budget is used up and no sixth is sent.
TEST_F(DownloadSetupTest, IntermittentHeadFailuresAreRetriedFourTimes) {
  struct Case {
    int failures;
    bool succeeds;
    size_t heads;
  } const cases[] = {{4, true, 5}, {5, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    unlink((work_ + "/record.jsonl").c_str());
    StartServer(R"([{"path": "/f.bin", "to": )" + std::to_string(c.failures) +
                R"(, "mode": "status", "status": 503}])");
    auto data = SetUpDownload(Request());
    EXPECT_EQ(data->initializeFileDownload(), c.succeeds);
    size_t heads = 0;
    // The successful case also sends a range probe, so the HEAD lines are counted and not the
    // whole list.
    for (const std::string& line : Requests()) heads += line == "HEAD" ? 1 : 0;
    EXPECT_EQ(heads, c.heads);
    if (c.succeeds) {
      EXPECT_EQ(data->remoteFileSize(), 300000u);
    } else {
      EXPECT_EQ(data->copyStatus().extendedCode, 503);
      EXPECT_NE(data->copyStatus().code, 0);
    }
    // Removes the temporary and resume files, so that the next case starts from an empty folder.
    data->cleanup();
  }
}

// A HEAD ends at its limit, and the size query asks again only while its attempts have taken no
// longer than its window (both shortened here).
TEST_F(DownloadSetupTest, SizeQueryEndsWithinItsLimits) {
  struct Case {
    const char* name;
    const char* reply;  // the web-service stand-in's answer to every request
    uint64_t headLimitMs;
    uint64_t windowMs;
    size_t heads;
    int32_t code;
    int64_t extendedCode;
  } const cases[] = {
      // Silent far longer than the limit: each attempt times out, and all five are made.
      {"a silent server", R"("delayMs": 20000)", 300, 120000, 5, dle::ERROR_SERVER_UNRESPONSIVE,
       28},
      // The first failure took longer than the window: it is not asked again.
      {"slow failures", R"("status": 503, "delayMs": 400)", 60000, 200, 1, dle::ERROR_HTTP_FAILURE,
       503},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults and changes two limits. They are set before the download is made,
    // so they hold from its first request.
    dle::EngineTimings timings;
    timings.headLimitMs = c.headLimitMs;
    timings.sizeQueryWindowMs = c.windowMs;
    dle::SetEngineTimingsForTests(timings);
    // Each round has its own script and record file, so the HEAD count is not mixed with that of
    // the other round.
    const std::string name = "service-" + std::to_string(++round);
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/" + name + ".json",
                                        std::string(R"({"routes": [{"path": "/f.bin", )") +
                                            c.reply + "}]}"));
    velmora_test::ServiceProcess service;
    std::string error;
    ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH,
                              {"--script", work_ + "/" + name + ".json", "--record",
                               work_ + "/" + name + ".jsonl", "--exit-on-stdin-eof"},
                              &error))
        << error;
    DownloadRequest request = Request();
    request.serverfullpath = "http://127.0.0.1:" + std::to_string(service.port()) + "/f.bin";
    auto data = SetUpDownload(request);
    // First case: five attempts of 300 ms each stay far below the window of 120 s, so the number
    // of attempts is the limit. Second case: the answer takes 400 ms, the window is 200 ms, and a
    // single HEAD is sent.
    EXPECT_FALSE(data->initializeFileDownload());
    EXPECT_EQ(data->copyStatus().code, c.code);
    EXPECT_EQ(data->copyStatus().extendedCode, c.extendedCode);
    // The stand-in records a request as it comes in; stopping it ends the replies it holds.
    service.Stop();
    size_t heads = 0;
    for (const Json::Value& record : velmora_test::ReadRecords(work_ + "/" + name + ".jsonl"))
      heads += record["method"] == "HEAD" ? 1 : 0;
    EXPECT_EQ(heads, c.heads);
    data->cleanup();
  }
}

// A part is accepted when it starts before the end of the file and does not reach beyond it;
// length 0 stands for the rest. Without range support only the whole file can be had, which may
// also be asked for by its exact length.
TEST_F(DownloadSetupTest, PartToDownloadMustLieInTheFile) {
  Serve("k.bin", RepeatingPattern(1000));
  struct Case {
    const char* name;
    const char* rules;
    uint64_t start;
    uint64_t length;
    int32_t code;  // 0: accepted
    uint64_t expectedStart;
    uint64_t expectedLength;
  } const cases[] = {
      {"whole file", "[]", 0, 0, 0, 0, 1000},
      {"to the end", "[]", 900, 0, 0, 900, 100},
      {"exact tail", "[]", 900, 100, 0, 900, 100},
      {"start at the end", "[]", 1000, 0, dle::ERROR_INVALID_CONFIGURATION, 0, 0},
      {"one byte too long", "[]", 900, 101, dle::ERROR_INVALID_CONFIGURATION, 0, 0},
      {"length that wraps", "[]", 900, UINT64_MAX - 500, dle::ERROR_INVALID_CONFIGURATION, 0, 0},
      {"no ranges, whole file", R"([{"path": "*", "mode": "ignoreRange"}])", 0, 1000, 0, 0, 1000},
      {"no ranges, a part", R"([{"path": "*", "mode": "ignoreRange"}])", 100, 0,
       dle::ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.rules);
    DownloadRequest request = Request("k.bin");
    request.preference.startAddress = c.start;
    request.preference.bytesToDownload = c.length;
    auto data = SetUpDownload(request);
    const bool accepted = data->initializeFileDownload();
    EXPECT_EQ(accepted, c.code == 0);
    EXPECT_EQ(data->copyStatus().code, c.code);
    if (accepted) {
      EXPECT_EQ(data->downloadStartAddress(), c.expectedStart);
      EXPECT_EQ(data->bytesToDownload(), c.expectedLength);
      // The temporary file has exactly the part's size before anything is downloaded.
      EXPECT_EQ(SizeOf(work_ + "/out/k.bin.zamdownload"), c.expectedLength);
    }
    // The files are closed and the folder is removed, so that no case finds the resume file of
    // another. The next set-up makes the folder again.
    data->close();
    velmora_test::RemoveTree(work_ + "/out");
  }
}

TEST_F(DownloadSetupTest, SingleStreamByPreferenceSendsNoRequest) {
  StartServer();
  DownloadRequest request = Request();
  request.preference.isSingleStreamFileDownload = true;
  request.preference.addCompressionHeader = true;
  auto data = SetUpDownload(request);
  ASSERT_TRUE(data->initializeFileDownload());
  // The second set-up takes the same request on the same object. A header added anew each time
  // would show up twice in the count below.
  data->close();
  ASSERT_TRUE(data->init(request));
  ASSERT_TRUE(data->initializeFileDownload());
  EXPECT_TRUE(Requests().empty());
  // Nothing was asked of the server, so the size is unknown and stays 0, and there is no resume
  // file to describe the download.
  EXPECT_EQ(data->remoteFileSize(), 0u);
  EXPECT_TRUE(data->settings().singleStream);
  EXPECT_FALSE(velmora_test::Exists(ResumePath()));
  // The compression header is asked for once, however often the download is set up.
  ASSERT_TRUE(data->settings().headerObjects);
  int encodings = 0;
  for (const dle::HTTPHeader& header : *data->settings().headerObjects) {
    encodings += header.headerName() == "Accept-Encoding" ? 1 : 0;
  }
  EXPECT_EQ(encodings, 1);
}

TEST_F(DownloadSetupTest, NewResumeFileDescribesTheDownload) {
  StartServer();
  auto data = SetUpDownload(Request());
  ASSERT_TRUE(data->initializeFileDownload());
  EXPECT_TRUE(data->settings().freshStart);
  EXPECT_TRUE(data->fileCreated());
  // The temporary file has its full size from the start, so a segment can be written at its own
  // offset in whatever order it arrives.
  EXPECT_EQ(SizeOf(TempPath()), 300000u);
  data->close();

  std::string etag = data->responseHeaders()["ETag"];
  ASSERT_FALSE(etag.empty());
  // Tag line, the counters of segments 0 to 4 (300000 / 65536 = 4 whole ones) left empty, then
  // the header block in key order.
  const std::string expected =
      std::string("Zorvo_Download_001\n") + std::string(5 * 21 - 1, '\0') +
      "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}" + etag +
      "@END@@START@FILE_SIZE{|}300000@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}300000@END@"
      "@START@SEGMENT_SIZE{|}65536@END@@START@SERVER_PATH{|}" + Request().serverfullpath +
      "@END@</headers>";
  std::string stored;
  ASSERT_TRUE(velmora_test::ReadFile(ResumePath(), &stored));
  EXPECT_EQ(stored, expected);
  struct stat info;
  ASSERT_EQ(stat(ResumePath().c_str(), &info), 0);
  // The mask keeps the special bits as well, so the check demands read and write for the owner and
  // nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A first set-up leaves the files behind with some progress: segment 1's counter and a byte in
// the temporary file.
class ResumeTest : public DownloadSetupTest {
 protected:
  void FirstAttempt(const std::string& rules = "[]") {
    // The server keeps running after this method, so the second attempt uses the same port and
    // therefore the same address as the one stored.
    StartServer(rules);
    auto data = SetUpDownload(Request());
    ASSERT_TRUE(data->initializeFileDownload());
    ASSERT_TRUE(data->resumeFile().writeSegmentCounter(1, 4096));
    // Offset 65536 is the first byte of segment 1, the segment whose counter was just set.
    ASSERT_TRUE(data->outputFile().writeAt(kSetupSegment, "X", 1));
    // close() and not cleanup(): the files have to stay on disk for the second attempt.
    data->close();
  }

  uint64_t Counter(uint64_t segment) {
    dle::ZAMDFileManager file;
    // The starting value differs from 0, so a failed read cannot look like a counter that was
    // reset.
    uint64_t value = UINT64_MAX;
    EXPECT_TRUE(file.open(ResumePath()));
    EXPECT_TRUE(file.readSegmentCounter(segment, value));
    return value;
  }

  void RewriteStoredHeader(const std::string& key, const std::string& value) {
    dle::ZAMDFileManager file;
    ASSERT_TRUE(file.open(ResumePath()));
    std::map<std::string, std::string> headers;
    ASSERT_TRUE(file.readHeaders(headers));
    headers[key] = value;
    // 300000 / 65536 = 4 is the number of the last segment. With the same number the block goes
    // back to its place behind the five counters and leaves them as they are.
    ASSERT_TRUE(file.writeHeaders(headers, 300000 / kSetupSegment));
  }
};

// Nothing changed between the attempts: the set-up keeps the counter and does not make the
// temporary file again, so the byte written earlier is still at its offset.
TEST_F(ResumeTest, SameFileResumesWithItsProgress) {
  FirstAttempt();
  auto data = SetUpDownload(Request());
  ASSERT_TRUE(data->initializeFileDownload());
  EXPECT_FALSE(data->settings().freshStart);
  EXPECT_FALSE(data->fileCreated());
  data->close();
  EXPECT_EQ(Counter(1), 4096u);
  std::string bytes;
  ASSERT_TRUE(velmora_test::ReadFile(TempPath(), &bytes));
  ASSERT_EQ(bytes.size(), 300000u);
  EXPECT_EQ(bytes[kSetupSegment], 'X');
}

// Whatever the stored state and the new request or file disagree on, the old progress is dropped:
// segment 1's counter goes from 4096 to 0 and the temporary file gets its full size back.
TEST_F(ResumeTest, AnyChangeStartsAfresh) {
  struct Case {
    const char* name;
    const char* rules;                  // of both attempts
    const char* key;                    // a stored header changed, or null
    const char* value;
    long temporaryLength;               // the temporary file cut or grown to this, or -1
  } const cases[] = {
      {"another ETag", "[]", "ETAG", "\"other\"", -1},
      {"another address", "[]", "SERVER_PATH", "http://127.0.0.1:1/f.bin", -1},
      {"another size", "[]", "FILE_SIZE", "300001", -1},
      {"another segment size", "[]", "SEGMENT_SIZE", "131072", -1},
      {"another length", "[]", "NO_Of_BYTES_TO_DOWNLOAD", "299999", -1},
      {"another start", "[]", "DOWNLOAD_START_ADDRESS", "1", -1},
      {"no ETag from the server", R"([{"path": "*", "mode": "etag", "etag": "none"}])", nullptr,
       nullptr, -1},
      {"weak ETag", R"([{"path": "*", "mode": "etag", "etag": "weak"}])", nullptr, nullptr, -1},
      {"short temporary file", "[]", nullptr, nullptr, 100000},
      {"long temporary file", "[]", nullptr, nullptr, 300001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::RemoveTree(work_ + "/out");
    // Uses the same rules as the second attempt, whose server this starts. The folder was emptied
    // before, so that the state altered below comes from this case alone.
    FirstAttempt(c.rules);
    if (c.key != nullptr) RewriteStoredHeader(c.key, c.value);
    if (c.temporaryLength >= 0) {
      // truncate both cuts and extends, so it serves the short case and the long one.
      ASSERT_EQ(truncate(TempPath().c_str(), c.temporaryLength), 0);
    }

    auto data = SetUpDownload(Request());
    ASSERT_TRUE(data->initializeFileDownload());
    EXPECT_TRUE(data->settings().freshStart);
    data->close();
    EXPECT_EQ(Counter(1), 0u);
    EXPECT_EQ(SizeOf(TempPath()), 300000u);
  }
}

TEST_F(DownloadSetupTest, CleanupRemovesOnlyWhatTheSetupMade) {
  StartServer();
  // A folder the set-up created goes with everything in it.
  DownloadRequest nested = Request();
  nested.targetFolder = work_ + "/out/new/deeper";
  auto first = SetUpDownload(nested);
  ASSERT_TRUE(first->initializeFileDownload());
  // The set-up remembers whether it made the folder and the temporary file, and cleanup() goes by
  // that. The three parts of this test cover a new folder, a new file in an old folder, and an old
  // file.
  EXPECT_TRUE(first->folderCreated());
  first->cleanup();
  EXPECT_FALSE(velmora_test::Exists(work_ + "/out/new/deeper"));
  EXPECT_TRUE(velmora_test::Exists(work_ + "/out"));

  // In a folder that was there, the temporary and resume files go, nothing else.
  ASSERT_TRUE(velmora_test::WriteFile(work_ + "/out/keep.txt", "mine"));
  auto second = SetUpDownload(Request());
  ASSERT_TRUE(second->initializeFileDownload());
  EXPECT_FALSE(second->folderCreated());
  second->cleanup();
  EXPECT_FALSE(velmora_test::Exists(TempPath()));
  EXPECT_FALSE(velmora_test::Exists(ResumePath()));
  EXPECT_TRUE(velmora_test::Exists(work_ + "/out/keep.txt"));

  // A temporary file that was there before stays; its stale resume file goes.
  ASSERT_TRUE(velmora_test::WriteFile(TempPath(), "earlier"));
  auto third = SetUpDownload(Request());
  ASSERT_TRUE(third->initializeFileDownload());
  // The name was taken by a file of 7 bytes, so the set-up did not create it, and cleanup() leaves
  // it in place.
  EXPECT_FALSE(third->fileCreated());
  third->cleanup();
  EXPECT_TRUE(velmora_test::Exists(TempPath()));
  EXPECT_FALSE(velmora_test::Exists(ResumePath()));
}

TEST(DownloadStatisticsTest, ErrorsAndConnectionRecords) {
  DownloadGlobalData data;
  dle::DownloadError timeout;
  timeout.kind = dle::ErrorKind::http_timeout_error;
  dle::DownloadError dropped;
  dropped.kind = dle::ErrorKind::ERROR_HTTP_CONNECTION_ERR;
  data.recordError(timeout);
  data.recordError(dropped);
  data.recordError(timeout);
  // Errors are grouped by kind, here two and one. Taking them empties the store, so the second
  // call finds nothing and an error is not counted twice.
  auto errors = data.takeRecordedErrors();
  EXPECT_EQ(errors[timeout.kind].size(), 2u);
  EXPECT_EQ(errors[dropped.kind].size(), 1u);
  EXPECT_TRUE(data.takeRecordedErrors().empty());

  data.markConnectStart(3);
  EXPECT_TRUE(data.connectionStats(3).active);
  // 0 stands for no data yet; the first markData() sets the time.
  EXPECT_EQ(data.connectionStats(3).lastData, 0u);
  data.markData(3);
  data.addConnectionBytes(3, 1000);
  data.addConnectionBytes(3, 24);
  data.markConnectEnd(3);
  const dle::ConnectionStats stats = data.connectionStats(3);
  EXPECT_FALSE(stats.active);
  EXPECT_EQ(stats.bytes, 1024u);
  // The comparisons allow equal values, because the three marks may fall within one tick of the
  // clock.
  EXPECT_GE(stats.lastData, stats.connectStart);
  EXPECT_GE(stats.connectEnd, stats.lastData);
}

// Bytes that arrive prove the connection works again: the count of intermittent failures starts
// over, so a long download is not stopped by failures spread over hours.
TEST(DownloadStatisticsTest, ReceivedBytesForgiveIntermittentFailures) {
  DownloadGlobalData data;
  dle::DownloadError dropped;
  dropped.kind = dle::ErrorKind::ERROR_HTTP_CONNECTION_ERR;
  int32_t action = dle::ErrorAction::kRetry;
  // Each failure is followed by ten received bytes, so the count starts over and the answer stays
  // at retry for all 40 rounds. The loop ends at the first other answer, which the check after it
  // would then see.
  for (int i = 0; i < 40 && action == dle::ErrorAction::kRetry; ++i) {
    action = data.errorHandler().handleError(dropped);
    data.addConnectionBytes(0, 10);
  }
  EXPECT_EQ(action, dle::ErrorAction::kRetry);
  // The counterpart: the same failures without bytes in between must reach the limit within 40
  // rounds. Without it the first loop would also pass if there were no limit at all.
  for (int i = 0; i < 40 && action == dle::ErrorAction::kRetry; ++i) {
    action = data.errorHandler().handleError(dropped);
  }
  EXPECT_NE(action, dle::ErrorAction::kRetry);
}

}  // namespace
