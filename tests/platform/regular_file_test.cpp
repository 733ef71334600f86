/*
 * Checks that the file reader accepts regular files only, within the caller's size limit and link
 * policy. A table runs whole reads over ordinary files, links, folders and a device. Two further
 * tests open descriptors directly: one proves that a FIFO cannot hang the opener, the other
 * inspects the flags and file details of a successful open.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"
#include "platform/RegularFile.h"

namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() + "/file";
    // "content" is seven bytes, the size that the limits in the table and the st_size check rely
    // on.
    ASSERT_TRUE(velmora_test::WriteFile(file_, "content"));
    ASSERT_EQ(symlink(file_.c_str(), (dir_.path() + "/link").c_str()), 0);
    velmora_test::MakeFolders(dir_.path() + "/folder");
  }

  velmora_test::TempDir dir_{"regular-file"};
  std::string file_;
};

TEST_F(RegularFileTest, OnlyRegularFilesAreRead) {
  struct Case {
    std::string path;
    bool followLinks;
    size_t maxSize;
    bool read;
  };
  const std::string d = dir_.path();
  // A maxSize of 0 sets no limit, since the seven-byte file is read with it. A limit of 7 still
  // admits the file and 6 does not, so the bound is inclusive.
  const Case cases[] = {
      {d + "/file", false, 0, true},
      {d + "/file", false, 7, true},
      {d + "/file", false, 6, false},  // larger than allowed
      {d + "/link", false, 0, false},  // a link where none is expected
      {d + "/link", true, 0, true},
      {d + "/folder", true, 0, false},
      {"/dev/null", true, 0, false},  // a device
      {d + "/missing", true, 0, false},
      {"", true, 0, false},
  };
  for (const Case& c : cases) {
    platform::RegularFileOptions options;
    options.followLinks = c.followLinks;
    options.maxSize = c.maxSize;
    std::string text, error;
    EXPECT_EQ(platform::ReadRegularFile(c.path, options, &text, &error), c.read) << c.path;
    if (c.read) {
      EXPECT_EQ(text, "content") << c.path;
    } else {
      EXPECT_FALSE(error.empty()) << c.path;
    }
  }
}

TEST_F(RegularFileTest, FifoIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer, so the trap has to be in place before
  // the open.
  velmora_test::FifoTrap trap(dir_.path() + "/fifo", 5000);
  ASSERT_TRUE(trap.made());
  std::string error;
  const int fd = platform::OpenRegularFile(dir_.path() + "/fifo", platform::RegularFileOptions(),
                                           &error);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(trap.Stop(), 0) << "the opener blocked on the FIFO";
  EXPECT_EQ(error, "not a regular file");
}

TEST_F(RegularFileTest, DescriptorIsBlockingAgainAndChecked) {
  struct stat info;
  std::string error;
  const int fd = platform::OpenRegularFile(file_, platform::RegularFileOptions(), &error, &info);
  ASSERT_GE(fd, 0) << error;
  // The descriptor must come back without O_NONBLOCK, so later reads behave normally, and with
  // close-on-exec set, so that programs started later do not inherit it.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 7);
  close(fd);
}

}  // namespace
