// Where a program that root starts may lie: only root can change the file and every folder
// above it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"
#include "TrustedLocation.h"

namespace {

TEST(TrustedLocationTest, GroupOrOtherWritableFilesAndFoldersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the files must be root's";
  struct Row {
    mode_t folderMode;
    mode_t fileMode;
    bool trusted;
  } rows[] = {
      {0755, 0755, true},   {0755, 0644, true},   {01777, 0755, true},  // sticky, as /tmp
      {0775, 0755, false},  {0757, 0755, false},  {0770, 0755, false},
      {0755, 0775, false},  {0755, 0664, false},  {0755, 0646, false},
  };
  velmora_test::TempDir work("trusted-location");
  int n = 0;
  for (const Row& row : rows) {
    const std::string folder = work.path() + "/f" + std::to_string(n++);
    const std::string program = folder + "/tool";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(velmora_test::WriteFile(program, "#!/bin/true\n", 0700));
    ASSERT_EQ(chmod(program.c_str(), row.fileMode), 0);
    ASSERT_EQ(chmod(folder.c_str(), row.folderMode), 0);
    std::string reason;
    EXPECT_EQ(TrustedLocation::IsRootOnlyWritable(program, &reason), row.trusted)
        << std::oct << "folder " << row.folderMode << ", file " << row.fileMode << ": " << reason;
    // Back to a mode the temporary folder's removal can use.
    chmod(folder.c_str(), 0700);
  }
}

}  // namespace
