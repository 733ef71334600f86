// The nginx the download tests run: it serves over http and https (trusted through caFile),
// answers ranges with 206, logs the range asked for, and leaves nothing running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HTTPConnector.h"
#include "NginxServer.h"
#include "TestHelpers.h"
#include "TestPki.h"

namespace {

using quenta::HTTPConnector;
using quenta::HTTPParameterMap;
using quenta::HTTPRequestInfo;
using velmora_test::NginxServer;

HTTPRequestInfo Get(const std::string& scheme, int port, const std::string& path) {
  HTTPRequestInfo request;
  request.urlBase = scheme + "://127.0.0.1";
  request.port = port;
  request.path = path;
  request.method = "GET";
  request.timeoutSeconds = 10;
  return request;
}

// The processes whose process group is pgid, from /proc.
std::vector<pid_t> ProcessGroup(pid_t pgid) {
  std::vector<pid_t> members;
  for (const std::string& name : velmora_test::FolderEntries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = velmora_test::ReadFile("/proc/" + name + "/stat");
    // pid (comm) state ppid pgrp ...; comm may hold anything, so read after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid) {
      members.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  return members;
}

class NginxHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_NGINX_OR_SKIP();
    ASSERT_TRUE(velmora_test::WriteFile(site_.path() + "/file.bin", "0123456789"));
    settings_.Change([](platform::Settings& settings) {
      settings.allowLoopbackHttp = true;
      settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
    });
  }

  velmora_test::TempDir site_{"nginx-site"};
  velmora_test::ScopedSettings settings_;
};

TEST_F(NginxHelperTest, ServesOverHttpAndHttpsAndLogsTheRange) {
  NginxServer server;
  std::string error;
  ASSERT_TRUE(server.Start(site_.path(), &error)) << error;

  const struct {
    const char* scheme;
    int port;
    const char* range;
    int status;
    const char* body;
  } cases[] = {
      {"http", server.httpPort(), "", 200, "0123456789"},
      {"https", server.httpsPort(), "", 200, "0123456789"},
      {"http", server.httpPort(), "bytes=2-4", 206, "234"},
  };
  for (const auto& c : cases) {
    HTTPConnector connector;
    HTTPRequestInfo request = Get(c.scheme, c.port, "/file.bin");
    if (*c.range != '\0') request.headers["Range"] = c.range;
    HTTPParameterMap headers;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), 0) << c.scheme << " " << c.range;
    EXPECT_EQ(connector.GetLastHTTPStatusCode(), c.status) << c.scheme << " " << c.range;
    EXPECT_EQ(body, c.body) << c.scheme << " " << c.range;
  }
  // Workers write their lines as their replies end: the order is not fixed.
  EXPECT_THAT(server.AccessLog(3),
              ::testing::UnorderedElementsAre("GET /file.bin HTTP/1.1 \"-\" 200 10",
                                              "GET /file.bin HTTP/1.1 \"-\" 200 10",
                                              "GET /file.bin HTTP/1.1 \"bytes=2-4\" 206 3"));
}

TEST_F(NginxHelperTest, LeavesNoProcessBehind) {
  auto server = std::make_unique<NginxServer>();
  std::string error;
  ASSERT_TRUE(server->Start(site_.path(), &error)) << error;
  const pid_t master = server->pid();
  // The master and its workers.
  EXPECT_GE(ProcessGroup(master).size(), 2u);
  server.reset();
  EXPECT_THAT(ProcessGroup(master), ::testing::IsEmpty());
}

}  // namespace
