// The gateway between two real processes: gateway_probe as the console user (the user's process)
// and as root (the elevated child, started by the test with the name the user's process made),
// copied where the console user may run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CommBridge.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "platform/Process.h"
#include "platform/Users.h"
#include "WaitUntil.h"

namespace {

using velmora_test::TestUser;
using velmora_test::WaitUntil;

// How long a test waits for what the processes it started do.
constexpr int kProcessBoundMs = 30000;

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// errno of opening the path as the user (0 when it opened).
int OpenErrorAs(const platform::UserInfo& user, const std::string& path, int flags) {
  int error = 0;
  velmora_test::RunAsUser(user, [&] {
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
  });
  return error;
}

class GatewayProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = TestUser(velmora_test::ConsoleUserName());
    if (!user_) GTEST_SKIP() << "needs root and the console test account";
    folder_ = std::make_unique<velmora_test::TempDir>("gateway-probe");
    probe_ = folder_->path() + "/gateway_probe";
    ASSERT_TRUE(velmora_test::CopyFile(GATEWAY_PROBE_PATH, probe_, 0755));
    // The user's process writes the channel's name here.
    ASSERT_EQ(0, chown(folder_->path().c_str(), user_->uid, user_->gid));
    nameFile_ = folder_->path() + "/channel";
  }

  std::vector<std::string> Arguments(std::vector<std::string> rest) const {
    std::vector<std::string> arguments = {velmora_test::TempRoot(),
                                          velmora_test::ConsoleUserName()};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
  }

  std::optional<platform::UserInfo> user_;
  std::unique_ptr<velmora_test::TempDir> folder_;
  std::string probe_;
  std::string nameFile_;
};

TEST_F(GatewayProcessesTest, EveryPacketBothWaysAndTheChildEndsWithItsParent) {
  platform::SpawnResult parent;
  std::thread parentRun([&] {
    platform::SpawnRequest request;
    request.path = probe_;
    request.arguments = Arguments({"parent", "30000", nameFile_});
    request.captureOutput = true;
    request.mergeStderr = true;
    platform::SpawnAsUser(request, *user_, true, &parent);
  });
  std::string name;
  const bool named =
      WaitUntil([&] { return velmora_test::ReadFile(nameFile_, &name); }, kProcessBoundMs);
  if (named) {
    ASSERT_TRUE(WaitUntil([&] { return velmora_test::Exists("/tmp/" + name + "_OUT"); },
                          kProcessBoundMs));
    // Another local user reaches neither the folder nor the pipes.
    if (const auto intruder = TestUser("velmora-intruder")) {
      const std::string folder = "/tmp/" + name.substr(0, name.find('/'));
      EXPECT_EQ(EACCES, OpenErrorAs(*intruder, folder, O_RDONLY | O_DIRECTORY));
      EXPECT_EQ(EACCES, OpenErrorAs(*intruder, "/tmp/" + name + "_IN", O_WRONLY));
      EXPECT_EQ(EACCES, OpenErrorAs(*intruder, "/tmp/" + name + "_OUT", O_RDONLY));
    }
  }
  const velmora_test::BoundedRun child =
      named ? velmora_test::RunProgramWithin(probe_, Arguments({"child", "--pipename=" + name}),
                                             90000)
            : velmora_test::BoundedRun();
  parentRun.join();
  ASSERT_TRUE(named) << parent.output;
  SCOPED_TRACE("parent:\n" + parent.output + "\nchild:\n" + child.output);
  EXPECT_EQ(0, parent.exitStatus);
  EXPECT_EQ(0, child.status);

  // The child got the settings, the page's action, the record, progress and credentials; the
  // bad version was refused and the good one kept.
  for (const char* line :
       {"connected", "value\tsessionId\tsession-from-parent", "value\terrorCode\t1111",
        "value\tprogress\t55", "value\tproxyUser\tproxy-user", "value\tproxyRemember\ttrue",
        "value\tzvlVersion\t2.0", "call\thandleMessageFromView\tretryClicked\t{}",
        "call\tsetProxyCredentials\tproxy-user\tproxy-secret",
        "log\t40\tRefused packet 9: field zvlVersion is not acceptable",
        "value\tfailureReason\t-commBridgeIPCFailed"}) {
    EXPECT_TRUE(HasLine(child.output, line)) << line;
  }
  // The parent got the page message, the record, progress, version, manifest and the request
  // to collect logs.
  for (const char* line :
       {"connected", "value\terrorCode\t2222", "value\tprogress\t66", "value\tzvlVersion\t2.0",
        "value\thrvManifestUrl\thttps://cdn.example/hrv.xml",
        "call\tsendMessageToView\tshowMainScreen\t{}", "call\tstartHrvWorkflow\t42"}) {
    EXPECT_TRUE(HasLine(parent.output, line)) << line;
  }
  // The password crossed, but no log line holds it.
  for (const std::string& output : std::vector<std::string>{parent.output, child.output}) {
    size_t at = 0;
    while ((at = output.find("\nlog\t", at)) != std::string::npos) {
      const size_t end = output.find('\n', at + 1);
      EXPECT_EQ(std::string::npos, output.substr(at, end - at).find("proxy-secret"));
      at = end;
    }
  }
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + name.substr(0, name.find('/'))));
}

TEST_F(GatewayProcessesTest, ChildSkipsWhatItDoesNotTakeAndRefusesBadFields) {
  std::string a, b;
  StringUtils::CreateGUIDString(a);
  StringUtils::CreateGUIDString(b);
  const std::string name = a + "/" + b;
  // The test is the user's process here, sending what a sound one never would.
  quenta::CommBridge parent;
  velmora_test::RunAsUser(*user_,
                          [&] { ASSERT_EQ(0, quenta::CommBridge::prepareChannelFolder(name)); });
  velmora_test::BoundedRun child;
  std::thread childRun([&] {
    child =
        velmora_test::RunProgramWithin(probe_, Arguments({"listen", "--pipename=" + name}), 60000);
  });
  int32_t opened = -1;
  velmora_test::RunAsUser(
      *user_, [&] { opened = parent.initCommBridge(1, name, true, 20000, nullptr, nullptr); });
  if (opened == 0) {
    auto send = [&](int32_t type, const std::string& text) {
      quenta::CBPacket packet;
      packet.packetId = type;
      packet.data = text;
      EXPECT_EQ(0, parent.writePacket(packet));
    };
    send(12, "anything");
    send(16, "https://cdn.example/hrv.xml");
    send(3, "<msg><message>showMainScreen</message><data/></msg>");
    send(1, "<init><sessionId>first</sessionId><isStubMode>TRUE</isStubMode></init>");
    send(1, "<init><installHelperPipeName>../../x</installHelperPipeName></init>");
    send(1, "<init><sessionId>second</sessionId></init>");
    // Written means in the pipe, which keeps it after our end closes: the child reads every
    // packet before it finds the end.
    velmora_test::RunAsUser(*user_, [&] { parent.closeBridge(); });
  }
  childRun.join();
  ASSERT_EQ(0, opened);
  SCOPED_TRACE(child.output);
  EXPECT_EQ(0, child.status);
  for (const char* line :
       {"log\t30\tUnhandled IPC message: 12", "log\t30\tUnhandled IPC message: 16",
        "log\t30\tUnhandled IPC message: 3",
        "log\t40\tRefused packet 1: field isStubMode is not acceptable",
        "log\t40\tRefused packet 1: field installHelperPipeName is not acceptable",
        "value\tsessionId\tsecond", "value\thrvManifestUrl\t",
        "value\tfailureReason\t-commBridgeIPCFailed", "value\tstate\t0"}) {
    EXPECT_TRUE(HasLine(child.output, line)) << line;
  }
}

TEST_F(GatewayProcessesTest, ChildRefusesAChannelFolderOfAnotherUser) {
  const auto intruder = TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs the intruder test account";
  std::string a, b;
  StringUtils::CreateGUIDString(a);
  StringUtils::CreateGUIDString(b);
  const std::string name = a + "/" + b;
  velmora_test::RunAsUser(*intruder,
                          [&] { ASSERT_EQ(0, quenta::CommBridge::prepareChannelFolder(name)); });
  const velmora_test::BoundedRun child =
      velmora_test::RunProgramWithin(probe_, Arguments({"listen", "--pipename=" + name}), 60000);
  velmora_test::RemoveTree("/tmp/" + a);
  SCOPED_TRACE(child.output);
  EXPECT_EQ(4, child.status);
  EXPECT_NE(std::string::npos, child.output.find("value\tfailureReason\t-commBridgeInitFailed--4"));
  EXPECT_TRUE(HasLine(child.output, "log\t50\tError initializing IPC"));
}

}  // namespace
