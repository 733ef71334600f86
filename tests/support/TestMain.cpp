// Gives the platform layer its settings before any test runs: a temporary root, so nothing a test
// does touches the real system folders, and the test console user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestHelpers.h"
#include "TestRoot.h"
#include "platform/Settings.h"

namespace velmora_test {

namespace {
std::string g_root;
std::string g_consoleUser;

void MakeHome(const std::string& path, uid_t uid, gid_t gid) {
  MakeFolders(path);
  if (chown(path.c_str(), uid, gid) != 0) std::perror("chown test home");
}
}  // namespace

const std::string& TempRoot() { return g_root; }
const std::string& ConsoleUserName() { return g_consoleUser; }

}  // namespace velmora_test

int main(int argc, char** argv) {
  using namespace velmora_test;
  char pattern[] = "/tmp/velmora-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  g_root = pattern;
  chmod(g_root.c_str(), 0755);  // the test accounts must traverse it

  platform::Settings settings;
  settings.root = g_root;
  if (struct passwd* user = getpwnam("velmora-user")) {
    g_consoleUser = user->pw_name;
    settings.consoleUser = g_consoleUser;
    MakeHome(g_root + "/Users/" + g_consoleUser, user->pw_uid, user->pw_gid);
  }
  MakeHome(g_root + "/var/root", 0, 0);
  platform::InstallSettings(settings);

  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  RemoveTree(g_root);
  return result;
}
