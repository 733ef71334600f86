// dle-probe run as a user runs it, against nginx and the project's file server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NginxServer.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"

namespace {

// Gives each test its own temporary folder with a 123457-byte file to serve. The tool's --root
// lies in the same folder, so what one run stores there is seen by later runs of that test but not
// by other tests.
class DleProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::MakeFolders(work_ + "/served");
    ASSERT_TRUE(velmora_test::WriteFile(work_ + "/served/f.bin", std::string(123457, 'v')));
  }

  velmora_test::BoundedRun Probe(std::vector<std::string> arguments) {
    // The options go in front, so a test passes just what differs, and an empty list still makes a
    // command line without a URL.
    arguments.insert(arguments.begin(), {"--root", work_ + "/root"});
    return velmora_test::RunProgramWithin(DLE_PROBE_PATH, arguments, 60000);
  }

  // Must be declared before work_, which is initialised from its path.
  velmora_test::TempDir folder_{"dle-probe"};
  const std::string work_ = folder_.path();
};

TEST_F(DleProbeTest, ReportsSizeEtagAndRangesOfAnNginxFile) {
  VELMORA_NGINX_OR_SKIP();
  velmora_test::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(work_ + "/served", &error)) << error;
  const std::string ca = velmora_test::TlsPki().Get("ca").certPath;
  // One --ca-file argument serves both schemes, so the plain HTTP run also shows that the option
  // does no harm there.
  for (const std::string& url : {nginx.HttpUrl("/f.bin"), nginx.HttpsUrl("/f.bin")}) {
    SCOPED_TRACE(url);
    const velmora_test::BoundedRun run = Probe({"--ca-file", ca, url});
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    // The newline is part of the match, so a longer number such as 1234570 would not pass.
    EXPECT_NE(run.output.find("size 123457\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("etag \""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ranges yes\n"), std::string::npos) << run.output;
  }
  // Without the test CA the server is not trusted.
  const velmora_test::BoundedRun untrusted = Probe({nginx.HttpsUrl("/f.bin")});
  EXPECT_TRUE(untrusted.exited);
  EXPECT_EQ(untrusted.status, 1) << untrusted.output;
  // A failed certificate check must end the probe before it reports anything about the file.
  EXPECT_EQ(untrusted.output.find("size "), std::string::npos) << untrusted.output;
}

TEST_F(DleProbeTest, ServerThatIgnoresRangesAndMissingFiles) {
  ASSERT_TRUE(velmora_test::WriteFile(work_ + "/script.json",
                                      R"({"rules": [{"path": "*", "mode": "ignoreRange"}]})"));
  velmora_test::ServiceProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(VELMORA_FILESERVER_PATH,
                           {"--root", work_ + "/served", "--script", work_ + "/script.json",
                            "--exit-on-stdin-eof"},
                           &error))
      << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const velmora_test::BoundedRun run = Probe({base + "/f.bin"});
  // A server without ranges is a valid answer, so the exit status is still 0 and the size is still
  // reported.
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_NE(run.output.find("size 123457\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ranges no\n"), std::string::npos) << run.output;

  const velmora_test::BoundedRun missing = Probe({base + "/none.bin"});
  EXPECT_TRUE(missing.exited);
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("status -4"), std::string::npos) << missing.output;

  // No URL at all is a usage error with status 2, apart from the 1 of a probe that failed.
  const velmora_test::BoundedRun usage = Probe({});
  EXPECT_EQ(usage.status, 2) << usage.output;
}

}  // namespace
