/*
 * Drives HTTPConnector end to end against services on loopback and checks four things: the
 * returned code, the caller's headers and body, what the service recorded, and what was logged.
 * The fixture saves the process-wide settings, allows plain http to loopback, captures log lines,
 * and puts the settings back afterwards. A test starts a service with a JSON script, sends
 * requests to its port, then reads the service's record file. Replies that need exact bytes come
 * from a small raw socket server. URL parsing, proxy settings and log redaction are plain
 * functions, so their tests call them directly with no fixture or service.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GzipData.h"
#include "HTTPConnector.h"
#include "HTTPLogRedaction.h"
#include "LogCallback.h"
#include "ServiceProcess.h"
#include "ServiceWaits.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Settings.h"

namespace {

using quenta::HTTPConnector;
using quenta::HTTPParameterMap;
using quenta::HTTPRequestInfo;
using Clock = std::chrono::steady_clock;

// ---- captured log lines of the utility library ----

std::mutex g_logLinesLock;
// Guarded by g_logLinesLock, because requests also run on the connector's own thread and on
// threads the tests start, and they log from there.
std::vector<std::string> g_logLines;

// Declared apart from its definition because GCC takes this attribute on a declaration only. The
// format is the sixth parameter and its arguments start at the seventh, so the compiler can check
// calls against them.
int64_t CaptureLogLine(uint64_t level, const char*, const char* tag, const char*, const char*,
                       const char* format, ...) __attribute__((format(printf, 6, 7)));
// Stores one line as level, blank, tag, colon, message: level 30 with tag HTTPConnector gives "30
// HTTPConnector: ...". Tests search for that prefix, so changing the layout here breaks their
// expectations.
int64_t CaptureLogLine(uint64_t level, const char*, const char* tag, const char*, const char*,
                       const char* format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  // The text is formatted before the lock is taken, so only the append is serialised. vsnprintf
  // cuts a message at 8191 characters plus the terminator, so a test can't look for text beyond
  // that.
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(g_logLinesLock);
  g_logLines.push_back(std::to_string(level) + " " + (tag ? tag : "") + ": " + buffer);
  return 0;
}

// Builds one string from the lines so far while holding the lock. The result is a copy, so callers
// can search it while other threads go on logging, but it doesn't grow with later lines.
std::string CapturedLog() {
  std::lock_guard<std::mutex> guard(g_logLinesLock);
  std::string all;
  for (const auto& line : g_logLines) all += line + "\n";
  return all;
}

// Called between cases in one test so that a message found afterwards must come from the current
// case.
void ClearLog() {
  std::lock_guard<std::mutex> guard(g_logLinesLock);
  g_logLines.clear();
}

// ---- files ----

void WriteText(const std::string& path, const std::string& text) {
  // The stream is closed when the function returns, so the text is written out before a service is
  // started with this path. An existing file is replaced, not appended to.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

using velmora_test::ReadRecords;

// ---- asynchronous results ----

struct AsyncOutcome {
  // Guards the fields below, which the callback writes and the test thread waits for. Tests read
  // the results without it only once WaitFor has returned true.
  std::mutex lock;
  std::condition_variable done;
  bool called = false;
  // Starts at a value that no test expects, so a result that was never delivered can't pass for
  // success, which is 0.
  int32_t result = -1;
  HTTPParameterMap headers;
  std::string body;

  // Returns true as soon as the callback has run, even if it ran before this call, because the
  // predicate is tested before waiting. The predicate also absorbs spurious wake-ups; false means
  // that the time ran out.
  bool WaitFor(int milliseconds) {
    std::unique_lock<std::mutex> guard(lock);
    return done.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return called; });
  }
};

// Completion callback for the asynchronous tests; userData must point to an AsyncOutcome that is
// still alive when the request ends. It copies the headers and body, so the test can read them
// after the callback has returned.
void OnAsyncDone(int32_t result, const HTTPParameterMap& headers, const std::string& body,
                 void* userData) {
  auto* outcome = static_cast<AsyncOutcome*>(userData);
  std::lock_guard<std::mutex> guard(outcome->lock);
  outcome->called = true;
  outcome->result = result;
  outcome->headers = headers;
  outcome->body = body;
  // Notified with the lock still held, so a waiter can't return from WaitFor and destroy the
  // outcome while this call is still using the condition variable.
  outcome->done.notify_all();
}

// Uses the steady clock, so a change of the system time during a test can't distort the limits
// checked with it.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- a raw loopback server, for replies no HTTP server library would send ----

// Listens on 127.0.0.1 (an ephemeral port) and answers every connection alike: it reads the
// request head, writes the reply byte for byte and closes. An empty reply closes without a word.
// Stopped and joined at destruction; every wait in it is bounded.
class RawReplyServer {
 public:
  // Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
  // getsockname. If any step fails, the port stays 0 and no thread is started, so tests check
  // port() before sending.
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    // Set before the thread starts, and the socket is already listening by then, so a client may
    // connect as soon as the constructor returns.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters: the flag ends the loops, the join makes sure that the thread no longer
  // polls the listener, and only then is the descriptor closed. Closing it first could leave the
  // thread polling a number that was already reused.
  ~RawReplyServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  int port() const { return port_; }  // 0: not listening

 private:
  // Waits up to 50 ms for the descriptor; false on time-out or when stopping.
  bool Ready(int fd, short events) const {
    // Once stop_ is set this returns false without polling, so loops that count failed waits run
    // out at once and don't hold up the destructor.
    pollfd entry{fd, events, 0};
    return !stop_.load() && poll(&entry, 1, 50) > 0;
  }

  // Serves one connection at a time, so a second client waits in the listen backlog until the
  // first has been answered. The stop flag is looked at again after each 50 ms wait.
  void Serve() {
    while (!stop_.load()) {
      if (!Ready(listener_, POLLIN)) continue;
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A client may be gone again between poll and accept, so a failed accept leads to the next
      // round and doesn't end the server.
      if (connection < 0) continue;
      Answer(connection);
      close(connection);
    }
  }

  // Works in three phases: read the request head, send the reply, then drain until the client
  // closes. Each phase gives up after 100 fruitless waits of up to 50 ms, about 5 seconds of
  // silence.
  void Answer(int connection) {
    std::string head;
    char buffer[4096];
    // The blank line that ends the head may arrive split over two reads, so the search runs over
    // everything collected and not just the newest piece.
    for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 100;) {
      if (!Ready(connection, POLLIN)) {
        ++waits;
        continue;
      }
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      // The client closed or the read failed before the head was complete; nothing is sent and the
      // caller closes the connection.
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    size_t sent = 0;
    for (int waits = 0; sent < reply_.size() && waits < 100;) {
      if (!Ready(connection, POLLOUT)) {
        ++waits;
        continue;
      }
      // One send may take only part of a large reply, so the loop goes on from the count sent.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it,
      // SIGPIPE could end the whole test process when a client stops reading early.
      ssize_t n = send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // Half-close and wait for the client's end, so that the close sends no reset.
    shutdown(connection, SHUT_WR);
    for (int waits = 0; waits < 100;) {
      if (!Ready(connection, POLLIN)) {
        ++waits;
        continue;
      }
      // Whatever the client still sends is thrown away. Zero means that it closed its end, which
      // is the normal way out.
      if (recv(connection, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  // Sent exactly as given, so the test supplies the status line, header lines and blank line
  // itself, or leaves them out on purpose.
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the fixture: a stand-in service per test, loopback http allowed ----

class HTTPConnectorTest : public ::testing::Test {
 protected:
  // Runs before each test: saves the settings first, so that TearDown restores the state from
  // before any change, and clears the log last, so that a test sees only its own lines.
  void SetUp() override {
    saved_ = platform::GetSettings();
    // The directory carries the test's name without its suite, so tests deriving from this fixture
    // need names that differ if they're to keep separate files.
    work_ = velmora_test::TempRoot() + "/http-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Fresh for every run of the test, so the record holds this run's requests only.
    velmora_test::RemoveTree(work_);
    mkdir(work_.c_str(), 0700);
    ChangeSettings([](platform::Settings& settings) { settings.allowLoopbackHttp = true; });
    quenta::SetModuleLogCallback(CaptureLogLine, nullptr);
    ClearLog();
  }

  // Settings and log callback belong to the process, not to the fixture. If they stayed, a later
  // test could inherit a proxy, an extra CA or the permission for plain http.
  void TearDown() override {
    quenta::SetModuleLogCallback(nullptr, nullptr);
    platform::InstallSettings(saved_);
  }

  // Reads the current settings, lets the caller edit a copy and installs the whole copy. Fields
  // the caller doesn't touch keep their values, so several calls in one test add up.
  void ChangeSettings(const std::function<void(platform::Settings&)>& change) {
    platform::Settings settings = platform::GetSettings();
    change(settings);
    platform::InstallSettings(settings);
  }

  // Adds the test CA's certificate file to the settings, without which the services' certificates
  // are refused. Call it before sending the https request that relies on it.
  void TrustTestCA() {
    const std::string caFile = velmora_test::TlsPki().Get("ca").certPath;
    ChangeSettings([&](platform::Settings& settings) { settings.caFile = caFile; });
  }

  // Starts a service with the script; its requests are recorded in <work>/<name>.jsonl.
  void Start(velmora_test::ServiceProcess& service, const std::string& name,
             const std::string& script, const std::string& certificate = std::string()) {
    // Script and record file are both named after the service, so two services in one test need
    // different names or they'd share these files.
    const std::string scriptPath = work_ + "/" + name + ".json";
    WriteText(scriptPath, script);
    std::vector<std::string> arguments = {"--script", scriptPath, "--record", RecordPath(name),
                                          "--exit-on-stdin-eof"};
    // With a certificate name the service gets that identity's certificate and key and speaks TLS;
    // without one it serves plain http.
    if (!certificate.empty()) {
      const auto& identity = velmora_test::TlsPki().Get(certificate);
      arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
    }
    std::string error;
    // A failed ASSERT in a helper marks the test as failed but leaves only this helper; the test
    // body continues with its next statement.
    ASSERT_TRUE(service.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;
  }

  // Starts the fixture's own service under the name "plain", which is also the name that Records()
  // reads by default.
  void StartPlain(const std::string& script) { Start(plain_, "plain", script); }

  // Start passes this same path to the service, so the writing and the reading side can't drift
  // apart.
  std::string RecordPath(const std::string& name) const { return work_ + "/" + name + ".jsonl"; }
  // Reads the file anew at each call, so the result is a snapshot: entries recorded later need
  // another call.
  std::vector<Json::Value> Records(const std::string& name = "plain") const {
    return ReadRecords(RecordPath(name));
  }
  // Until the plain service has received count requests (it records each on arrival).
  bool WaitForRequests(size_t count) const {
    // Polls the record file for up to 10 seconds. Tests use it to be sure that a request has
    // reached the service before they cancel it or stop the service.
    return velmora_test::WaitUntil([&] { return Records().size() >= count; }, 10000);
  }

  // Replaces the running plain service's script through its control endpoint.
  void Script(const std::string& script) {
    // Needed when a script must contain the service's own port, which is known only after it has
    // started: start with an empty script, then replace it here.
    HTTPConnector connector;
    HTTPRequestInfo request = Plain("/__control/script", "POST");
    request.body = script;
    HTTPParameterMap headers;
    std::string body;
    ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0) << body;
    // This request logs lines of its own, so they are dropped before the test looks for what its
    // requests logged.
    ClearLog();
  }

  // Builds a request to the plain service. The port is read at this moment, so the service must be
  // running already.
  HTTPRequestInfo Plain(const std::string& path, const std::string& method = "GET",
                        const std::string& host = "127.0.0.1") const {
    HTTPRequestInfo request;
    request.urlBase = "http://" + host;
    request.port = plain_.port();
    request.path = path;
    request.method = method;
    // Short enough that a hanging request fails its test quickly; tests that need a stalled
    // request to outlive the service's delay raise it.
    request.timeoutSeconds = 5;
    return request;
  }

  // The same address as a single string, for scripts that redirect to it and for comparing
  // absolute request targets.
  std::string PlainURL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(plain_.port()) + path;
  }

  // Like Plain but over https. It takes the service as an argument because secure services are
  // local to their tests, not fixture members.
  static HTTPRequestInfo Secure(const velmora_test::ServiceProcess& service,
                                const std::string& path, const std::string& host = "127.0.0.1") {
    HTTPRequestInfo request;
    request.urlBase = "https://" + host;
    request.port = service.port();
    request.path = path;
    request.method = "GET";
    request.timeoutSeconds = 5;
    return request;
  }

  // The settings as they were before the test, installed again by TearDown.
  platform::Settings saved_;
  std::string work_;
  velmora_test::ServiceProcess plain_;
};

// ---- requests and replies ----

TEST_F(HTTPConnectorTest, GetSendsDefaultAndCallerHeadersAndReturnsTheReply) {
  StartPlain(R"({"routes": [{"path": "/hello", "body": "hello there",
                             "headers": {"X-Reply": "yes"}}]})");
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/hello?x=1");
  request.headers["X-Custom"] = "custom value";
  HTTPParameterMap headers;
  // Starts with text so that the check below proves the reply replaces the caller's body and isn't
  // appended to it.
  std::string body = "old";
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(body, "hello there");
  EXPECT_EQ(headers["X-Reply"], "yes");
  EXPECT_EQ(connector.GetLastHTTPStatusCode(), 200);

  auto records = Records();
  // Exactly one request must have arrived; a hidden retry would show up here as a second record.
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& sent = records[0];
  EXPECT_EQ(sent["method"].asString(), "GET");
  EXPECT_EQ(sent["target"].asString(), "/hello?x=1");
  EXPECT_EQ(sent["headers"]["User-Agent"].asString(), "Velmora");
  EXPECT_EQ(sent["headers"]["Content-Type"].asString(), "text/xml; charset=utf-8");
  EXPECT_EQ(sent["headers"]["Connection"].asString(), "close");
  EXPECT_EQ(sent["headers"]["X-Custom"].asString(), "custom value");
  // The header must be missing by default; a later test shows it being sent once compression is
  // asked for.
  EXPECT_FALSE(sent["headers"].isMember("Accept-Encoding"));
  EXPECT_EQ(sent["bodySize"].asInt(), 0);
  const std::string log = CapturedLog();
  EXPECT_NE(log.find("30 HTTPConnector: HTTP status code received: 200."), std::string::npos)
      << log;
  EXPECT_NE(log.find("No default proxy present on machine"), std::string::npos);
}

TEST_F(HTTPConnectorTest, BodiesGoOnlyWithPutAndPost) {
  StartPlain(R"({"routes": [{"path": "/echo", "body": "done"}]})");
  // Each case pairs a method and body with what the service must see. A null contentLength means
  // that the header must be missing altogether, which differs from a length of 0.
  struct Case {
    const char* method;
    const char* body;
    int bodySize;
    const char* contentLength;  // null: no header
  };
  const Case cases[] = {
      {"POST", "<a>forty-two bytes of xml in the body</a>", 41, "41"},
      {"PUT", "put body", 8, "8"},
      {"GET", "ignored body", 0, nullptr},
      {"POST", "", 0, nullptr},
      {"HEAD", "ignored body", 0, nullptr},
  };
  for (const Case& c : cases) {
    HTTPConnector connector;
    HTTPRequestInfo request = Plain("/echo", c.method);
    request.body = c.body;
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0) << c.method;
    // The record grows over the loop, so the last entry is the one belonging to this case.
    const Json::Value sent = Records().back();
    EXPECT_EQ(sent["method"].asString(), c.method);
    EXPECT_EQ(sent["bodySize"].asInt(), c.bodySize) << c.method << " " << c.body;
    if (c.contentLength != nullptr) {
      EXPECT_EQ(sent["body"].asString(), c.body);
      // Right-aligned in five characters, as the server reads it past the blanks.
      EXPECT_EQ(sent["headers"]["Content-Length"].asString(), c.contentLength);
    } else {
      EXPECT_FALSE(sent["headers"].isMember("Content-Length")) << c.method;
    }
  }
}

TEST_F(HTTPConnectorTest, CallerHeadersReplaceDefaultsAndCompressionAsksForGzip) {
  StartPlain(R"({"routes": [{"path": "/x", "body": "x"}]})");
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/x");
  request.headers["User-Agent"] = "Caller/1.0";
  request.headers["Content-Type"] = "application/json";
  // A caller's header with an empty value isn't sent as an empty line; the check below expects it
  // to be left out.
  request.headers["X-Empty"] = "";
  request.compression = true;
  HTTPParameterMap headers;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  const Json::Value sent = Records().back()["headers"];
  EXPECT_EQ(sent["User-Agent"].asString(), "Caller/1.0");
  EXPECT_EQ(sent["Content-Type"].asString(), "application/json");
  EXPECT_EQ(sent["Accept-Encoding"].asString(), "compress, gzip");
  EXPECT_FALSE(sent.isMember("X-Empty"));
}

TEST_F(HTTPConnectorTest, HeaderValuesThatCouldAddLinesAreNotSent) {
  StartPlain(R"({"routes": [{"path": "/x", "body": "x"}]})");
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/x");
  // If this value were written as it stands, its line break would end the header and start a
  // second one named X-Injected. The whole header must go, so both names are checked.
  request.headers["X-Split"] = "a\r\nX-Injected: yes";
  // A blank isn't allowed in a header name. The request itself still succeeds; only the offending
  // headers are left out.
  request.headers["Bad Name"] = "value";
  HTTPParameterMap headers;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  const Json::Value sent = Records().back()["headers"];
  EXPECT_FALSE(sent.isMember("X-Split"));
  EXPECT_FALSE(sent.isMember("X-Injected"));
  EXPECT_FALSE(sent.isMember("Bad Name"));
}

TEST_F(HTTPConnectorTest, HTTPErrorStatusesAreTheResult) {
  StartPlain(R"({"routes": [{"path": "/missing", "status": 404, "body": "not here"},
                            {"path": "/busy", "status": 503, "headers": {"Retry-After": "7"}},
                            {"path": "/empty", "status": 204},
                            {"path": "/teapot", "status": 418}]})");
  // An error status is itself the result, so 404 comes back as 404, while the success status 204
  // comes back as 0.
  const struct {
    const char* path;
    int32_t result;
  } cases[] = {{"/missing", 404}, {"/busy", 503}, {"/empty", 0}, {"/teapot", 418}};
  for (const auto& c : cases) {
    HTTPConnector connector;
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(Plain(c.path), &headers, &body), c.result) << c.path;
    // The result 0 hides which success status it was, so 204 can be seen only through
    // GetLastHTTPStatusCode.
    EXPECT_EQ(connector.GetLastHTTPStatusCode(), c.result == 0 ? 204 : c.result);
  }
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/busy"), &headers, &body), 503);
  // Reply headers are handed over for an error status too, so a caller can still honour
  // Retry-After.
  EXPECT_EQ(headers["Retry-After"], "7");
  EXPECT_NE(CapturedLog().find("50 HTTPConnector: received response code 503"), std::string::npos);
}

TEST_F(HTTPConnectorTest, GzipBodiesAreDecodedWhateverTheHeaderCase) {
  // Holds no quotes or backslashes, because it is spliced into the JSON scripts below without
  // escaping.
  const std::string text = "<catalog>compressed text, repeated repeated repeated</catalog>";
  StartPlain(R"({"routes": [
      {"path": "/mixed", "body": ")" +
             text + R"(", "gzip": true, "gzipHeader": "Content-Encoding"},
      {"path": "/lower", "body": ")" +
             text + R"(", "gzip": true, "gzipHeader": "content-encoding"},
      {"path": "/upper", "body": ")" +
             text + R"(", "gzip": true, "gzipHeader": "CONTENT-ENCODING"}]})");
  for (const char* path : {"/mixed", "/lower", "/upper"}) {
    HTTPConnector connector;
    HTTPRequestInfo request = Plain(path);
    request.compression = true;
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0) << path;
    EXPECT_EQ(body, text) << path;  // decoded exactly once
  }
}

// Replies a server may send but no reader may take: what cannot be decoded or framed is refused
// as a bad response (68) with nothing of it given, and a connection that brings no HTTP/1.x
// reply is a stream error (65) like a drop.
TEST_F(HTTPConnectorTest, UnreadableRepliesAreRefused) {
  const std::string plain = "<catalog>compressed text, repeated repeated repeated</catalog>";
  const std::string gzip = velmora_test::GzipOf(plain);
  // One byte more than the limit once inflated. Zeros compress very well, and the check below
  // keeps the compressed form under 1 MiB (1 << 20 bytes), so the body's size on the wire stays
  // small.
  const std::string bomb = velmora_test::GzipOfZeros(quenta::kDefaultMaxInflatedSize + 1);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  // Builds a complete reply. The headers argument must end each of its lines with CRLF, since the
  // blank line that closes the head is added directly after it.
  const auto reply = [](const std::string& status, const std::string& headers,
                        const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  };
  // Content-Length counts the compressed bytes, as they travel on the wire, not the inflated text.
  const auto gzipped = [&reply](const std::string& status, const std::string& body) {
    return reply(
        status, "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
        body);
  };
  // Beginnings of the expected log lines, with the level in front; matching only the beginning
  // leaves the rest of each message free to vary.
  const char* const kBadGzip = "50 HTTPConnector: Refusing a gzip response body";
  const char* const kConflict = "50 HTTPConnector: Refusing a response with conflicting Content";
  const char* const kStream = "50 HTTPConnector: Stream error: ";
  // Two outcomes for the body need telling apart. A refused body leaves the caller's string empty,
  // while a stream error never touches it, so it still reads "stale". With an error status the
  // status remains the result even if the body can't be decoded, as the 503 case shows. Repeated
  // lengths are accepted when they agree (10 and 10) and refused when they differ (5 and 10), in
  // either order.
  const struct {
    const char* name;
    std::string reply;
    int32_t result;
    std::string body;    // "stale": the caller's body is left as it was
    const char* logged;  // null: nothing to look for
  } cases[] = {
      {"gzip", gzipped("200 OK", gzip), 0, plain, nullptr},
      {"not gzip", gzipped("200 OK", "this is not gzip"), 68, "", kBadGzip},
      {"cut gzip", gzipped("200 OK", gzip.substr(0, gzip.size() / 2)), 68, "", kBadGzip},
      {"gzip past the limit", gzipped("200 OK", bomb), 68, "", kBadGzip},
      {"not gzip with an error status", gzipped("503 Busy", "this is not gzip"), 503, "", kBadGzip},
      {"two lengths", reply("200 OK", "Content-Length: 5\r\nContent-Length: 10\r\n", "0123456789"),
       68, "", kConflict},
      {"two lengths, longer first",
       reply("200 OK", "Content-Length: 10\r\nContent-Length: 5\r\n", "0123456789"), 68, "",
       kConflict},
      {"two lengths in a list", reply("200 OK", "Content-Length: 5, 10\r\n", "0123456789"), 68, "",
       kConflict},
      {"a length twice",
       reply("200 OK", "Content-Length: 10\r\ncontent-length: 10\r\n", "0123456789"), 0,
       "0123456789", nullptr},
      {"a length twice in a list", reply("200 OK", "Content-Length: 10, 10\r\n", "0123456789"), 0,
       "0123456789", nullptr},
      {"closed without a reply", "", 65, "stale", kStream},
      {"not HTTP", "garbage\r\n", 65, "stale", kStream},
      {"unknown HTTP version", "HTTP/9.9 200 OK\r\n\r\nbody", 65, "stale", kStream},
      {"header too large", reply("200 OK", "X-Large: " + std::string(200000, 'a') + "\r\n", "x"),
       65, "stale", kStream},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nX-Partial: yes\r\n", 65, "stale",
       "50 HTTPConnector: Response Header is not complete."},
  };
  for (const auto& c : cases) {
    // Without this, a message from an earlier case could satisfy the search below.
    ClearLog();
    // A new server for each case, since a server gives the same reply to every connection.
    RawReplyServer server(c.reply);
    ASSERT_NE(server.port(), 0);
    HTTPConnector connector;
    HTTPRequestInfo request = Plain("/");
    // Plain fills in the fixture's service, which this test doesn't start, so the port is replaced
    // by the raw server's.
    request.port = server.port();
    HTTPParameterMap headers;
    std::string body = "stale";
    EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), c.result) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    if (c.logged != nullptr) {
      const std::string log = CapturedLog();
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
  }

  // The limit itself still decodes: the refusal above is the limit's.
  RawReplyServer server(
      gzipped("200 OK", velmora_test::GzipOfZeros(quenta::kDefaultMaxInflatedSize)));
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/");
  request.port = server.port();
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  // Size and content are both checked, so neither a truncated body nor stray bytes in it would
  // pass.
  EXPECT_EQ(body.size(), quenta::kDefaultMaxInflatedSize);
  EXPECT_EQ(body.find_first_not_of('\0'), std::string::npos);
}

// Response header names and values longer than 2,047 bytes are cut to that length, never
// dropped; UTF-8 text is cut before a character that would not fit whole.
TEST_F(HTTPConnectorTest, LongResponseHeadersAreCutTo2047Bytes) {
  // The euro sign, three bytes in UTF-8, serves to put one character across the limit.
  const std::string euro = "\xE2\x82\xAC";
  // The limit of 2047 applies to the name and the value separately. "X-" and 3000 letters make
  // 3002 bytes, of which "X-" and 2045 letters remain. A euro sign after 2045 bytes would end at
  // 2048, so it is dropped whole; after 2044 bytes it ends exactly at 2047 and stays.
  const struct {
    const char* name;
    std::string headerName;
    std::string value;
    std::string keptName;
    std::string keptValue;
  } cases[] = {
      {"value at the limit", "X-Long", std::string(2047, 'v'), "X-Long", std::string(2047, 'v')},
      {"value one past", "X-Long", std::string(2048, 'v'), "X-Long", std::string(2047, 'v')},
      {"long value", "X-Long", std::string(9000, 'v'), "X-Long", std::string(2047, 'v')},
      {"long name", "X-" + std::string(3000, 'n'), "short", "X-" + std::string(2045, 'n'),
       "short"},
      {"character across the limit", "X-Text", std::string(2045, 'v') + euro + "tail", "X-Text",
       std::string(2045, 'v')},
      {"character ending at the limit", "X-Text", std::string(2044, 'v') + euro + "tail",
       "X-Text", std::string(2044, 'v') + euro},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported in this round of the loop.
    SCOPED_TRACE(c.name);
    RawReplyServer server("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n" +
                          c.headerName + ": " + c.value + "\r\nX-After: yes\r\n\r\nok");
    ASSERT_NE(server.port(), 0);
    HTTPConnector connector;
    HTTPRequestInfo request = Plain("/");
    request.port = server.port();
    HTTPParameterMap headers;
    std::string body;
    ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(headers.count(c.keptName), 1u);
    EXPECT_EQ(headers[c.keptName], c.keptValue);
    // The header after the long one must arrive intact, which shows that the cut doesn't upset the
    // reading of the lines that follow.
    EXPECT_EQ(headers["X-After"], "yes");
  }
}

// ---- failures ----

TEST_F(HTTPConnectorTest, StalledServerTimesOutAndLeavesTheBody) {
  // The service waits 10 seconds and the request allows 1, so only the time-out can end it within
  // the 5 seconds checked below.
  StartPlain(R"({"routes": [{"path": "/stall", "delayMs": 10000, "body": "late"}]})");
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/stall");
  request.timeoutSeconds = 1;
  HTTPParameterMap headers;
  std::string body = "untouched";
  const auto start = Clock::now();
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 2);
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_EQ(body, "untouched");
  // No header had arrived when the time ran out, so the map stays empty as well.
  EXPECT_TRUE(headers.empty());
}

TEST_F(HTTPConnectorTest, DroppedConnectionsAreStreamErrors) {
  // One connection is dropped before any reply and one in the middle of the body. In both cases
  // the caller's body must stay untouched, so a partly received body is never handed over.
  StartPlain(R"({"routes": [{"path": "/drop", "drop": "beforeReply"},
                            {"path": "/half", "drop": "midBody", "body": "0123456789abcdef"}]})");
  for (const char* path : {"/drop", "/half"}) {
    HTTPConnector connector;
    HTTPParameterMap headers;
    std::string body = "untouched";
    EXPECT_EQ(connector.SendHTTPRequest(Plain(path), &headers, &body), 65) << path;
    EXPECT_EQ(body, "untouched") << path;
  }
  EXPECT_NE(CapturedLog().find("50 HTTPConnector: Stream error: "), std::string::npos);
}

TEST_F(HTTPConnectorTest, NobodyListeningIsAStreamError) {
  // Starting and stopping a service yields a port that was in use a moment ago and now has no
  // listener.
  StartPlain("{}");
  // Read before Stop. The request below is built by hand for the same reason: Plain would ask the
  // stopped service for its port.
  const int port = plain_.port();
  plain_.Stop();
  HTTPConnector connector;
  HTTPRequestInfo request;
  request.urlBase = "http://127.0.0.1";
  request.port = port;
  request.path = "/";
  request.method = "GET";
  request.timeoutSeconds = 5;
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 65);
}

TEST_F(HTTPConnectorTest, InvalidArgumentsAreRefused) {
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  // Each request lacks one required field: this one has no address, the next has no method. Both
  // are refused with 4.
  HTTPRequestInfo noBase;
  noBase.method = "GET";
  EXPECT_EQ(connector.SendHTTPRequest(noBase, &headers, &body), 4);
  HTTPRequestInfo noMethod;
  noMethod.urlBase = "https://127.0.0.1";
  EXPECT_EQ(connector.SendHTTPRequest(noMethod, &headers, &body), 4);
  EXPECT_EQ(connector.SendHTTPRequest(noMethod, nullptr, &body), 4);
  EXPECT_NE(CapturedLog().find("50 HTTPConnector: Invalid arguments to SendHTTPRequest"),
            std::string::npos);
  AsyncOutcome outcome;
  EXPECT_EQ(connector.SendHTTPRequestAsync(noMethod, &outcome, &OnAsyncDone), 4);
  EXPECT_NE(CapturedLog().find("SendHTTPRequestAsync: Invalid arguments"), std::string::npos);
  // A refusal is reported by the return value alone; the callback isn't called as well.
  EXPECT_FALSE(outcome.called);
}

TEST_F(HTTPConnectorTest, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  StartPlain(R"({"routes": [{"path": "/x", "body": "x"}]})");
  HTTPParameterMap headers;
  std::string body;
  {
    // Only 127.0.0.1, localhost and [::1] count; 127.0.0.2 keeps even a broken check local.
    HTTPConnector connector;
    HTTPRequestInfo request = Plain("/x");
    // The port is that of the running service, yet the address isn't among the permitted loopback
    // names, so the request is refused with 5 even though plain http is allowed at this point.
    request.urlBase = "http://127.0.0.2";
    EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 5);
  }
  ChangeSettings([](platform::Settings& settings) { settings.allowLoopbackHttp = false; });
  {
    HTTPConnector connector;
    EXPECT_EQ(connector.SendHTTPRequest(Plain("/x"), &headers, &body), 5);
  }
  // Neither attempt reached the service, so the refusal happens before anything is sent.
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(CapturedLog().find("Refusing to send an HTTP request to"), std::string::npos);
}

// ---- redirects ----

TEST_F(HTTPConnectorTest, RedirectsAreFollowedUpToFive) {
  // Each path redirects to the next lower one, with the statuses 301, 307 and 308 mixed in. From
  // /r5 it takes five redirects to reach /final; from /r6 it would take six.
  StartPlain(R"({"routes": [
      {"path": "/r6", "redirect": "/r5"}, {"path": "/r5", "redirect": "/r4", "status": 301},
      {"path": "/r4", "redirect": "/r3", "status": 307}, {"path": "/r3", "redirect": "/r2"},
      {"path": "/r2", "redirect": "/r1", "status": 308}, {"path": "/r1", "redirect": "/final"},
      {"path": "/final", "body": "arrived"}]})");
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/r5"), &headers, &body), 0);
  EXPECT_EQ(body, "arrived");
  // Six requests: the first one and the five that follow redirects.
  EXPECT_EQ(Records().size(), 6u);

  body = "kept";
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/r6"), &headers, &body), 68);
  // Giving up on a chain leaves the caller's body as it was.
  EXPECT_EQ(body, "kept");
  EXPECT_EQ(Records().size(), 12u);  // the sixth redirect is not followed
  EXPECT_EQ(Records().back()["path"].asString(), "/r1");
}

TEST_F(HTTPConnectorTest, SeeOtherTurnsPostIntoGet) {
  // Two redirects to the same target that differ in status only: after 303 the POST becomes a GET
  // without a body, after 307 method and body are sent again unchanged.
  StartPlain(R"({"routes": [{"path": "/submit", "redirect": "/result", "status": 303},
                            {"path": "/keep", "redirect": "/result", "status": 307},
                            {"path": "/result", "body": "seen"}]})");
  HTTPConnector connector;
  HTTPRequestInfo request = Plain("/submit", "POST");
  request.body = "payload";
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(Records().back()["method"].asString(), "GET");
  EXPECT_EQ(Records().back()["bodySize"].asInt(), 0);
  request.path = "/keep";
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(Records().back()["method"].asString(), "POST");
  EXPECT_EQ(Records().back()["body"].asString(), "payload");
}

TEST_F(HTTPConnectorTest, RedirectToAnotherHostDropsCredentials) {
  // Started with an empty script because the address for "/away" contains the port, which isn't
  // known before the service runs.
  StartPlain("{}");
  Script(R"({"routes": [{"path": "/same", "redirect": "/landing"},
                        {"path": "/away", "redirect": ")" +
         PlainURL("/landing", "localhost") + R"("},
                        {"path": "/landing", "body": "landed"}]})");
  HTTPRequestInfo request = Plain("/same");
  // The last header is the control: Accept-Language must survive a change of host, while the four
  // others must not. X-Custom is dropped too, though its name doesn't mark it as a credential.
  request.headers = {{"Authorization", "Bearer secret-token"},
                     {"Cookie", "session=abc"},
                     {"X-Api-Key", "key-123"},
                     {"X-Custom", "custom"},
                     {"Accept-Language", "en"}};
  HTTPParameterMap headers;
  std::string body;
  HTTPConnector connector;
  ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  Json::Value landed = Records().back();
  EXPECT_EQ(landed["host"].asString(), "127.0.0.1");
  EXPECT_EQ(landed["headers"]["Authorization"].asString(), "Bearer secret-token");
  EXPECT_EQ(landed["headers"]["Cookie"].asString(), "session=abc");

  request.path = "/away";
  ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(body, "landed");
  landed = Records().back();
  EXPECT_EQ(landed["path"].asString(), "/landing");
  EXPECT_EQ(landed["host"].asString(), "localhost");
  for (const char* name : {"Authorization", "Cookie", "X-Api-Key", "X-Custom"}) {
    EXPECT_FALSE(landed["headers"].isMember(name)) << name;
  }
  EXPECT_EQ(landed["headers"]["Accept-Language"].asString(), "en");
  // The connector's own default headers are still sent to the new host.
  EXPECT_EQ(landed["headers"]["User-Agent"].asString(), "Velmora");
}

TEST_F(HTTPConnectorTest, RedirectFromHttpsToHttpIsRefused) {
  TrustTestCA();
  StartPlain(R"({"routes": [{"path": "/plain", "body": "should not be reached"}]})");
  velmora_test::ServiceProcess secure;
  Start(secure, "secure",
        R"({"routes": [{"path": "/down", "redirect": ")" + PlainURL("/plain") + R"("},
                       {"path": "/up", "redirect": "/ok"}, {"path": "/ok", "body": "ok"}]})",
        "server");
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  // Refused with the same result as too many redirects. The empty record checked next proves that
  // the plain service was never contacted.
  EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/down"), &headers, &body), 68);
  EXPECT_TRUE(Records().empty());
  // The control case: a redirect that stays on https is followed, so the refusal above comes from
  // the change to http.
  EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/up"), &headers, &body), 0);
  EXPECT_EQ(body, "ok");
}

// ---- proxies ----

class HTTPConnectorProxyTest : public HTTPConnectorTest {
 protected:
  // Makes the plain service act as a proxy that demands credentials and points the settings at it.
  // rejectCount is how many requests with correct credentials it still turns away.
  void UseProxyScript(int rejectCount) {
    StartPlain(R"({"proxy": {"user": "proxy-user", "password": "proxy-pass", "rejectCount": )" +
               std::to_string(rejectCount) +
               R"(}, "routes": [{"path": "/through", "body": "via proxy"}]})");
    // The port exists only once the service has started, so the settings can't be changed before
    // StartPlain.
    const int port = plain_.port();
    ChangeSettings([port](platform::Settings& settings) {
      settings.proxy.host = "127.0.0.1";
      settings.proxy.port = port;
      settings.proxy.kind = "http";
    });
  }
};

TEST_F(HTTPConnectorProxyTest, ProxyChallengeIsAnsweredWithTheProxyCredentials) {
  UseProxyScript(0);
  HTTPConnector connector;
  EXPECT_TRUE(connector.SetProxyCredentials("proxy-user", "proxy-pass"));
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/through"), &headers, &body), 0);
  EXPECT_EQ(body, "via proxy");
  auto records = Records();
  // The first request goes out without credentials and is answered with 407; the second carries
  // them and gets through.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_TRUE(record["proxyForm"].asBool());
    // A request to a proxy names the full address in its request line, not just the path.
    EXPECT_EQ(record["target"].asString(), PlainURL("/through"));
  }
  EXPECT_FALSE(records[0]["headers"].isMember("Proxy-Authorization"));
  EXPECT_EQ(records[1]["headers"]["Proxy-Authorization"].asString(),
            "Basic cHJveHktdXNlcjpwcm94eS1wYXNz");
  const std::string log = CapturedLog();
  EXPECT_NE(log.find("Proxy Detected - Direct (http)"), std::string::npos);
  EXPECT_NE(log.find("HTTP Request Status code received: 407. The proxy requires authentication."),
            std::string::npos);
  // The encoded credentials must not show up in the log either, since they can be turned back into
  // the password.
  EXPECT_EQ(log.find("cHJveHktdXNlcjpwcm94eS1wYXNz"), std::string::npos);
}

TEST_F(HTTPConnectorProxyTest, ProxyRetriesAreLimitedToTwo) {
  // The first request never carries credentials, so it costs one 407 in each case. With
  // rejectCount 1 the second request is refused as well and the third succeeds; with rejectCount 2
  // the third is refused too and the result is 191. Without a user name there is nothing new to
  // offer, so it ends after two requests.
  const struct {
    int rejectCount;
    const char* user;
    int32_t result;
    size_t requests;
  } cases[] = {
      {1, "proxy-user", 0, 3},      // 407, 407, then through
      {2, "proxy-user", 191, 3},    // 407 three times
      {0, "someone-else", 191, 3},  // wrong credentials
      {0, "", 191, 2},              // no proxy user: one retry only
  };
  for (const auto& c : cases) {
    // Removed before the service starts again under the same name, so the number of records covers
    // this case only.
    std::remove(RecordPath("plain").c_str());
    UseProxyScript(c.rejectCount);
    HTTPConnector connector;
    if (*c.user != '\0') connector.SetProxyCredentials(c.user, "proxy-pass");
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(Plain("/through"), &headers, &body), c.result)
        << c.rejectCount << " " << c.user;
    EXPECT_EQ(Records().size(), c.requests) << c.rejectCount << " " << c.user;
  }
}

TEST_F(HTTPConnectorProxyTest, HttpsGoesThroughTheProxyTunnel) {
  TrustTestCA();
  UseProxyScript(0);
  velmora_test::ServiceProcess secure;
  Start(secure, "secure", R"({"routes": [{"path": "/secret", "body": "tunnelled"}]})", "server");
  HTTPConnector connector;
  connector.SetProxyCredentials("proxy-user", "proxy-pass");
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/secret"), &headers, &body), 0);
  EXPECT_EQ(body, "tunnelled");
  // The proxy sees only requests to open the tunnel: one refused with 407 and one with
  // credentials. The request for /secret itself is recorded by the secure service.
  auto proxied = Records();
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[0]["method"].asString(), "CONNECT");
  EXPECT_EQ(proxied[1]["headers"]["Proxy-Authorization"].asString(),
            "Basic cHJveHktdXNlcjpwcm94eS1wYXNz");
  auto served = Records("secure");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0]["tls"].asBool());
  // Credentials for the proxy must end there; inside the tunnel they would reach the target
  // server.
  EXPECT_FALSE(served[0]["headers"].isMember("Proxy-Authorization"));
}

// A 401 behind a proxy that wanted credentials is answered once, with the (empty) server
// credentials, and that attempt's result stands.
TEST_F(HTTPConnectorProxyTest, ServerChallengeAfterProxyRetryIsAnsweredOnce) {
  // Counted out: "/guarded" takes one request answered with 407, one with proxy credentials
  // answered with 401, and one more that answers the server's challenge, three in all.
  // "/unanswerable" stops after the second, because no answer can be built for its scheme, and
  // returns 5 instead of the status.
  const struct {
    const char* path;
    int32_t result;
    size_t requests;
  } cases[] = {
      {"/guarded", 401, 3},
      {"/unanswerable", 5, 2},  // a challenge in no scheme that can be answered
  };
  for (const auto& c : cases) {
    std::remove(RecordPath("plain").c_str());
    StartPlain(R"({"proxy": {"user": "proxy-user", "password": "proxy-pass"}, "routes": [
        {"path": "/guarded", "status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"x\""}},
        {"path": "/unanswerable", "status": 401, "headers": {"WWW-Authenticate": "Mutual x"}}]})");
    const int port = plain_.port();
    ChangeSettings([port](platform::Settings& settings) {
      settings.proxy.host = "127.0.0.1";
      settings.proxy.port = port;
    });
    HTTPConnector connector;
    connector.SetProxyCredentials("proxy-user", "proxy-pass");
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(Plain(c.path), &headers, &body), c.result) << c.path;
    auto records = Records();
    ASSERT_EQ(records.size(), c.requests) << c.path;
    if (c.result == 401) {
      // The last attempt must carry the header even though no server credentials were set.
      EXPECT_TRUE(records.back()["headers"].isMember("Authorization"));
    }
  }
  EXPECT_NE(CapturedLog().find("Failed to create proxy authentication object. Stream error: "),
            std::string::npos);
}

// libcurl would take proxies from these; only the platform settings may name one.
TEST_F(HTTPConnectorProxyTest, ProxyEnvironmentVariablesAreIgnored) {
  StartPlain(R"({"routes": [{"path": "/direct", "body": "direct"}]})");
  // The upper-case HTTP_PROXY is left out because libcurl itself doesn't read it.
  const char* const names[] = {"http_proxy",  "https_proxy", "all_proxy", "ALL_PROXY",
                               "HTTPS_PROXY", "no_proxy",    "NO_PROXY"};
  for (const char* name : names) {
    // Port 9 (discard) has no listener here: a request sent there would fail.
    setenv(name, std::strstr(name, "no_") || std::strstr(name, "NO_") ? "*" : "http://127.0.0.1:9",
           1);
  }
  HTTPParameterMap headers;
  std::string body;
  {
    HTTPConnector connector;
    EXPECT_EQ(connector.SendHTTPRequest(Plain("/direct"), &headers, &body), 0);
    EXPECT_EQ(body, "direct");
    // proxyForm is false when the request line holds only the path, which means that the request
    // came directly and not as one to a proxy.
    EXPECT_FALSE(Records().back()["proxyForm"].asBool());
  }
  {
    // A configured proxy is used even though no_proxy names every host.
    const int port = plain_.port();
    ChangeSettings([port](platform::Settings& settings) {
      settings.proxy.host = "127.0.0.1";
      settings.proxy.port = port;
    });
    HTTPConnector connector;
    EXPECT_EQ(connector.SendHTTPRequest(Plain("/direct"), &headers, &body), 0);
    EXPECT_TRUE(Records().back()["proxyForm"].asBool());
  }
  // The environment belongs to the process, so the variables must go before other tests run. The
  // checks above are EXPECTs, which don't leave the test, so this line is reached even if one of
  // them fails.
  for (const char* name : names) unsetenv(name);
}

// libcurl would write the TLS session secrets to the file this variable names.
TEST_F(HTTPConnectorTest, TLSKeyLogVariableIsIgnored) {
  TrustTestCA();
  const std::string keyLog = work_ + "/keys.log";
  // Set before the connector is created, so the variable is in place for the whole life of the
  // connection.
  setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  velmora_test::ServiceProcess secure;
  Start(secure, "secure", R"({"routes": [{"path": "/tls", "body": "x"}]})", "server");
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/tls"), &headers, &body), 0);
  unsetenv("SSLKEYLOGFILE");
  // The request succeeded over TLS, yet the file must not exist.
  EXPECT_NE(access(keyLog.c_str(), F_OK), 0);
}

TEST_F(HTTPConnectorProxyTest, ProxyCredentialsNeedAUserName) {
  HTTPConnector connector;
  EXPECT_FALSE(connector.SetProxyCredentials("", "password"));
  EXPECT_NE(
      CapturedLog().find(
          "10 HTTPConnector: Empty userName while setting proxy credentials for HTTP request"),
      std::string::npos);
}

TEST(HTTPConnectorProxySetting, ReadsEnableHostAndPort) {
  // Covers the forms a switch can take: "1" turns the proxy on, while "0", a word such as "no", or
  // a missing entry leaves it off.
  const HTTPParameterMap proxies = {{"HTTPEnable", "1"},   {"HTTPProxy", "proxy.local"},
                                    {"HTTPPort", "3128"},  {"HTTPSEnable", "0"},
                                    {"SOCKSEnable", "no"}, {"HTTPSProxy", "ignored"}};
  std::string host;
  int32_t port = 0;
  EXPECT_TRUE(
      HTTPConnector::GetProxySetting(proxies, "HTTPEnable", "HTTPProxy", "HTTPPort", &host, &port));
  EXPECT_EQ(host, "proxy.local");
  EXPECT_EQ(port, 3128);
  EXPECT_FALSE(HTTPConnector::GetProxySetting(proxies, "HTTPSEnable", "HTTPSProxy", "HTTPSPort",
                                              &host, &port));
  // A caller that wants only the on or off answer may pass null for both the names and the
  // outputs.
  EXPECT_FALSE(
      HTTPConnector::GetProxySetting(proxies, "SOCKSEnable", nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(
      HTTPConnector::GetProxySetting(proxies, "Missing", nullptr, nullptr, nullptr, nullptr));
  // Shows that a number other than 1 also counts as on, and that a host name of 2000 characters is
  // cut to 1023.
  const HTTPParameterMap longHost = {{"E", "2"}, {"H", std::string(2000, 'h')}};
  EXPECT_TRUE(HTTPConnector::GetProxySetting(longHost, "E", "H", nullptr, &host, nullptr));
  EXPECT_EQ(host.size(), 1023u);
}

// ---- TLS ----

TEST_F(HTTPConnectorTest, TLSVerdicts) {
  TrustTestCA();
  const struct {
    const char* certificate;
    const char* host;
    bool trustTestCA;
    int32_t result;
  } cases[] = {
      {"server", "127.0.0.1", true, 0},     {"server", "localhost", true, 0},
      {"server", "127.0.0.1", false, 97},  // our CA is not in the system store
      {"expired", "127.0.0.1", true, 99},   {"foreign", "127.0.0.1", true, 97},
      {"wrongHost", "127.0.0.1", true, 70},
  };
  const std::string caFile = velmora_test::TlsPki().Get("ca").certPath;
  for (const auto& c : cases) {
    // Set in each round, since the settings persist over the loop and the third case has to run
    // without the test CA.
    ChangeSettings([&](platform::Settings& settings) {
      settings.caFile = c.trustTestCA ? caFile : std::string();
    });
    velmora_test::ServiceProcess secure;
    Start(secure, c.certificate, R"({"routes": [{"path": "/tls", "body": "secure body"}]})",
          c.certificate);
    HTTPConnector connector;
    HTTPParameterMap headers;
    std::string body = "untouched";
    EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/tls", c.host), &headers, &body), c.result)
        << c.certificate << " " << c.host << " trusted " << c.trustTestCA;
    // A connection refused for its certificate must leave the caller's body alone.
    EXPECT_EQ(body, c.result == 0 ? "secure body" : "untouched") << c.certificate;
  }
}

TEST_F(HTTPConnectorTest, UnreadableCAFileKeepsTheSystemStoreOnly) {
  // A missing CA file isn't fatal: the request still runs, but the test server's issuer is unknown
  // to the system store, hence 97.
  ChangeSettings(
      [this](platform::Settings& settings) { settings.caFile = work_ + "/no-such-ca.pem"; });
  velmora_test::ServiceProcess secure;
  Start(secure, "secure", R"({"routes": [{"path": "/tls", "body": "x"}]})", "server");
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Secure(secure, "/tls"), &headers, &body), 97);
  EXPECT_NE(CapturedLog().find("Trusting the system certificates only"), std::string::npos);
}

// ---- asynchronous requests and cancellation ----

TEST_F(HTTPConnectorTest, AsyncRequestCompletesThroughTheCallback) {
  // The delay of 300 ms keeps the first request running while the second is tried; with an
  // immediate reply the second could find the connector free.
  StartPlain(R"({"routes": [{"path": "/slowish", "delayMs": 300, "body": "async body",
                             "headers": {"X-Async": "1"}}]})");
  HTTPConnector connector;
  AsyncOutcome first;
  ASSERT_EQ(connector.SendHTTPRequestAsync(Plain("/slowish"), &first, &OnAsyncDone), 0);
  // A separate outcome, so that a callback for the refused request would be noticed.
  AsyncOutcome second;
  EXPECT_EQ(connector.SendHTTPRequestAsync(Plain("/slowish"), &second, &OnAsyncDone), 4);
  EXPECT_NE(CapturedLog().find("SendHTTPRequestAsync: Another async request already in progress "),
            std::string::npos);
  ASSERT_TRUE(first.WaitFor(5000));
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.body, "async body");
  EXPECT_EQ(first.headers["X-Async"], "1");
  EXPECT_FALSE(second.called);

  // Busy ends once the callback has returned; the connector takes the next request.
  AsyncOutcome third;
  const auto start = Clock::now();
  int32_t started = 4;
  // WaitFor can return while the callback is still on its way out, and the connector then still
  // answers 4. So the call is repeated every 10 ms for up to 5 seconds.
  while (started == 4 && MillisecondsSince(start) < 5000) {
    started = connector.SendHTTPRequestAsync(Plain("/slowish"), &third, &OnAsyncDone);
    if (started == 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(third.WaitFor(5000));
  EXPECT_EQ(third.result, 0);
}

TEST_F(HTTPConnectorTest, CancelEndsTheRunningRequest) {
  StartPlain(R"({"routes": [{"path": "/stall", "delayMs": 10000, "body": "late"}]})");
  HTTPConnector connector;
  AsyncOutcome outcome;
  HTTPRequestInfo request = Plain("/stall");
  // Longer than the service's delay of 10 seconds, so an end within 3 seconds can come from
  // neither the time-out nor the reply.
  request.timeoutSeconds = 30;
  ASSERT_EQ(connector.SendHTTPRequestAsync(request, &outcome, &OnAsyncDone), 0);
  // Waits for the request to arrive at the service, so that the cancel meets a request in progress
  // and not one that is still starting.
  ASSERT_TRUE(WaitForRequests(1));
  const auto start = Clock::now();
  connector.CancelRequest();
  ASSERT_TRUE(outcome.WaitFor(5000));
  EXPECT_LT(MillisecondsSince(start), 3000);
  // Unlike a destroyed connector, a cancelled request does call back, with 5 as its result.
  EXPECT_EQ(outcome.result, 5);

  // The same from another thread into a synchronous request.
  HTTPParameterMap headers;
  std::string body = "untouched";
  std::thread canceller([&] {
    // The count is 2 because the record still holds the first request. The cancel before this one
    // doesn't stick: the same connector accepts and sends a new request.
    EXPECT_TRUE(WaitForRequests(2));
    connector.CancelRequest();
  });
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 5);
  canceller.join();
  EXPECT_EQ(body, "untouched");
}

// A group's cancel ends its members' requests at once, and every request that joins before the
// group resumes; after that requests run as before.
TEST_F(HTTPConnectorTest, ServiceWaitsEndTheirRequestsUntilResumed) {
  StartPlain(R"({"routes": [{"path": "/stall", "delayMs": 10000, "body": "late"},
                            {"path": "/quick", "body": "quick"}]})");
  quenta::ServiceWaits group;
  HTTPRequestInfo stalled = Plain("/stall");
  stalled.timeoutSeconds = 30;
  HTTPParameterMap headers;
  std::string body;
  HTTPConnector member;
  // Cancels from a second thread because the request below blocks this one. It waits until the
  // service has seen the request, so the cancel hits it in flight.
  std::thread closer([&] {
    EXPECT_TRUE(WaitForRequests(1));
    group.cancel();
  });
  const auto start = Clock::now();
  {
    // Membership lasts as long as this object, and the inner scope ends it before the group is
    // used again.
    quenta::ServiceWaits::Member joined(&group, member);
    EXPECT_EQ(member.SendHTTPRequest(stalled, &headers, &body), 5);
  }
  closer.join();
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_TRUE(group.cancelled());

  HTTPConnector later;
  {
    // Joins while the group is still cancelled, so even a request that would finish at once ends
    // with 5.
    quenta::ServiceWaits::Member joined(&group, later);
    EXPECT_EQ(later.SendHTTPRequest(Plain("/quick"), &headers, &body), 5);
  }
  group.resume();
  EXPECT_FALSE(group.cancelled());
  HTTPConnector again;
  {
    quenta::ServiceWaits::Member joined(&group, again);
    EXPECT_EQ(again.SendHTTPRequest(Plain("/quick"), &headers, &body), 0);
  }
  EXPECT_EQ(body, "quick");
}

TEST_F(HTTPConnectorTest, DestroyingTheConnectorMidRequestCancelsAndJoins) {
  StartPlain(R"({"routes": [{"path": "/stall", "delayMs": 10000, "body": "late"}]})");
  // Declared before the connector so that it outlives it; a late callback would otherwise write
  // into a destroyed object.
  AsyncOutcome outcome;
  auto connector = std::make_unique<HTTPConnector>();
  HTTPRequestInfo request = Plain("/stall");
  request.timeoutSeconds = 30;
  ASSERT_EQ(connector->SendHTTPRequestAsync(request, &outcome, &OnAsyncDone), 0);
  ASSERT_TRUE(WaitForRequests(1));
  const auto start = Clock::now();
  // The destructor must end the request itself: the time limit is 30 seconds and the service's
  // delay is 10, but it has to return within 3.
  connector.reset();
  EXPECT_LT(MillisecondsSince(start), 3000);
  // Its owner is going away: no callback into it.
  EXPECT_FALSE(outcome.called);
}

// ---- addresses ----

TEST(HTTPConnectorURL, ParseURLKeepsThePortAndTheSlash) {
  const struct {
    const char* url;
    const char* urlBase;
    const char* path;
    int32_t port;
  } cases[] = {
      {"https://h:8080/x/y", "h", "/x/y", 8080},
      {"https://h/x/y", "h", "/x/y", 443},
      {"http://h", "h", "", 80},
      {"http://h:81", "h", "", 81},
      {"HTTPS://h/a?b=c", "h", "/a?b=c", 443},
      {"https://h?q=1", "h", "/?q=1", 443},
      {"https://user:pw@h:444/p", "h", "/p", 444},
      {"https://[::1]:8443/v6", "[::1]", "/v6", 8443},
      {"https://[::1]/v6", "[::1]", "/v6", 443},
      {"h:99/p", "h", "/p", 99},
      {"https://h:notaport/p", "h", "/p", 443},
  };
  for (const auto& c : cases) {
    HTTPRequestInfo info;
    EXPECT_TRUE(HTTPConnector::ParseURL(c.url, &info));
    EXPECT_EQ(info.urlBase, c.urlBase) << c.url;
    EXPECT_EQ(info.path, c.path) << c.url;
    EXPECT_EQ(info.port, c.port) << c.url;
  }
}

TEST(HTTPConnectorURL, BuildRequestURLAndUserAgent) {
  // Names and values are both escaped: the blank becomes %20, and the ampersand becomes %26 so
  // that it can't start another parameter.
  EXPECT_EQ(HTTPConnector::BuildRequestURL("https://h/p", {{"a", "1"}, {"b c", "x&y"}}),
            "https://h/p?a=1&b%20c=x%26y");
  // An address that already has a query is extended with an ampersand, and the new parameter goes
  // before the fragment.
  EXPECT_EQ(HTTPConnector::BuildRequestURL("https://h/p?z=0#frag", {{"a", "1"}}),
            "https://h/p?z=0&a=1#frag");
  // The test settings report OS version 10.15.7.
  EXPECT_EQ(HTTPConnector::BuildUserAgentString("Velmora"), "Velmora/5.7.0.1044/Mac-10.15");
}

// ---- what reaches the log ----

TEST_F(HTTPConnectorTest, SecretsNeverReachTheLog) {
  // The reply's headers carry secrets as well, since both directions are logged.
  StartPlain(R"({"routes": [{"path": "/account", "body": "ok",
      "headers": {"Set-Cookie": "sid=SECRET-5", "X-Session-Secret": "SECRET-6",
                  "X-Info": "shown"}}]})");
  HTTPConnector connector;
  // Each secret contains the word SECRET in capitals, so a single search below finds any that
  // leaks. The header names spell it differently and don't trigger that search.
  HTTPRequestInfo request =
      Plain("/account?access_token=SECRET-A&keep=yes&code=SECRET-B&Device_Token=SECRET-C");
  request.headers = {{"Authorization", "Bearer SECRET-1"},
                     {"X-Device-Token", "SECRET-2"},
                     {"Cookie", "sid=SECRET-3"},
                     {"X-Api-Key", "SECRET-4"},
                     {"Proxy-Authorization", "Basic SECRET-7"},
                     {"X-Client-Password", "SECRET-8"},
                     {"X-Plain", "visible"}};
  HTTPParameterMap headers;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  const std::string log = CapturedLog();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // The other half of the check: the log must still be useful, so ordinary parameters and headers
  // appear in full and hidden ones keep their names.
  for (const char* expected :
       {"Method: GET || URL: http://127.0.0.1:", "access_token=****&keep=yes&code=****",
        "Device_Token=****", "Authorization : ****", "X-Device-Token : ****", "Cookie : ****",
        "X-Api-Key : ****", "X-Plain : visible", "Set-Cookie : ****", "X-Session-Secret : ****",
        "X-Info : shown",
        "Received HTTP response:\nURL = http://127.0.0.1:", "Response code = 200"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

TEST(HTTPLogRedaction, URLsAndHeaderNames) {
  // Names are compared whole and after unescaping: "tokens" isn't "token" and stays, while
  // "acc%65ss_token" is "access_token" and is hidden. The output keeps the original spelling, so
  // only the value is replaced. In an escaped inner address the value ends at the escaped
  // separator: in "device_token%3Dt%26x%3D1" only the t goes and "%26x%3D1" remains.
  const struct {
    const char* url;
    const char* logged;
  } urls[] = {
      {"https://h/p?token=t&x=1", "https://h/p?token=****&x=1"},
      {"https://h/p?client_secret=s&password=p", "https://h/p?client_secret=****&password=****"},
      {"https://h/p?acc%65ss_token=t", "https://h/p?acc%65ss_token=****"},
      {"https://h/cb#access_token=t&state=s", "https://h/cb#access_token=****&state=s"},
      {"https://user:pw@h/p", "https://user:****@h/p"},
      {"https://h/p?tokens=kept", "https://h/p?tokens=kept"},
      // ";" separates parameters as "&" does.
      {"https://h/p?a=1;device_token=t", "https://h/p?a=1;device_token=****"},
      {"https://h/p?a=1;b=2&code=c;token=t", "https://h/p?a=1;b=2&code=****;token=****"},
      {"https://h/cb#state=s;access_token=t", "https://h/cb#state=s;access_token=****"},
      {"https://h/t?state=a%3D1%3BCode%3Dt", "https://h/t?state=a%3D1%3BCode%3D****"},
      {"https://h/plain", "https://h/plain"},
      // Addresses inside a parameter, as sign-in redirects carry them: plain, escaped once or
      // more, in the query or the fragment, with a broken escape beside the secret.
      {"https://h/t?redirect_uri=https://i/cb?device_token=t&x=1",
       "https://h/t?redirect_uri=https://i/cb?device_token=****&x=1"},
      {"https://h/t?redirect_uri=https%3A%2F%2Fi%2Fcb%3Fdevice_token%3Dt%26x%3D1",
       "https://h/t?redirect_uri=https%3A%2F%2Fi%2Fcb%3Fdevice_token%3D****%26x%3D1"},
      {"https://h/t?redirect_uri=https%253A%252F%252Fi%252F%253Fdevice_token%253Dt",
       "https://h/t?redirect_uri=https%253A%252F%252Fi%252F%253Fdevice_token%253D****"},
      {"https://h/t#next=https%3A%2F%2Fi%2Fcb%23access_token%3Dt",
       "https://h/t#next=https%3A%2F%2Fi%2Fcb%23access_token%3D****"},
      {"https://h/t?state=a%3D1%26Code%3Dt", "https://h/t?state=a%3D1%26Code%3D****"},
      {"https://h/t?u=https%3A%2F%2Fme%3Apw%40i%2F",
       "https://h/t?u=https%3A%2F%2Fme%3A****%40i%2F"},
      {"https://h/t?u=https%3A%2F%2Fi%2F%3Fdevice_token%3Dt%ZZ",
       "https://h/t?u=https%3A%2F%2Fi%2F%3Fdevice_token%3D****"},
      {"https%3A%2F%2Fi%2Fcb%3Fdevice_token%3Dt", "https%3A%2F%2Fi%2Fcb%3Fdevice_token%3D****"},
      // Nothing secret inside: byte for byte, escapes as they were.
      {"https://h/a%20b?x=%2F", "https://h/a%20b?x=%2F"},
      {"https://h/t?redirect_uri=https%3a%2f%2fi%2fcb%3Fx%3D1%25",
       "https://h/t?redirect_uri=https%3a%2f%2fi%2fcb%3Fx%3D1%25"},
      {"https://h/t?v=abc==&w=100%", "https://h/t?v=abc==&w=100%"},
  };
  for (const auto& c : urls) EXPECT_EQ(quenta::RedactURLForLog(c.url), c.logged) << c.url;
  // Escaped deeper than looked into: the value is hidden whole.
  std::string deep = "https://i/?device_token=t";
  // Each round also escapes the percent signs of the previous one: a question mark becomes %3F,
  // then %253F, and so on. The table above shows that two layers are still opened and hidden
  // precisely.
  for (int layer = 0; layer < 12; ++layer) deep = StringUtils::EscapeUnreserved(deep);
  EXPECT_EQ(quenta::RedactURLForLog("https://h/t?u=" + deep), "https://h/t?u=****");
  // Header names are recognised regardless of case, and also when a telling word is only part of
  // the name, as in X-Refresh-Token.
  for (const char* secret : {"authorization", "Proxy-Authorization", "COOKIE", "Set-Cookie",
                             "x-api-key", "X-Refresh-Token", "Client-Secret", "X-Password"}) {
    EXPECT_TRUE(quenta::IsSecretHeaderName(secret)) << secret;
  }
  // Guards against hiding too much: these common headers have to stay readable in the log.
  for (const char* plain : {"Content-Type", "User-Agent", "X-Request-Id", "Accept"}) {
    EXPECT_FALSE(quenta::IsSecretHeaderName(plain)) << plain;
  }
}

// Any word of a log line that may hold an address or parameters is redacted as an address is;
// the rest of the line, blanks included, stays as it was.
TEST(HTTPLogRedaction, EveryAddressInALineOfText) {
  // A secret value runs to the end of its word unless a separator comes first. That is why the
  // closing double quote after "code=c" disappears together with the value, while the single
  // quotes around the harmless address remain. "user@host" stays because it holds no password.
  const struct {
    const char* line;
    const char* logged;
  } lines[] = {
      {"setting head call url as http://127.0.0.1:8/f.bin?h=1&token=T1;password=T2",
       "setting head call url as http://127.0.0.1:8/f.bin?h=1&token=****;password=****"},
      {"GET https://h/p?code=c then https://u:pw@h/q done",
       "GET https://h/p?code=**** then https://u:****@h/q done"},
      {"from 'https://h/a?x=1' to \"https://h/b?code=c\"",
       "from 'https://h/a?x=1' to \"https://h/b?code=****"},
      {"a=1 token=t\tpassword=p\r\nx", "a=1 token=****\tpassword=****\r\nx"},
      {"redirect to /next?access_token=t#client_secret=s",
       "redirect to /next?access_token=****#client_secret=****"},
      {"queued https%3A%2F%2Fi%2F%3Ftoken%3Dt once",
       "queued https%3A%2F%2Fi%2F%3Ftoken%3D**** once"},
      {"proxy me:pw@proxy:8080 used", "proxy me:****@proxy:8080 used"},
      // Nothing secret: byte for byte.
      {"  100% sure, 3 = 3 at https://h/p?x=%2F user@host  ",
       "  100% sure, 3 = 3 at https://h/p?x=%2F user@host  "},
      {"", ""},
  };
  for (const auto& c : lines) EXPECT_EQ(quenta::RedactTextForLog(c.line), c.logged) << c.line;
}

// ---- the stand-in service itself ----

TEST_F(HTTPConnectorTest, ServiceAnswersRangeRequestsWithTwoHundredWhenTold) {
  // Checks the service's own script options, which other tests may rely on: ignoring a Range
  // header, honouring it, and giving different replies in turn.
  StartPlain(R"({"routes": [{"path": "/whole", "body": "0123456789", "ignoreRange": true},
                            {"path": "/part", "body": "0123456789"},
                            {"path": "/turns",
                             "replies": [{"status": 503}, {"body": "second"}]}]})");
  HTTPConnector connector;
  HTTPParameterMap headers;
  std::string body;
  HTTPRequestInfo request = Plain("/whole");
  // Both ends of a range are included, so bytes 2 to 4 of "0123456789" are "234".
  request.headers["Range"] = "bytes=2-4";
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(connector.GetLastHTTPStatusCode(), 200);
  EXPECT_EQ(body, "0123456789");
  request.path = "/part";
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0);
  EXPECT_EQ(connector.GetLastHTTPStatusCode(), 206);
  EXPECT_EQ(body, "234");
  // The same request sent twice gets the first reply of the list and then the second.
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/turns"), &headers, &body), 503);
  EXPECT_EQ(connector.SendHTTPRequest(Plain("/turns"), &headers, &body), 0);
  EXPECT_EQ(body, "second");
}

TEST_F(HTTPConnectorTest, ServiceStopsPromptlyWithARequestInFlight) {
  StartPlain(R"({"routes": [{"path": "/stall", "delayMs": 10000}]})");
  HTTPConnector connector;
  AsyncOutcome outcome;
  HTTPRequestInfo request = Plain("/stall");
  request.timeoutSeconds = 30;
  ASSERT_EQ(connector.SendHTTPRequestAsync(request, &outcome, &OnAsyncDone), 0);
  // Makes sure that the service is holding the request when it is told to stop; otherwise an idle
  // service would be measured.
  ASSERT_TRUE(WaitForRequests(1));
  const auto start = Clock::now();
  plain_.Stop();
  // Well below the 10 seconds of the scripted delay, so the service must break off the wait. The
  // exit status 0 shows that it ended by itself in an orderly way.
  EXPECT_LT(MillisecondsSince(start), 2500);
  EXPECT_EQ(plain_.exitStatus(), 0);
  ASSERT_TRUE(outcome.WaitFor(5000));
  // To the client the stopped service looks like a dropped connection, so the callback reports the
  // stream error 65 and not a time-out.
  EXPECT_EQ(outcome.result, 65);
}

}  // namespace
