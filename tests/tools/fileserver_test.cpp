// The file server stand-in, over a raw socket on 127.0.0.1: what it serves, its ranges, each
// fault mode, its record and its scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestRoot.h"

namespace {

// Drives the file server process through hand-written HTTP requests and checks status, headers and
// body bytes against a file whose contents can be computed. The fixture lays out a fresh folder
// tree for each test, and each test starts its own server over that tree before opening
// connections. Requests go through a raw client that parses replies itself, so cut, stalled or
// mislabelled answers can be observed. Fault rules reach the server as JSON, posted to a control
// path or named on its command line. The record file is read back only after the server has
// stopped.
constexpr size_t kFileSize = 100000;

// The i / 251 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0 while
// byte 256 is 1. Slices taken from a wrong offset therefore tend to differ from the expected ones
// instead of matching by accident.
std::string FileBytes() {
  std::string bytes(kFileSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  return bytes;
}

// Returns an empty string unless the stream reaches its proper end, so truncated or damaged input
// never passes for a shorter result.
std::string Gunzip(const std::string& packed) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // Adding 16 to the window size of 15 makes zlib accept only a gzip wrapper; a bare zlib stream
  // fails.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  // All input is supplied up front, and each pass drains up to 16384 bytes of output. With input
  // missing, inflate stops making progress and returns Z_BUF_ERROR, which ends the loop.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "";
}

// A status of 0 means no complete reply head was received. In that case ended and stalled both
// stay false, since they describe the body only.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ended = false;   // the connection closed before the announced body was complete
  bool stalled = false;  // nothing more came for a while before it was complete

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // A missing header and an empty one both give an empty string; use Has where the difference
  // matters.
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// One client connection; replies are read by their Content-Length, so several requests can
// share it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is kept as fd_ == -1, which Ask turns into a reply with status 0, so the
    // failure shows up in the test's own expectations.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends one request and blocks until its reply is complete, cut off or silent. The path goes out
  // exactly as given, which lets tests send ".." segments that an HTTP library might normalise
  // away.
  Reply Ask(const std::string& method, const std::string& path, const std::string& range = "",
            const std::string& body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.empty()) text += "Range: " + range + "\r\n";
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    Reply reply;
    if (fd_ < 0 || send(fd_, text.data(), text.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(text.size())) {
      return reply;
    }
    size_t end = std::string::npos;
    // The head may arrive in pieces or together with body bytes. Whatever follows the blank line
    // stays in buffer_ for the body loop below.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (Fill(10000) <= 0) return reply;
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    // For "HTTP/1.1 206 ..." the space is at index 8, so parsing starts at index 9 and stops after
    // 206.
    reply.status = std::atoi(head.c_str() + head.find(' ') + 1);
    // Here at marks the line break before the next header. The last header has none after it,
    // because the blank line was cut off, so next becomes npos and ends the loop.
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      size_t next = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // Skips the colon and exactly one space. A repeated header keeps its last value.
      if (colon != std::string::npos) reply.headers[name] = line.substr(colon + 2);
      at = next;
    }
    // Without a Content-Length this is 0, and the body is taken as empty.
    const size_t length = std::strtoull(reply.Header("content-length").c_str(), nullptr, 10);
    // A HEAD reply announces the file's length but carries no body; waiting for one would wrongly
    // report a stall.
    if (method == "HEAD") return reply;
    while (buffer_.size() < length) {
      // A stalled reply sends nothing more at all; a second of silence tells it apart.
      const int got = Fill(1000);
      if (got == 0) reply.stalled = true;
      if (got <= 0) {
        reply.ended = got < 0;
        break;
      }
    }
    // Takes no more than the announced length, so bytes of a following reply remain buffered for
    // the next Ask. After a drop or stall, this is the part that did arrive.
    reply.body = buffer_.substr(0, std::min(length, buffer_.size()));
    buffer_.erase(0, reply.body.size());
    return reply;
  }

 private:
  // Bytes read, 0 when none came within the wait, -1 at end of connection.
  int Fill(int waitMs) {
    pollfd entry = {fd_, POLLIN, 0};
    // A poll error counts as silence, just like a timeout.
    if (poll(&entry, 1, waitMs) <= 0) return 0;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close and a reset both give -1, so Ask reports either as ended.
    if (n <= 0) return -1;
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  std::string buffer_;
};

class FileServerTest : public ::testing::Test {
 protected:
  // Clears leftovers of an earlier run first. The secret lies beside the root, not in it, and the
  // link inside the root points to it; ServesNothingOutsideItsRoot relies on both.
  void SetUp() override {
    work_ = velmora_test::TempRoot() + "/fileserver-" + velmora_test::CurrentTestName();
    velmora_test::RemoveTree(work_);
    velmora_test::MakeFolders(work_ + "/root/sub");
    file_ = FileBytes();
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/root/sub/a.bin", file_));
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/secret", "outside\n"));
    ASSERT_EQ(0, symlink((work_ + "/secret").c_str(), (work_ + "/root/link").c_str()));
  }
  void TearDown() override { server_.Stop(); }

  // Must be called before server_.port() is used. Extra arguments follow the common ones.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--root", work_ + "/root", "--record",
                                          work_ + "/record.jsonl", "--exit-on-stdin-eof"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server_.Start(VELMORA_FILESERVER_PATH, arguments, &error)) << error;
  }

  // Uses a connection of its own, so installing rules does not disturb a client the test already
  // holds.
  Reply Post(const std::string& script) {
    RawClient client(server_.port());
    return client.Ask("POST", "/__control/script", "", script);
  }

  std::string work_;
  std::string file_;
  velmora_test::ServiceProcess server_;
};

TEST_F(FileServerTest, ServesSizesETagsAndSingleRanges) {
  Start();
  RawClient client(server_.port());
  const Reply head = client.Ask("HEAD", "/sub/a.bin");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ(std::to_string(kFileSize), head.Header("content-length"));
  EXPECT_EQ("bytes", head.Header("accept-ranges"));
  const std::string etag = head.Header("etag");
  // More than two characters means there is something between the quotes, and makes front() valid
  // below.
  ASSERT_GT(etag.size(), 2u);
  EXPECT_EQ('"', etag.front()) << "a strong tag";

  const Reply whole = client.Ask("GET", "/sub/a.bin");
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(etag, whole.Header("etag"));
  // Compared inside EXPECT_TRUE so a failure does not print 100000 binary bytes.
  EXPECT_TRUE(whole.body == file_);

  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    size_t first;
    size_t length;
  };
  // The last byte is 99999, so an end of 200000 is clamped to it, and "-5" means the final five
  // bytes, from 99995. A start at 100000 or a suffix of zero selects nothing, hence 416 with an
  // empty body.
  const Case cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=99990-200000", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-5", 206, "bytes 99995-99999/100000", 99995, 5},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=-0", 416, "bytes */100000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply reply = client.Ask("GET", "/sub/a.bin", c.range);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.contentRange, reply.Header("content-range"));
    EXPECT_TRUE(reply.body == file_.substr(c.first, c.length));
  }

  // Another modification time is another tag.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  // Only the modification time changes, to a fixed past second; the contents stay the same, so a
  // tag made from contents alone would fail the next check.
  ASSERT_EQ(0, utimensat(AT_FDCWD, (work_ + "/root/sub/a.bin").c_str(), times, 0));
  EXPECT_NE(etag, client.Ask("HEAD", "/sub/a.bin").Header("etag"));
}

TEST_F(FileServerTest, ServesNothingOutsideItsRoot) {
  Start();
  // Paths that climb above the root, plain or percent-encoded, are refused with 400. The link, a
  // folder and a missing name all look like 404.
  const std::pair<const char*, int> cases[] = {
      {"/../secret", 400},
      {"/sub/../../secret", 400},
      {"/%2e%2e/secret", 400},
      {"/link", 404},  // a link leading out of the root
      {"/sub", 404},
      {"/missing.bin", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    RawClient client(server_.port());
    const Reply reply = client.Ask("GET", c.first);
    EXPECT_EQ(c.second, reply.status);
    // "outside" is the text SetUp wrote into the secret, so this catches a leak even under the
    // right status.
    EXPECT_EQ(std::string::npos, reply.body.find("outside"));
  }
}

TEST_F(FileServerTest, EachFaultModeBendsOnlyTheRequestsItTakes) {
  Start();
  std::string normalTag;
  {
    // The ordinary tag is taken before any rule is posted, as the reference for all cases.
    RawClient client(server_.port());
    normalTag = client.Ask("HEAD", "/sub/a.bin").Header("etag");
  }
  enum class Tag { Normal, None, Weak, Other };
  // first and length name the slice of the original file the body must hold, whatever the headers
  // claim; for gzip, that is after unpacking.
  struct Case {
    const char* name;
    const char* rule;  // the rule's own keys
    const char* range;
    int status;
    const char* contentRange;  // nullptr: none
    size_t first;
    size_t length;
    bool ended = false;
    bool stalled = false;
    long flipAt = -1;  // file offset of the inverted byte
    bool gzip = false;
    Tag tag = Tag::Normal;
    const char* retryAfter = nullptr;
  };
  // wrongStart claims bytes 11-20 while the body still holds 10-19, and wrongTotal misstates only
  // the size. The gzip range counts unpacked bytes, and the encoding's odd spelling must come back
  // unchanged. The rate case must not pause for a full second, or Ask would report a stall.
  const Case cases[] = {
      {"drop", R"("mode": "drop", "after": 1000)", "", 200, nullptr, 0, 1000, true},
      {"stall", R"("mode": "stall", "after": 1000)", "", 200, nullptr, 0, 1000, false, true},
      {"ignoreRange", R"("mode": "ignoreRange")", "bytes=10-19", 200, nullptr, 0, kFileSize},
      {"wrongStart", R"("mode": "wrongRange", "field": "start")", "bytes=10-19", 206,
       "bytes 11-20/100000", 10, 10},
      {"wrongTotal", R"("mode": "wrongRange", "field": "total")", "bytes=10-19", 206,
       "bytes 10-19/100001", 10, 10},
      {"flip", R"("mode": "flip", "offset": 15)", "bytes=10-19", 206, "bytes 10-19/100000", 10,
       10, false, false, 15},
      {"status", R"("mode": "status", "status": 503, "retryAfter": 120)", "", 503, nullptr, 0, 0,
       false, false, -1, false, Tag::Normal, "120"},
      {"statusNoRetry", R"("mode": "status", "status": 429)", "", 429, nullptr, 0, 0, false,
       false, -1, false, Tag::Normal, ""},
      {"noTag", R"("mode": "etag", "etag": "none")", "", 200, nullptr, 0, kFileSize, false, false,
       -1, false, Tag::None},
      {"weakTag", R"("mode": "etag", "etag": "weak")", "", 200, nullptr, 0, kFileSize, false,
       false, -1, false, Tag::Weak},
      {"otherTag", R"("mode": "etag", "etag": "another")", "", 200, nullptr, 0, kFileSize, false,
       false, -1, false, Tag::Other},
      {"gzip", R"("mode": "gzip", "encoding": "GZip")", "bytes=0-4999", 206,
       "bytes 0-4999/100000", 0, 5000, false, false, -1, true},
      {"rate", R"("mode": "rate", "rate": 40000)", "bytes=0-9999", 206, "bytes 0-9999/100000", 0,
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule takes the second request only: the first and third are served as they are.
    const Reply posted = Post(
        std::string(R"({"rules": [{"path": "/sub/a.bin", "from": 2, "to": 2, )") + c.rule +
        "}]}");
    ASSERT_EQ(200, posted.status) << posted.body;
    // Round 2 is the affected one in every case only if a newly posted script starts counting
    // requests afresh.
    for (int round = 1; round <= 3; ++round) {
      // Each round reconnects, because a dropped or stalled reply leaves its connection unusable
      // for the next.
      RawClient client(server_.port());
      const Reply reply = client.Ask("GET", "/sub/a.bin", c.range);
      if (round != 2) {
        EXPECT_EQ(c.range[0] != '\0' ? 206 : 200, reply.status) << "round " << round;
        EXPECT_EQ(normalTag, reply.Header("etag"));
        continue;
      }
      EXPECT_EQ(c.status, reply.status);
      EXPECT_EQ(c.contentRange != nullptr, reply.Has("content-range"));
      if (c.contentRange != nullptr) {
        EXPECT_EQ(c.contentRange, reply.Header("content-range"));
      }
      EXPECT_EQ(c.ended, reply.ended);
      EXPECT_EQ(c.stalled, reply.stalled);
      // nullptr leaves the header unchecked, while "" requires it to be missing or empty.
      if (c.retryAfter != nullptr) {
        EXPECT_EQ(c.retryAfter, reply.Header("retry-after"));
      }
      // Error replies carry a message instead of file bytes, so the body and tag checks do not
      // apply.
      if (c.status >= 400) continue;
      std::string expected = file_.substr(c.first, c.length);
      if (c.flipAt >= 0) {
        // flipAt is an offset in the file: byte 15 in a body starting at 10 is index 5. All eight
        // bits are inverted.
        expected[c.flipAt - c.first] = static_cast<char>(~expected[c.flipAt - c.first]);
      }
      if (c.gzip) {
        EXPECT_EQ("GZip", reply.Header("content-encoding"));
        EXPECT_TRUE(Gunzip(reply.body) == expected);
      } else {
        EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes";
      }
      const std::string tag = reply.Header("etag");
      switch (c.tag) {
        case Tag::Normal:
          EXPECT_EQ(normalTag, tag);
          break;
        case Tag::None:
          EXPECT_FALSE(reply.Has("etag"));
          break;
        case Tag::Weak:
          // The weak form is the ordinary quoted tag with W/ in front.
          EXPECT_EQ("W/" + normalTag, tag);
          break;
        case Tag::Other:
          EXPECT_NE(normalTag, tag);
          EXPECT_EQ('"', tag.front());
          break;
      }
    }
  }
}

TEST_F(FileServerTest, FlipWithAnswersDamagesOnlyThatManyAnswersCarryingTheByte) {
  Start();
  ASSERT_EQ(200, Post(R"({"rules": [{"path": "/sub/a.bin", "mode": "flip", "offset": 500,
                          "answers": 2}]})").status);
  // Answers without the byte and HEADs do not count.
  const struct {
    const char* method;
    const char* range;
    bool damaged;
  } asks[] = {{"GET", "bytes=0-99", false},    {"HEAD", "", false},
              {"GET", "bytes=400-599", true},  {"GET", "bytes=1000-1099", false},
              {"GET", "", true},               {"GET", "bytes=500-500", false},
              {"GET", "bytes=0-999", false}};
  // Byte 500 is damaged in bytes=400-599 and again in the whole file, which uses up both answers.
  // The last two requests also contain it but must arrive intact. The count has to span
  // connections, as each request opens a new one.
  for (const auto& ask : asks) {
    RawClient client(server_.port());
    const Reply reply = client.Ask(ask.method, "/sub/a.bin", ask.range);
    if (std::string(ask.method) == "HEAD") continue;
    size_t first = 0, last = file_.size() - 1;
    // Both ends are inclusive, hence the + 1 below; without a range the defaults cover the whole
    // file.
    if (ask.range[0] != '\0') std::sscanf(ask.range, "bytes=%zu-%zu", &first, &last);
    std::string expected = file_.substr(first, last - first + 1);
    // For bytes=400-599 the damaged byte is at index 100.
    if (ask.damaged) expected[500 - first] = static_cast<char>(~expected[500 - first]);
    EXPECT_TRUE(reply.body == expected) << ask.range;
  }
}

TEST_F(FileServerTest, RecordsEveryRequestWithItsConnection) {
  const std::string script = work_ + "/script.json";
  ASSERT_TRUE(velmora_test::WriteFile(
      script, R"({"rules": [{"path": "/sub/a.bin", "from": 3, "to": 3, "mode": "status",
                   "status": 500}]})"));
  // A cap on every connection still delivers every byte.
  Start({"--script", script, "--rate", "200000"});
  {
    // The four requests share a connection. HEAD counts towards "from" and "to" here, so the
    // second GET is the third request and gets the 500.
    RawClient client(server_.port());
    EXPECT_EQ(200, client.Ask("HEAD", "/sub/a.bin").status);
    EXPECT_EQ(206, client.Ask("GET", "/sub/a.bin", "bytes=0-99").status);
    EXPECT_EQ(500, client.Ask("GET", "/sub/a.bin").status);
    EXPECT_TRUE(client.Ask("GET", "/sub/a.bin").body == file_);
  }
  {
    RawClient client(server_.port());
    EXPECT_EQ(404, client.Ask("GET", "/missing").status);
    EXPECT_EQ(200, Post(R"({"rules": []})").status);  // control requests stay out
  }
  server_.Stop();
  // Lines of different connections may be written in either order; within one, in turn.
  std::vector<Json::Value> records = velmora_test::ReadRecords(work_ + "/record.jsonl");
  // The stable sort groups lines by connection without disturbing the order within each. The
  // expected table relies on the earlier connection having the lower number.
  std::stable_sort(records.begin(), records.end(), [](const Json::Value& a, const Json::Value& b) {
    return a["connection"].asUInt64() < b["connection"].asUInt64();
  });
  struct Expected {
    const char* method;
    const char* path;
    const char* range;
    int status;
    uint64_t bytes;
  };
  // bytes counts body bytes only: 0 for HEAD, 11 for "status 500\n" and 10 for "not found\n".
  const Expected expected[] = {
      {"HEAD", "/sub/a.bin", "", 200, 0},
      {"GET", "/sub/a.bin", "bytes=0-99", 206, 100},
      {"GET", "/sub/a.bin", "", 500, std::string("status 500\n").size()},
      {"GET", "/sub/a.bin", "", 200, kFileSize},
      {"GET", "/missing", "", 404, std::string("not found\n").size()},
  };
  // Fatal on mismatch, since the code below indexes records[4]. Five records also prove that the
  // control request left none.
  ASSERT_EQ(std::size(expected), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].method, records[i]["method"].asString());
    EXPECT_EQ(expected[i].path, records[i]["path"].asString());
    EXPECT_EQ(expected[i].range, records[i]["range"].asString());
    EXPECT_EQ(expected[i].status, records[i]["status"].asInt());
    EXPECT_EQ(expected[i].bytes, records[i]["bytes"].asUInt64());
    // Records 0 to 3 must share the first connection's number; record 4 is compared with itself,
    // and the check after the loop tells the two apart.
    EXPECT_EQ(records[i < 4 ? 0 : 4]["connection"], records[i]["connection"]);
  }
  EXPECT_NE(records[0]["connection"], records[4]["connection"]);
}

TEST_F(FileServerTest, RefusesBadScriptsAndKeepsTheRulesInForce) {
  Start();
  // This rule matches every path, yet the posts below must still get 400 and not 404, so control
  // requests are exempt from rules.
  ASSERT_EQ(200, Post(R"({"rules": [{"path": "*", "mode": "status", "status": 404}]})").status);
  // Each script is paired with a fragment of the message that must explain its refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not JSON"},
      {R"({"rules": [{"path": "/a", "mode": "explode"}]})", "unknown mode"},
      {R"({"rules": [{"path": "/a", "mode": "drop"}]})", "\"after\" is missing"},
      {R"({"rules": [{"path": "/a", "mode": "drop", "after": 1, "offset": 2}]})",
       "\"offset\" does not belong"},
      {R"({"rules": [{"path": "/a", "from": 3, "to": 2, "mode": "ignoreRange"}]})", "\"to\""},
      {R"({"rules": [{"path": "/a", "mode": "etag", "etag": "strong"}]})", "\"etag\" must"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Reply reply = Post(c.first);
    EXPECT_EQ(400, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.second)) << reply.body;
  }
  RawClient client(server_.port());
  // The file exists, so 404 can only come from the first script's rule still being in force.
  EXPECT_EQ(404, client.Ask("GET", "/sub/a.bin").status);
}

}  // namespace
