// Gives the platform layer its settings before any test runs: a temporary root, so nothing a test
// does touches the real system folders, and the test console user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "TestHelpers.h"
#include "TestRoot.h"
#include "platform/Settings.h"

namespace velmora_test {

namespace {
std::string g_root;
std::string g_consoleUser;
std::string g_tmpHolder;  // the real folder that is /tmp for a binary with a /tmp of its own

bool& PrivateTmpWanted() {
  static bool wanted = false;
  return wanted;
}

// System V objects of its own: the installer's machine-wide locks are this binary's alone, so
// tests run side by side and beside a real installer. Its children inherit the namespace.
bool UsePrivateIpc() {
  if (geteuid() != 0) return true;  // tests that need the locks need root and skip without it
  if (unshare(CLONE_NEWIPC) == 0) return true;
  std::perror("unshare(CLONE_NEWIPC)");
  return false;
}

// The top-level names under /tmp of the paths a test binary uses where they are: its own
// executable (a death test starts it again), its working folder, the checkout and the build tree
// (fixtures and stand-ins are compiled in by absolute path). Empty when none lives under /tmp.
std::vector<std::string> TmpNamesInUse() {
  std::vector<std::string> paths;
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length > 0) paths.emplace_back(buffer, static_cast<size_t>(length));
  if (getcwd(buffer, sizeof buffer) != nullptr) paths.emplace_back(buffer);
  for (const char* path : {VELMORA_TEST_SOURCE_DIR, VELMORA_TEST_BINARY_DIR}) {
    paths.emplace_back(path);
    if (realpath(path, buffer) != nullptr) paths.emplace_back(buffer);
  }
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    std::string name = path.substr(5, path.find('/', 5) - 5);
    if (!name.empty() && name != "." && name != ".." &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

// A /tmp of its own for a binary whose tests write fixed names there: a fresh folder of the real
// /tmp mounted over it in a private mount namespace, with the folders the binary lives in (a
// checkout or build tree under /tmp) bound back at their own names. Done before any thread
// starts, so the whole process and its children see it.
bool UsePrivateTmp() {
  char holder[] = "/tmp/velmora-tmp-XXXXXX";
  if (mkdtemp(holder) == nullptr || chmod(holder, 01777) != 0) {
    std::perror("private /tmp");
    return false;
  }
  bool mounted = unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // Opened in the new namespace (a bind takes its source from there) and held across the mount
  // over /tmp, which hides them from their names.
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string& name : mounted ? TmpNamesInUse() : std::vector<std::string>()) {
    int fd = open(("/tmp/" + name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(("private /tmp: /tmp/" + name).c_str());
      mounted = false;
      break;
    }
    kept.emplace_back(name, fd);
  }
  mounted = mounted && mount(holder, "/tmp", nullptr, MS_BIND, nullptr) == 0;
  if (!mounted) std::perror("private /tmp");
  for (auto& entry : kept) {
    const std::string target = "/tmp/" + entry.first;
    const std::string source = "/proc/self/fd/" + std::to_string(entry.second);
    if (mounted && ((mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) ||
                    mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
      std::perror(("private /tmp: " + target).c_str());
      mounted = false;
    }
    close(entry.second);
  }
  if (!mounted) {
    rmdir(holder);
    return false;
  }
  g_tmpHolder = holder;
  return true;
}

void MakeHome(const std::string& path, uid_t uid, gid_t gid) {
  MakeFolders(path);
  if (chown(path.c_str(), uid, gid) != 0) std::perror("chown test home");
}
}  // namespace

const std::string& TempRoot() { return g_root; }
const std::string& ConsoleUserName() { return g_consoleUser; }

bool RequestPrivateTmp() {
  PrivateTmpWanted() = true;
  return true;
}

}  // namespace velmora_test

int main(int argc, char** argv) {
  using namespace velmora_test;
  if (!UsePrivateIpc()) return 2;
  if (PrivateTmpWanted() && (geteuid() != 0 || !UsePrivateTmp())) {
    std::fprintf(stderr, "these tests need root for a /tmp of their own\n");
    return 2;
  }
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
  if (!g_tmpHolder.empty()) {
    umount2("/tmp", MNT_DETACH);
    RemoveTree(g_tmpHolder);
  }
  return result;
}
