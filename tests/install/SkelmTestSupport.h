#pragma once

// What the messaging tests share: the libraries installed where the installer trusts them
// (root-only folders under the test root, signed as the publisher), and a hub the test runs.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "TestHelpers.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "messaging/HubProtocol.h"
#include "platform/JsonText.h"
#include "platform/Users.h"

namespace skelm_test {

// How long a test waits for the library or the hub.
constexpr int kBoundMs = 10000;

// Messages of the suite that the installer takes in.
constexpr char kAppsUI[] = "skelm.SuiteMessage.any.zvlc.app.AppsUILoaded";
constexpr char kDeployment[] = "skelm.SuiteMessage.any.zvlc.app.ProductDeploymentEvent";

inline const char* PublisherName() { return "Zorvo Systems Incorporated"; }

inline const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

// Trusts the test publisher for the rest of the test.
inline void TrustTestPublisher(velmora_test::ScopedSettings& settings) {
  Pki();
  settings.Change([](platform::Settings& s) {
    s.publisherCertificate = Pki().Get("root").certPath;
    s.publisherIdentity = PublisherName();
    s.tools["codesign"] = CODESIGN_TOOL_PATH;
  });
}

// A copy of the built library in a folder of its own (a loaded library is found again by its
// path, so no two tests share one), signed unless told otherwise, with the settings file the
// real library reads beside itself.
inline std::string InstallLibrary(const std::string& built, bool sign = true) {
  static std::atomic<int> serial{0};
  const std::string folder = velmora_test::TempRoot() + "/skelm-libs/" +
                             velmora_test::CurrentTestName() + "-" + std::to_string(++serial) +
                             "/KTQ";
  velmora_test::MakeFolders(folder);
  const std::string path = folder + "/SkelmWrapper.dylib";
  EXPECT_TRUE(velmora_test::CopyFile(built, path, 0755));
  platform::Settings settings;
  settings.root = velmora_test::TempRoot();
  EXPECT_TRUE(velmora_test::WriteFile(folder + "/platform.json",
                                      platform::SerializeSettings(settings), 0644));
  if (sign) {
    std::string output;
    EXPECT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), path,
                                           &output))
        << output;
  }
  return path;
}

// The library at the path when this process has it loaded (a handle to release), else null.
inline void* LoadedHandle(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// The hub of a user's messaging, as the desktop service runs it: "<home>/.skelm/hub" in a 0700
// folder of the user. With another uid the socket is made and listened on by that user.
class TestHub {
 public:
  explicit TestHub(const std::string& home, uid_t owner = 0, gid_t group = 0) {
    folder_ = home + "/" + skelmhub::kFolderName;
    path_ = skelmhub::SocketPath(home);
    velmora_test::RemoveTree(folder_);
    EXPECT_EQ(0, ::mkdir(folder_.c_str(), 0700));
    EXPECT_EQ(0, ::chown(folder_.c_str(), owner, group));
    // Only this thread takes the user's ids (the raw call, not the process-wide wrapper), so the
    // socket's credentials are that user's.
    std::thread maker([&] {
      if (owner != 0 && ::syscall(SYS_setresuid, -1, owner, -1) != 0) return;
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
      }
      if (owner != 0) ::syscall(SYS_setresuid, -1, 0, -1);
    });
    maker.join();
    EXPECT_GE(listener_, 0) << path_;
  }
  ~TestHub() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
    velmora_test::RemoveTree(folder_);
  }

  // The next client's connection, waiting at most the bound; false when none came.
  bool Accept(int boundMs = kBoundMs) {
    pollfd waiter{listener_, POLLIN, 0};
    if (::poll(&waiter, 1, boundMs) != 1) return false;
    if (client_ >= 0) ::close(client_);
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  // The next frame from the client as JSON; null when none came within the bound.
  Json::Value Read(int boundMs = kBoundMs) {
    std::string text;
    if (!skelmhub::ReadFrame(client_, text, boundMs)) return Json::Value();
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
  }
  bool Send(const std::string& name, const std::string& data) {
    Json::Value value(Json::objectValue);
    value["type"] = "message";
    value["from"] = skelmhub::kServiceName;
    value["target"] = "VLDI";
    value["name"] = name;
    value["data"] = data;
    return SendRaw(platform::CompactJson(value));
  }
  bool SendRaw(const std::string& frame) { return skelmhub::WriteFrame(client_, frame); }
  // The client closed its end, with nothing more sent, within the bound.
  bool ClosedByClient(int boundMs = kBoundMs) {
    pollfd waiter{client_, POLLIN, 0};
    char byte;
    return ::poll(&waiter, 1, boundMs) == 1 && ::recv(client_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::string folder_, path_;
  int listener_ = -1;
  int client_ = -1;
};

// root's home under the test root: where a library running as root looks for its hub.
inline std::string RootHome() { return velmora_test::TempRoot() + "/var/root"; }

}  // namespace skelm_test
