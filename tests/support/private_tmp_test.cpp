// A test program with a /tmp of its own still finds everything it is made of where it was, so a
// checkout or build tree under /tmp runs its tests like any other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "TestHelpers.h"
#include "TestRoot.h"

VELMORA_TEST_PRIVATE_TMP();

namespace velmora_test {
namespace {

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST(PrivateTmpTest, TheProgramItsFolderAndItsTreesStayWhereTheyWere) {
  const std::string executable = OwnExecutable();
  EXPECT_TRUE(Exists(executable)) << executable;
  char folder[PATH_MAX];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  EXPECT_TRUE(IsFolder(folder)) << folder;
  EXPECT_TRUE(IsFolder(VELMORA_TEST_SOURCE_DIR "/tests/support")) << VELMORA_TEST_SOURCE_DIR;
  EXPECT_TRUE(IsFolder(VELMORA_TEST_BINARY_DIR)) << VELMORA_TEST_BINARY_DIR;
  EXPECT_TRUE(IsFolder(TempRoot() + "/var/root"));
}

// The same program copied under /tmp and started there, as from a clone under /tmp: its own /tmp
// must not hide it from itself.
TEST(PrivateTmpTest, ACopyUnderTmpRunsFromThere) {
  if (geteuid() != 0) GTEST_SKIP() << "a /tmp of its own needs root";
  char pattern[] = "/tmp/velmora-clone-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string copy = folder + "/build/private_tmp_tests";
  MakeFolders(folder + "/build");
  ASSERT_TRUE(CopyFile(OwnExecutable(), copy, 0755));
  ProgramRun run = RunProgram(
      copy, {"--gtest_filter=PrivateTmpTest.TheProgramItsFolderAndItsTreesStayWhereTheyWere"},
      folder + "/build");
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.output;
  RemoveTree(folder);
}

}  // namespace
}  // namespace velmora_test
