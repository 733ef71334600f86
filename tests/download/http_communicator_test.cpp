// The engine's HTTP client against real servers on 127.0.0.1: the file server stand-in with its
// scripted faults, nginx for TLS, and the web-service stand-in as redirecting server and proxy.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <json/json.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DownloadErrorCodes.h"
#include "HTTPConnector.h"
#include "HttpCommunicator.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "ResolverWatch.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "WaitUntil.h"
#include "platform/HostNames.h"

namespace {

using dle::HttpCommunicator;
namespace Kind = dle::ErrorKind;

// The range probe asks for the last two bytes, so the expected "bytes=998-999" in the tests below
// follows from this length.
constexpr uint64_t kFileSize = 1000;

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// (1792 + 1) & 0xFF = 1. A segment read 256 bytes off therefore does not match.
std::string FileBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Reads the body to its end (or an error) in chunks of the given size.
int32_t ReadAll(HttpCommunicator& communicator, std::string* body, uint64_t chunk = 4096) {
  std::vector<char> buffer(chunk);
  // Bounded, so that a communicator which reports more data without end yields -1 and does not
  // hang the run.
  for (int i = 0; i < 10000; ++i) {
    uint64_t count = 0;
    const int32_t result = communicator.downloadRemainingData(buffer.data(), count, chunk);
    // Appended before the result is looked at, so bytes that arrive with the final or a failed
    // result are kept.
    body->append(buffer.data(), count);
    if (result != dle::HTTP_MORE_DATA_AVAILABLE) return result;
  }
  return -1;
}

// SetUp prepares settings, files and the download's target but starts no server; a test does that
// itself and then passes &proxy_ and &download_ to a communicator's init. An ASSERT inside a
// helper ends that helper alone, and the test body goes on.
class HttpCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Change([](platform::Settings& settings) {
      settings.allowLoopbackHttp = true;
      settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
      settings.proxy = platform::ProxySettings();
    });
    velmora_test::MakeFolders(work_.path() + "/root");
    velmora_test::MakeFolders(work_.path() + "/site");
    ASSERT_TRUE(velmora_test::WriteFile(work_.path() + "/root/a.bin", FileBytes(kFileSize)));
    ASSERT_TRUE(velmora_test::WriteFile(work_.path() + "/root/small.bin", "0123456789"));
    download_.host = "127.0.0.1";
    download_.path = "a.bin";
    download_.userAgent = "Velmora-Test";
  }

  void StartFileServer() {
    std::string error;
    ASSERT_TRUE(files_.Start(VELMORA_FILESERVER_PATH,
                             {"--root", work_.path() + "/root", "--record", RecordPath(),
                              "--exit-on-stdin-eof"},
                             &error))
        << error;
    download_.port = static_cast<uint64_t>(files_.port());
  }

  // Replaces the file server's fault rules (and restarts its request counts).
  void Faults(const std::string& rules) {
    // The control request goes through HTTPConnector, not through the class under test. An empty
    // rules string sends {"rules": []}, which takes away the faults of the row before. The file
    // server must already be running.
    quenta::HTTPConnector connector;
    quenta::HTTPRequestInfo request;
    request.urlBase = "http://127.0.0.1";
    request.port = files_.port();
    request.path = "/__control/script";
    request.method = "POST";
    request.body = R"({"rules": [)" + rules + "]}";
    request.timeoutSeconds = 5;
    quenta::HTTPParameterMap headers;
    std::string body;
    ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0) << body;
    // Moves the mark to the present end of the records, so NewRecords then returns requests made
    // under the new rules.
    seen_["files"] = Records().size();
  }

  void StartService(velmora_test::ServiceProcess& service, const std::string& name,
                    const std::string& script, const std::string& certificate = "") {
    // The name picks both files, name.json for the script and name.jsonl for the records, so the
    // same name must be given to Records and NewRecords later.
    const std::string scriptPath = work_.path() + "/" + name + ".json";
    ASSERT_TRUE(velmora_test::WriteFile(scriptPath, script));
    std::vector<std::string> arguments = {"--script", scriptPath, "--record",
                                          RecordPath(name), "--exit-on-stdin-eof"};
    if (!certificate.empty()) {
      const auto& identity = velmora_test::TlsPki().Get(certificate);
      arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
    }
    std::string error;
    ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;
  }

  std::string RecordPath(const std::string& name = "files") const {
    return work_.path() + "/" + name + ".jsonl";
  }
  // Every request goes through the HTTP proxy on this port.
  void UseProxy(int port) {
    proxy_ = std::make_unique<dle::ProxyManager>();
    auto settings = std::make_shared<platform::ProxySettings>();
    settings->host = "127.0.0.1";
    settings->port = port;
    settings->kind = "http";
    proxy_->setGProxyDict(settings);
  }

  std::vector<Json::Value> Records(const std::string& name = "files") const {
    return velmora_test::ReadRecords(RecordPath(name));
  }
  // The records since the last call (or the last change of the faults), once there are at least
  // atLeast of them or after a bounded wait: a server records a request after its reply.
  std::vector<Json::Value> NewRecords(const std::string& name = "files", size_t atLeast = 0) {
    std::vector<Json::Value> all = Records(name);
    // Waits at most 100 times 50 ms, about five seconds. If records are still missing, those
    // present are returned, so callers must check the count.
    for (int i = 0; i < 100 && all.size() < seen_[name] + atLeast; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      all = Records(name);
    }
    // Keeps the start inside the vector when the file holds fewer records than the mark; begin()
    // plus the mark would otherwise pass end().
    const size_t from = std::min(seen_[name], all.size());
    seen_[name] = all.size();
    return std::vector<Json::Value>(all.begin() + static_cast<long>(from), all.end());
  }

  // The whole file through a new communicator: how the read ended, the body, the last error.
  struct WholeRead {
    int32_t result = -1;
    std::string body;
    dle::DownloadError error;
  };
  // Uses ADD_FAILURE because an ASSERT macro cannot stand in a function that returns a value.
  // After a failed start the caller gets result -1 and an empty body.
  WholeRead ReadWholeFile() {
    WholeRead read;
    HttpCommunicator communicator;
    if (!communicator.init(&proxy_, &download_) || !communicator.initHttpDownloadWholeFile()) {
      ADD_FAILURE() << "the communicator did not start";
      return read;
    }
    read.result = ReadAll(communicator, &read.body);
    read.error = communicator.getLastError();
    return read;
  }

  velmora_test::ScopedSettings settings_;
  velmora_test::TempDir work_{"http-communicator"};
  // Declared after work_ and so destroyed before it: the server object goes first, then the folder
  // it works in.
  velmora_test::ServiceProcess files_;
  dle::DownloadSettings download_;
  // Null unless a test needs a proxy. Communicators get the address of this pointer, null or not,
  // so set it before init.
  std::unique_ptr<dle::ProxyManager> proxy_;
  std::map<std::string, size_t> seen_;
};

TEST_F(HttpCommunicatorTest, HeadRangedGetAndProbeOnOneConnection) {
  StartFileServer();
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&proxy_, &download_));
  uint64_t size = 0;
  ASSERT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, kFileSize);
  std::string etag;
  EXPECT_TRUE(communicator.getResponseHeaderValue("etag", etag));
  EXPECT_EQ(etag.front(), '"') << etag;
  std::string sameEtag;
  // Header names are matched without regard to case.
  communicator.getResponseHeaderValue("ETag", sameEtag);
  EXPECT_EQ(sameEtag, etag);
  // Files of 0 and 1 byte need no probe request.
  EXPECT_TRUE(communicator.checkByteRangeAcceptanceByServer(0, false));
  EXPECT_TRUE(communicator.checkByteRangeAcceptanceByServer(1, false));
  // This one does send a request, for bytes 1000 - 2 = 998 to 999. With false as the second
  // argument no further HEAD goes out, as the records below confirm.
  EXPECT_TRUE(communicator.checkByteRangeAcceptanceByServer(size, false));
  communicator.close();

  // A segment's GET, read through a buffer smaller than the body.
  ASSERT_TRUE(communicator.init(&proxy_, &download_));
  // Gives the size and tag from the HEAD, against which the reply to the ranged GET is checked. It
  // goes between init and the start of the request.
  communicator.setExpectedEntity(kFileSize, etag);
  // Both ends are included, so this is 500 bytes. At 37 a read it takes at least 14 calls (13 * 37
  // = 481), which exercises what is carried over between calls.
  ASSERT_TRUE(communicator.initHttpDownload(100, 599));
  std::string body;
  EXPECT_EQ(ReadAll(communicator, &body, 37), dle::HTTP_DOWNLOAD_COMPLETED);
  EXPECT_EQ(body, FileBytes(kFileSize).substr(100, 500));
  EXPECT_EQ(communicator.statusCode(), 206);
  communicator.close();
  // After close a read must report an error. Here size merely receives the count; the next size
  // request fills it again.
  EXPECT_EQ(communicator.downloadRemainingData(&body[0], size, 1), dle::HTTP_READ_ERROR);

  // The size request goes to headPath when there is one.
  download_.headPath = "small.bin";
  ASSERT_TRUE(communicator.init(&proxy_, &download_));
  ASSERT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, 10u);

  // Four requests in the whole test: the checks for 0 and 1 byte and the read after close add
  // none.
  const auto records = NewRecords("files", 4);
  ASSERT_EQ(records.size(), 4u);
  const char* const expected[][3] = {{"HEAD", "/a.bin", ""},
                                     {"GET", "/a.bin", "bytes=998-999"},
                                     {"GET", "/a.bin", "bytes=100-599"},
                                     {"HEAD", "/small.bin", ""}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["method"].asString(), expected[i][0]) << i;
    EXPECT_EQ(records[i]["path"].asString(), expected[i][1]) << i;
    EXPECT_EQ(records[i]["range"].asString(), expected[i][2]) << i;
  }
  // The idle connection of a request is taken by the next one, across communicators too.
  EXPECT_EQ(records[1]["connection"], records[0]["connection"]);
  EXPECT_EQ(records[3]["connection"], records[2]["connection"]);
}

TEST_F(HttpCommunicatorTest, RangeProbeNeedsA206WithTwoBytes) {
  StartFileServer();
  velmora_test::ServiceProcess service;
  StartService(service, "service", R"({"routes": [
      {"path": "/three", "status": 206, "body": "abc"}]})");
  // The requests field counts the two-byte requests without the HEAD. In the row with "from" 2 and
  // "to" 3 the HEAD is request 1, so the first two probes get a 503 and the third succeeds, which
  // makes 3. In the last row the HEAD gets a 503 as well, and the probe still makes its five
  // tries.
  const struct {
    const char* faults;
    bool service;  // ask the web-service stand-in instead
    bool accepted;
    size_t requests;
  } cases[] = {
      {"", false, true, 1},
      {R"({"path": "*", "mode": "ignoreRange"})", false, false, 1},
      // A 206 of another length.
      {"", true, false, 1},
      // A 206 whose Content-Range names other bytes is still the server's own answer.
      {R"({"path": "*", "mode": "wrongRange", "field": "start"})", false, true, 1},
      // Intermittent trouble is retried: five requests at most.
      {R"({"path": "*", "from": 2, "to": 3, "mode": "status", "status": 503})", false, true, 3},
      {R"({"path": "*", "mode": "status", "status": 503})", false, false, 5},
  };
  for (const auto& c : cases) {
    Faults(c.faults);
    download_.port = static_cast<uint64_t>(c.service ? service.port() : files_.port());
    download_.path = c.service ? "three" : "a.bin";
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    EXPECT_EQ(communicator.checkByteRangeAcceptanceByServer(kFileSize, true), c.accepted)
        << c.faults << c.service;
    // The HEAD of forceHead, then the two-byte requests.
    const auto records = NewRecords(c.service ? "service" : "files", c.requests + 1);
    // The exact count shows both that retries took place and that they stopped.
    ASSERT_EQ(records.size(), c.requests + 1) << c.faults;
    if (!c.service) {
      EXPECT_EQ(records.back()["range"].asString(), "bytes=998-999");
    }
  }
}

// The probe gives up on a server that answers the HEAD but never the two-byte request (a read
// waits up to ten seconds, and the probe stops at the first read six seconds after the first).
TEST_F(HttpCommunicatorTest, RangeProbeGivesUpOnASilentServer) {
  velmora_test::ServiceProcess service;
  // The replies are used in order: the first answers the HEAD, the second holds the two-byte
  // request for 60 seconds, longer than the probe is willing to wait.
  StartService(service, "service", R"({"routes": [{"path": "/slow", "replies": [
      {"body": "abc"}, {"delayMs": 60000, "body": "abc"}]}]})");
  download_.port = static_cast<uint64_t>(service.port());
  download_.path = "slow";
  velmora_test::LogCapture log;
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&proxy_, &download_));
  EXPECT_FALSE(communicator.checkByteRangeAcceptanceByServer(3, true));
  // Tells the time limit apart from a refused range, which returns false too.
  EXPECT_TRUE(log.contains("Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. "
                           "Breaking from the loop."));
  const auto records = NewRecords("service", 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["headers"]["Range"].asString(), "bytes=1-2");
}

TEST_F(HttpCommunicatorTest, StatusesMapToErrorKinds) {
  StartFileServer();
  // With singleStream set, 408, 502 and 503 become http_backoff_error; noRetry makes the statuses
  // tested with it fatal. A moderate Retry-After is passed on: 429 with "30" backs off with 30.
  // One of 120 is too long and turns 429 and 503 fatal, so the value 120 also serves the loop as
  // the mark of those rows.
  const struct {
    int status;
    const char* retryAfter;
    bool singleStream;
    bool noRetry;
    int32_t kind;
    uint64_t retryAfterSeconds;
  } cases[] = {
      {401, "", false, false, Kind::kAuthenticationFailed, 0},
      {404, "", false, false, Kind::kAddressNotFound, 0},
      {408, "", false, false, Kind::http_timeout_error, 0},
      {408, "", true, false, Kind::http_backoff_error, 0},
      {408, "", true, true, Kind::kFatalHttpStatus, 0},
      // Too many requests asks for a wait in either mode.
      {429, "30", false, false, Kind::http_backoff_error, 30},
      {429, "", true, false, Kind::http_backoff_error, 0},
      {429, "30", false, true, Kind::kFatalHttpStatus, 0},
      {429, "120", false, false, Kind::kFatalHttpStatus, 120},
      {500, "", false, false, Kind::kFatalHttpStatus, 0},
      {502, "", false, false, Kind::ERROR_HTTP_INTERMITTENT, 0},
      {502, "7", true, false, Kind::http_backoff_error, 7},
      {503, "", false, false, Kind::ERROR_HTTP_INTERMITTENT, 0},
      {503, "", true, false, Kind::http_backoff_error, 0},
      {503, "120", true, false, Kind::kFatalHttpStatus, 120},
      {503, "", true, true, Kind::kFatalHttpStatus, 0},
      {504, "", false, true, Kind::kFatalHttpStatus, 0},
  };
  for (const auto& c : cases) {
    std::string rule = R"({"path": "*", "mode": "status", "status": )" + std::to_string(c.status);
    if (*c.retryAfter != '\0') rule += R"(, "retryAfter": ")" + std::string(c.retryAfter) + "\"";
    Faults(rule + "}");
    download_.singleStream = c.singleStream;
    download_.noRetryOnHttpErrors = c.noRetry;
    const std::string label = std::to_string(c.status) + " " + c.retryAfter + " " +
                              std::to_string(c.singleStream) + std::to_string(c.noRetry);
    velmora_test::LogCapture log;
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    // Starting succeeds although the server will refuse: the status is learned while reading, so
    // the failure is expected from ReadAll.
    ASSERT_TRUE(communicator.initHttpDownload(0, 99));
    std::string body;
    EXPECT_EQ(ReadAll(communicator, &body), dle::HTTP_READ_ERROR) << label;
    EXPECT_EQ(body, "") << label;
    const dle::DownloadError error = communicator.getLastError();
    EXPECT_EQ(error.kind, c.kind) << label;
    EXPECT_EQ(error.extendedCode, c.status) << label;
    // Other rows leave the wait unchecked, such as the 429 with "30" and noRetry, where the error
    // is fatal and no wait applies.
    if (error.kind == Kind::http_backoff_error || c.retryAfterSeconds == 120) {
      EXPECT_EQ(error.retryAfter, c.retryAfterSeconds) << label;
    }
    EXPECT_TRUE(log.contains("The error has come and the http error code is - " +
                             std::to_string(c.status)))
        << label;
    // The line belongs to a wait that is too long, not to fatal statuses in general: a 500 is
    // fatal too and must not log it.
    EXPECT_EQ(log.contains("Treating it as a Fatal error."), c.retryAfterSeconds == 120) << label;
    // The size request fails alike.
    uint64_t size = 0;
    // Sent on the same communicator without close or init, so a failed read must leave it able to
    // make another request.
    EXPECT_FALSE(communicator.getRemoteFileSize(size)) << label;
    EXPECT_EQ(communicator.getLastError().kind, c.kind) << label;
  }
}

TEST_F(HttpCommunicatorTest, RangedGetAcceptsOnlyTheBytesAskedFor) {
  StartFileServer();
  std::string etag;
  {
    // Fetches the tag before a fault rule is set, so the table compares against the server's real
    // one.
    HttpCommunicator head;
    ASSERT_TRUE(head.init(&proxy_, &download_));
    uint64_t size = 0;
    ASSERT_TRUE(head.getRemoteFileSize(size));
    head.getResponseHeaderValue("ETag", etag);
  }
  // The refusals fall into two groups. An ignored range or another start is the wrong part of the
  // right file, an intermittent stream error. Another total or another strong tag means a
  // different version of the file, and going on would join bytes of two versions, so the kind is
  // fatal.
  const struct {
    const char* faults;
    int32_t result;
    int32_t kind;
  } cases[] = {
      {"", dle::HTTP_DOWNLOAD_COMPLETED, 0},
      // A weak tag proves nothing either way.
      {R"({"path": "*", "mode": "etag", "etag": "weak"})", dle::HTTP_DOWNLOAD_COMPLETED, 0},
      {R"({"path": "*", "mode": "ignoreRange"})", dle::HTTP_READ_ERROR,
       Kind::ERROR_HTTP_INTERMITTENT_STREAM},
      {R"({"path": "*", "mode": "wrongRange", "field": "start"})", dle::HTTP_READ_ERROR,
       Kind::ERROR_HTTP_INTERMITTENT_STREAM},
      // The file changed on the server.
      {R"({"path": "*", "mode": "wrongRange", "field": "total"})", dle::HTTP_READ_ERROR,
       Kind::kFatalHttpStatus},
      {R"({"path": "*", "mode": "etag", "etag": "another"})", dle::HTTP_READ_ERROR,
       Kind::kFatalHttpStatus},
  };
  for (const auto& c : cases) {
    Faults(c.faults);
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    communicator.setExpectedEntity(kFileSize, etag);
    ASSERT_TRUE(communicator.initHttpDownload(200, 299));
    std::string body;
    EXPECT_EQ(ReadAll(communicator, &body), c.result) << c.faults;
    if (c.result == dle::HTTP_DOWNLOAD_COMPLETED) {
      EXPECT_EQ(body, FileBytes(kFileSize).substr(200, 100)) << c.faults;
    } else {
      // The reply is judged before delivery; otherwise misplaced bytes would reach the caller
      // ahead of the error.
      EXPECT_EQ(body, "") << c.faults;
      EXPECT_EQ(communicator.getLastError().kind, c.kind) << c.faults;
    }
  }
}

TEST_F(HttpCommunicatorTest, TransferFailuresMapToKinds) {
  StartFileServer();
  Faults(R"({"path": "*", "mode": "drop", "after": 50})");
  // Started and stopped again to obtain a port number on which the connection is then refused.
  velmora_test::ServiceProcess gone;
  StartService(gone, "gone", R"({"routes": []})");
  const int closedPort = gone.port();
  gone.Stop();
  const struct {
    int port;
    int32_t kind;
  } cases[] = {
      {files_.port(), Kind::ERROR_HTTP_CONNECTION_ERR},  // dropped in the body
      {closedPort, Kind::ERROR_HTTP_CONNECTION_ERR},     // refused
  };
  for (const auto& c : cases) {
    download_.port = static_cast<uint64_t>(c.port);
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    // Returns true even for the refused port: the connection error surfaces in the first read.
    ASSERT_TRUE(communicator.initHttpDownloadWholeFile());
    std::string body;
    EXPECT_EQ(ReadAll(communicator, &body), dle::HTTP_READ_ERROR) << c.port;
    EXPECT_EQ(communicator.getLastError().kind, c.kind) << c.port;
    EXPECT_FALSE(communicator.getLastError().message.empty()) << c.port;
  }
}

// close wakes a read that waits for a stalled server and waits for it to leave before it frees
// anything (several rounds, so that a close that does not wait meets the read still inside).
TEST_F(HttpCommunicatorTest, CloseFromAnotherThreadEndsAStalledRead) {
  StartFileServer();
  Faults(R"({"path": "*", "mode": "stall", "after": 100})");
  HttpCommunicator communicator;
  for (int round = 0; round < 5; ++round) {
    // A closed communicator is used again after init.
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    ASSERT_TRUE(communicator.initHttpDownloadWholeFile());
    // Fulfilled once the 100 bytes before the stall are in. A second set_value would throw, hence
    // the told flag in the reader.
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
      std::vector<char> buffer(4096);
      uint64_t total = 0;
      bool told = false;
      for (;;) {
        uint64_t count = 0;
        const int32_t result = communicator.downloadRemainingData(buffer.data(), count, 4096);
        total += count;
        if (total >= 100 && !told) {
          told = true;
          started.set_value();
        }
        if (result != dle::HTTP_MORE_DATA_AVAILABLE) return std::make_pair(result, total);
      }
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
    // The promise is fulfilled between two reads, so this pause lets the reader enter the next one
    // and block there before close is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    communicator.close();
    // The read ends within a wait of one second; the bound here is generous.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The reader has finished here, so the next round's init does not run beside a read.
    const auto outcome = reader.get();
    EXPECT_EQ(outcome.first, dle::HTTP_READ_ERROR);
    EXPECT_EQ(outcome.second, 100u);
    communicator.close();  // a second close does nothing
  }
}

TEST_F(HttpCommunicatorTest, BuildsUrls) {
  // The port is left out when it is the scheme's default: 80 for http, 443 for https, so https
  // with 80 keeps ":80". Escapes of unreserved characters are decoded ("%41%7e%2d" gives "A~-"),
  // other valid escapes keep their spelling, down to the lower case of "%e2", and a lone "%"
  // becomes "%25". With alreadyEscaped the path is used as it stands, even with a blank in it.
  const struct {
    int32_t https;
    uint64_t port;
    const char* path;
    bool alreadyEscaped;
    const char* url;
  } cases[] = {
      {0, 80, "a.bin", false, "http://files.example/a.bin"},
      {1, 443, "a.bin", false, "https://files.example/a.bin"},
      {1, 80, "a.bin", false, "https://files.example:80/a.bin"},
      {0, 8080, "a.bin?x=1&y=2", false, "http://files.example:8080/a.bin?x=1&y=2"},
      // Escapes of reserved characters name another resource when decoded: they stay.
      {0, 80, "a%3Fb%23c%2Fd", false, "http://files.example/a%3Fb%23c%2Fd"},
      {0, 80, "%41%7e%2d", false, "http://files.example/A~-"},
      {0, 80, "my file.bin", false, "http://files.example/my%20file.bin"},
      {0, 80, "caf\xc3\xa9%e2%82%ac%FF", false, "http://files.example/caf%C3%A9%e2%82%ac%FF"},
      {0, 80, "100%.bin", false, "http://files.example/100%25.bin"},
      {0, 80, "a<b>\"{|}\\^`#", false,
       "http://files.example/a%3Cb%3E%22%7B%7C%7D%5C%5E%60%23"},
      {0, 80, "my file%41", true, "http://files.example/my file%41"},
  };
  for (const auto& c : cases) {
    download_.host = "files.example";
    download_.isHttps = c.https;
    download_.port = c.port;
    download_.path = c.path;
    download_.preference.urlAlreadyEscaped = c.alreadyEscaped;
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    // Empty host and path arguments stand for those of download_. The last argument decides
    // whether the port may appear: below, with false, 8080 is missing from the result.
    EXPECT_EQ(communicator.buildUrl("", "", true), c.url) << c.path;
  }
  // The last row of the table left this set to true, which would switch escaping off for the
  // checks below.
  download_.preference.urlAlreadyEscaped = false;
  download_.isHttps = 0;
  download_.port = 8080;
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&proxy_, &download_));
  EXPECT_EQ(communicator.buildUrl("[::1]", "x", false), "http://[::1]/x");
  // An escaped and an unescaped form give the same address.
  EXPECT_EQ(communicator.buildUrl("", "%61 b", true), communicator.buildUrl("", "a%20b", true));
}

TEST_F(HttpCommunicatorTest, TlsIsVerified) {
  VELMORA_NGINX_OR_SKIP();
  ASSERT_TRUE(velmora_test::WriteFile(work_.path() + "/site/small.bin", "0123456789"));
  // The third row repeats the first without the test CA, so it shows that trust comes from caFile.
  // The last three keep the CA setting and fail because of the certificate itself. The first two
  // show that one certificate serves both the address and the name.
  const struct {
    const char* certificate;
    const char* host;
    bool trustTestCa;
    bool passes;
  } cases[] = {
      {"server", "127.0.0.1", true, true},
      {"server", "localhost", true, true},
      {"server", "127.0.0.1", false, false},
      {"expired", "127.0.0.1", true, false},
      {"wrongHost", "127.0.0.1", true, false},
      {"foreign", "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    velmora_test::NginxServer nginx;
    std::string error;
    ASSERT_TRUE(nginx.Start(work_.path() + "/site", &error, c.certificate)) << error;
    // Lies over the fixture's settings for one row. An empty caFile takes the test CA away.
    velmora_test::ScopedSettings trust([&c](platform::Settings& settings) {
      if (!c.trustTestCa) settings.caFile.clear();
    });
    download_.isHttps = 1;
    download_.host = c.host;
    download_.port = static_cast<uint64_t>(nginx.httpsPort());
    download_.path = "small.bin";
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    uint64_t size = 0;
    EXPECT_EQ(communicator.getRemoteFileSize(size), c.passes) << c.certificate << c.trustTestCa;
    if (c.passes) {
      EXPECT_EQ(size, 10u);
    } else {
      // A refused certificate gets the fatal kind although no HTTP status was received, not the
      // connection error kind of a refused port.
      EXPECT_EQ(communicator.getLastError().kind, Kind::kFatalHttpStatus) << c.certificate;
      EXPECT_FALSE(communicator.getLastError().message.empty());
    }
  }
}

TEST_F(HttpCommunicatorTest, RedirectsStayOnHttps) {
  velmora_test::ServiceProcess plain;
  // Serves the same path with other text and must start first, since its port goes into the secure
  // server's script.
  StartService(plain, "plain", R"({"routes": [{"path": "/a.bin", "body": "plain text"}]})");
  velmora_test::ServiceProcess secure;
  StartService(secure, "secure",
               R"({"routes": [{"path": "/down", "redirect": "http://127.0.0.1:)" +
                   std::to_string(plain.port()) + R"(/a.bin"},
                   {"path": "/moved", "redirect": "/a.bin"},
                   {"path": "/loop", "redirect": "/loop"},
                   {"path": "/a.bin", "body": "secret text"}]})",
               "server");
  // "moved" is a relative redirect and so stays on https; "down" leads to http and is refused;
  // "loop" leads to itself, and giving up on it has a kind of its own.
  const struct {
    const char* path;
    bool passes;
    int32_t kind;
  } cases[] = {
      {"moved", true, 0},
      {"down", false, Kind::kFatalHttpStatus},
      {"loop", false, Kind::kFatalStream},
  };
  for (const auto& c : cases) {
    download_.isHttps = 1;
    download_.port = static_cast<uint64_t>(secure.port());
    download_.path = c.path;
    const WholeRead read = ReadWholeFile();
    if (c.passes) {
      EXPECT_EQ(read.result, dle::HTTP_DOWNLOAD_COMPLETED) << c.path;
      EXPECT_EQ(read.body, "secret text");
    } else {
      EXPECT_EQ(read.result, dle::HTTP_READ_ERROR) << c.path;
      EXPECT_EQ(read.error.kind, c.kind) << c.path;
    }
  }
  // The refusal must come before a request is sent, not after the plain reply has arrived.
  EXPECT_TRUE(Records("plain").empty());
}

// A cookie one request receives goes with the next request of any communicator; no request
// carries an empty Cookie header.
TEST_F(HttpCommunicatorTest, CookiesAreSharedInTheProcess) {
  velmora_test::ServiceProcess service;
  StartService(service, "service", R"({"routes": [
      {"path": "/a.bin", "body": "first", "headers": {"Set-Cookie": "dlsession=77; Path=/"}},
      {"path": "/b.bin", "body": "second"}]})");
  // A host of its own: the cookie must not reach the other tests' requests.
  download_.host = "localhost";
  download_.port = static_cast<uint64_t>(service.port());
  // Each path gets a communicator of its own, so the cookie cannot simply have stayed inside one
  // object.
  for (const char* path : {"a.bin", "b.bin"}) {
    download_.path = path;
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    ASSERT_TRUE(communicator.initHttpDownloadWholeFile());
    std::string body;
    EXPECT_EQ(ReadAll(communicator, &body), dle::HTTP_DOWNLOAD_COMPLETED);
  }
  const auto records = NewRecords("service", 2);
  ASSERT_EQ(records.size(), 2u);
  // Tests for the header's absence, because an empty Cookie header would read as an empty string
  // just like a missing one.
  EXPECT_FALSE(records[0]["headers"].isMember("Cookie"));
  EXPECT_EQ(records[1]["headers"]["Cookie"].asString(), "dlsession=77");
}

TEST_F(HttpCommunicatorTest, ProxyCredentialsComeFromThePreference) {
  velmora_test::ServiceProcess proxy;
  // This process is both proxy and web server: in the http rows the download's port is its own and
  // its route answers. In the https row it passes a tunnel to secure, whose body differs.
  StartService(proxy, "proxy", R"({"proxy": {"user": "proxy-user", "password": "Pr0xy-Pass"},
      "routes": [{"path": "/a.bin", "body": "via proxy"}]})");
  velmora_test::ServiceProcess secure;
  StartService(secure, "secure", R"({"routes": [{"path": "/a.bin", "body": "tunnelled"}]})",
               "server");
  proxy_ = std::make_unique<dle::ProxyManager>();
  auto settings = std::make_shared<platform::ProxySettings>();
  settings->host = "127.0.0.1";
  settings->port = proxy.port();
  settings->kind = "http";
  proxy_->setGProxyDict(settings);

  const char* const kGood = "Basic cHJveHktdXNlcjpQcjB4eS1QYXNz";  // proxy-user:Pr0xy-Pass
  // The requests field counts what the proxy sees. With good credentials that is 2: one request
  // without them, then one that passes. With a wrong password it is 3, so the retries end, and
  // without a user the first 407 is final.
  const struct {
    const char* user;
    const char* password;
    bool https;
    bool passes;
    size_t requests;
  } cases[] = {
      {"proxy-user", "Pr0xy-Pass", false, true, 2},
      // A Basic proxy gets the user without its account domain.
      {"CORP\\proxy-user", "Pr0xy-Pass", false, true, 2},
      {"proxy-user", "Wr0ng-Pass", false, false, 3},
      {"", "", false, false, 1},
      {"proxy-user", "Pr0xy-Pass", true, true, 2},
  };
  for (const auto& c : cases) {
    download_.isHttps = c.https ? 1 : 0;
    download_.port = static_cast<uint64_t>(c.https ? secure.port() : proxy.port());
    download_.preference.proxyUserName = c.user;
    download_.preference.proxyPassword = c.password;
    // Set again for each row, because the communicator works on the caller's settings and may
    // switch this off, as the check at the end of the loop expects.
    download_.preference.CobaltoDownload = true;
    velmora_test::LogCapture log;
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&proxy_, &download_));
    ASSERT_TRUE(communicator.initHttpDownloadWholeFile());
    std::string body;
    const int32_t result = ReadAll(communicator, &body);
    const std::string label = std::string(c.user) + " " + c.password + " " + std::to_string(c.https);
    if (c.passes) {
      EXPECT_EQ(result, dle::HTTP_DOWNLOAD_COMPLETED) << label;
      EXPECT_EQ(body, c.https ? "tunnelled" : "via proxy") << label;
    } else {
      EXPECT_EQ(result, dle::HTTP_READ_ERROR) << label;
      EXPECT_EQ(communicator.getLastError().kind, Kind::kProxyAuthenticationRequired) << label;
      EXPECT_EQ(communicator.getLastError().extendedCode, 407) << label;
    }
    const auto records = NewRecords("proxy", c.requests);
    ASSERT_EQ(records.size(), c.requests) << label;
    // Credentials are not offered in advance; they follow once the proxy has asked for them.
    EXPECT_FALSE(records[0]["headers"].isMember("Proxy-Authorization")) << label;
    if (c.passes) {
      EXPECT_EQ(records[1]["headers"]["Proxy-Authorization"].asString(), kGood) << label;
    }
    for (const auto& record : records) {
      EXPECT_FALSE(record["headers"].isMember("Cookie")) << label;
      EXPECT_EQ(record["headers"]["User-Agent"].asString(), "Velmora-Test") << label;
    }
    // With credentials on an https download the alternative transport is switched off.
    EXPECT_EQ(download_.preference.CobaltoDownload, !c.https) << label;
    EXPECT_EQ(log.contains("Switching CobaltoDownload to Off"), c.https) << label;
    // Both passwords are looked for in every row, whether the download passed or not.
    EXPECT_FALSE(log.contains("Pr0xy-Pass")) << label;
    EXPECT_FALSE(log.contains("Wr0ng-Pass")) << label;
  }
}

// The NTLM message type in a request's Proxy-Authorization ("NTLM <base64>"): 1 negotiate,
// 3 authenticate; 0 for none.
int NtlmMessageType(const Json::Value& record) {
  // Twelve base64 characters carry nine bytes: the eight of the signature and the low byte of the
  // type. Comparing the prefix is therefore enough, without decoding. A missing header reads as an
  // empty string and ends in 0.
  const std::string value = record["headers"]["Proxy-Authorization"].asString();
  // "NTLMSSP\0" and the type's first byte, in base64.
  if (value.rfind("NTLM TlRMTVNTUAAB", 0) == 0) return 1;
  if (value.rfind("NTLM TlRMTVNTUAAD", 0) == 0) return 3;
  return 0;
}

// A proxy that offers NTLM gets the account with its domain, through libcurl's handshake: the
// negotiate message, then the answer to the proxy's challenge. A refused answer is given twice
// at most.
TEST_F(HttpCommunicatorTest, NtlmProxyGetsTheAccountWithItsDomain) {
  // 0, 1, 3 is a request without a message, then negotiate and authenticate. With the wrong
  // password the pair 1, 3 comes once more and then ends, so a bad password is not sent without
  // limit.
  const struct {
    const char* password;
    bool passes;
    std::vector<int> messages;  // the NTLM message of each request the proxy sees
  } cases[] = {
      {"Pr0xy-Pass", true, {0, 1, 3}},
      {"Wr0ng-Pass", false, {0, 1, 3, 1, 3}},
  };
  // Gives each proxy its own record name, ntlm-1 and ntlm-2, so NewRecords starts from zero for
  // both.
  int round = 0;
  for (const auto& c : cases) {
    // A proxy of its own: its connections have seen nothing before.
    velmora_test::ServiceProcess proxy;
    const std::string name = "ntlm-" + std::to_string(++round);
    // Inside the raw string the double backslash is JSON's escape, in the assignment below it is
    // that of C++; both mean a single backslash between domain and user.
    StartService(proxy, name, R"({"proxy": {"user": "CORP\\proxy-user", "password": "Pr0xy-Pass",
        "scheme": "NTLM"}, "routes": [{"path": "/a.bin", "body": "via proxy"}]})");
    UseProxy(proxy.port());
    download_.port = static_cast<uint64_t>(proxy.port());
    download_.preference.proxyUserName = "CORP\\proxy-user";
    download_.preference.proxyPassword = c.password;
    velmora_test::LogCapture log;
    const WholeRead read = ReadWholeFile();
    if (c.passes) {
      EXPECT_EQ(read.result, dle::HTTP_DOWNLOAD_COMPLETED) << c.password;
      EXPECT_EQ(read.body, "via proxy");
    } else {
      EXPECT_EQ(read.result, dle::HTTP_READ_ERROR) << c.password;
      EXPECT_EQ(read.error.kind, Kind::kProxyAuthenticationRequired);
      EXPECT_EQ(read.error.extendedCode, 407);
    }
    std::vector<int> messages;
    for (const auto& record : NewRecords(name, c.messages.size()))
      messages.push_back(NtlmMessageType(record));
    EXPECT_EQ(messages, c.messages) << c.password;
    EXPECT_FALSE(log.contains(c.password)) << c.password;
  }
}

// One NTLM handshake at a time in the process: a second one begins only once the first has its
// final answer, which the proxy holds back here.
TEST_F(HttpCommunicatorTest, NtlmHandshakesTakeTurns) {
  constexpr int kHeldMs = 2000;
  velmora_test::ServiceProcess proxy;
  StartService(proxy, "proxy", R"({"proxy": {"user": "CORP\\proxy-user", "password": "Pr0xy-Pass",
      "scheme": "NTLM"}, "routes": [{"path": "/held.bin", "body": "held", "delayMs": )" +
                                   std::to_string(kHeldMs) + R"(},
      {"path": "/a.bin", "body": "via proxy"}]})");
  UseProxy(proxy.port());
  const int port = proxy.port();
  // Each thread has its own settings and communicator, since a communicator may change its
  // settings; the proxy manager alone is shared. Failures come back as the text "failed", which
  // the comparison in the test thread then reports.
  auto fetch = [this, port](const std::string& path) {
    return std::async(std::launch::async, [this, port, path] {
      dle::DownloadSettings settings;
      settings.host = "127.0.0.1";
      settings.port = static_cast<uint64_t>(port);
      settings.path = path;
      settings.preference.proxyUserName = "CORP\\proxy-user";
      settings.preference.proxyPassword = "Pr0xy-Pass";
      HttpCommunicator communicator;
      std::string body;
      if (!communicator.init(&proxy_, &settings) || !communicator.initHttpDownloadWholeFile() ||
          ReadAll(communicator, &body) != dle::HTTP_DOWNLOAD_COMPLETED)
        return std::string("failed");
      return body;
    });
  };
  auto first = fetch("held.bin");
  // The first handshake's answer is in: its final answer is being held.
  int64_t answeredMs = 0;
  // Waits for the proxy's record of the authenticate message for /held.bin. The time kept is the
  // proxy's own, so it can be compared with the later one without a second clock.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        for (const auto& record : Records("proxy"))
          if (record["path"] == "/held.bin" && NtlmMessageType(record) == 3)
            answeredMs = record["receivedMs"].asInt64();
        return answeredMs != 0;
      },
      30000, 20));
  auto second = fetch("a.bin");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), "held");
  EXPECT_EQ(second.get(), "via proxy");
  // Stays 0 if the second download sent no negotiate message, in which case there is no order to
  // check.
  int64_t negotiatedMs = 0;
  for (const auto& record : Records("proxy"))
    if (record["path"] == "/a.bin" && NtlmMessageType(record) == 1)
      negotiatedMs = record["receivedMs"].asInt64();
  ASSERT_NE(negotiatedMs, 0);
  // If the first answer came in at 5000, the second handshake may not begin before 7000; a smaller
  // value would mean that the two overlapped.
  EXPECT_GE(negotiatedMs, answeredMs + kHeldMs);
}

// A name under "invalid" (a service the installation has not configured) is never looked up:
// not as the download's host, not as the proxy's, not as the target of a redirect libcurl would
// follow. The request fails as one whose name does not resolve, and the log says only that the
// service is not configured. An ordinary name, looked up, shows that the watch sees look-ups.
TEST_F(HttpCommunicatorTest, UnconfiguredServicesAreNeverLookedUp) {
  // Both ways of sending a request are covered: the size request and the download itself.
  enum class Call { Head, Get };
  // The rows vary where the name stands and how it is written: upper case, a final dot, a redirect
  // without a scheme. A refused request must carry the same curl code as a real failed look-up,
  // and a bad proxy name has a code of its own. The last row has refused set to false and fails
  // through a real look-up with that same code, so only the message and the query count tell it
  // from the others.
  const struct {
    const char* host;
    const char* proxy;
    const char* redirect;  // served by a stand-in on this machine
    Call call;
    int curlCode;
    bool refused;
  } cases[] = {
      {"cdn.velmora-services.invalid", "", "", Call::Get, CURLE_COULDNT_RESOLVE_HOST, true},
      {"CDN.VELMORA-SERVICES.INVALID.", "", "", Call::Head, CURLE_COULDNT_RESOLVE_HOST, true},
      {"127.0.0.1", "proxy.velmora-services.invalid", "", Call::Get, CURLE_COULDNT_RESOLVE_PROXY,
       true},
      {"127.0.0.1", "", "http://cdn.velmora-services.invalid/a.bin", Call::Get,
       CURLE_COULDNT_RESOLVE_HOST, true},
      {"127.0.0.1", "", "//Cdn.Velmora-Services.Invalid./a.bin", Call::Head,
       CURLE_COULDNT_RESOLVE_HOST, true},
      {"cdn.example.test", "", "", Call::Get, CURLE_COULDNT_RESOLVE_HOST, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string label = std::string(c.host) + " " + c.proxy + " " + c.redirect;
    const std::string records = "redirect-" + std::to_string(++row);
    // Makes no checks itself but returns what it saw as text: outcome, kind, extended code,
    // message and number of requests, separated by "|", then a line break and the logged messages.
    // The test takes this apart below.
    auto body = [&]() -> std::string {
      // The stand-in runs inside the watched network, where the communicator can reach it.
      velmora_test::ServiceProcess service;
      std::string error;
      download_.host = c.host;
      download_.isHttps = 0;
      if (*c.redirect != '\0') {
        const std::string script = work_.path() + "/" + records + ".json";
        if (!velmora_test::WriteFile(script, std::string(R"({"routes": [{"path": "/a.bin", )") +
                                                 R"("redirect": ")" + c.redirect + R"("}]})") ||
            !service.Start(VELMORA_SERVICES_PATH,
                           {"--script", script, "--record", RecordPath(records),
                            "--exit-on-stdin-eof"},
                           &error)) {
          return "no stand-in: " + error;
        }
        download_.port = static_cast<uint64_t>(service.port());
      }
      if (*c.proxy != '\0') {
        auto proxy = std::make_shared<platform::ProxySettings>();
        proxy->host = c.proxy;
        proxy->port = 3128;
        proxy->kind = "http";
        proxy_ = std::make_unique<dle::ProxyManager>();
        proxy_->setGProxyDict(proxy);
      }
      velmora_test::LogCapture log;
      HttpCommunicator communicator;
      if (!communicator.init(&proxy_, &download_)) return "no init";
      std::string outcome;
      if (c.call == Call::Head) {
        uint64_t size = 0;
        outcome = communicator.getRemoteFileSize(size) ? "passed" : "failed";
      } else if (communicator.initHttpDownloadWholeFile()) {
        std::string data;
        outcome = ReadAll(communicator, &data) == dle::HTTP_READ_ERROR ? "failed" : "passed";
      } else {
        outcome = "failed";
      }
      const dle::DownloadError last = communicator.getLastError();
      std::string errors;
      for (const std::string& message : log.messages(50)) errors += message + "\n";
      return outcome + "|" + std::to_string(last.kind) + "|" +
             std::to_string(last.extendedCode) + "|" + last.message + "|" +
             std::to_string(NewRecords(records, *c.redirect != '\0' ? 1 : 0).size()) + "\n" +
             errors;
    };
    velmora_test::ResolverWatch watch;
    std::string why;
    // Where look-ups cannot be watched the test is skipped with the reason, since a count of 0
    // would prove nothing.
    if (!velmora_test::WatchResolver(body, &watch, &why)) GTEST_SKIP() << why;
    // Cut at the first line break, which stays at the front of errors; that is why the expected
    // log text below begins with one.
    const std::string head = watch.output.substr(0, watch.output.find('\n'));
    const std::string errors = watch.output.substr(head.size());
    // CURLE_COULDNT_RESOLVE_HOST is 6, so for the first row this is "failed|", the kind, then
    // "|6|". The message and the request count follow it in head.
    const std::string failed = "failed|" + std::to_string(Kind::ERROR_HTTP_SERVER_UNREACHABLE) +
                               "|" + std::to_string(c.curlCode) + "|";
    // A redirect is asked for once; the name it leads to never.
    const std::string requests = *c.redirect != '\0' ? "1" : "0";
    if (c.refused) {
      EXPECT_EQ(head, failed + platform::kServiceNotConfigured + "|" + requests) << label;
      EXPECT_EQ(watch.queries, 0) << label;
      // Compared whole, so a further line, for instance one that gives the name, fails the test.
      EXPECT_EQ(errors, std::string("\n") + platform::kServiceNotConfigured + "\n") << label;
    } else {
      // Only the prefix is compared, as the message of a real look-up failure is not fixed here;
      // it merely has to differ from the text for a service that is not configured.
      EXPECT_EQ(head.compare(0, failed.size(), failed), 0) << label << ": " << head;
      EXPECT_NE(head, failed + platform::kServiceNotConfigured + "|" + requests) << label;
      EXPECT_GT(watch.queries, 0) << label;
    }
  }
}

}  // namespace
