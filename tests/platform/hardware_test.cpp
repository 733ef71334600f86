// The hardware readers against fake /proc, /sys and /dev trees.
#include <gtest/gtest.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "TestRoot.h"
#include "platform/Display.h"
#include "platform/Hardware.h"

namespace {

using velmora_test::RemoveTree;
using velmora_test::WriteFile;
using velmora_test::MakeFolders;

// Gives the base folder of a recorded tree; the readers take it in place of the real root, so the
// expected figures do not depend on the machine running the test.
std::string FixtureBase(const std::string& name) {
  return std::string(HARDWARE_FIXTURES) + "/" + name;
}

TEST(HardwareReaderTest, ProcessorFromFixtureTrees) {
  struct Case {
    const char* tree;
    const char* brand;
    const char* vendor;
    int cores;
    int threads;
    uint64_t frequencyHz;
  } cases[] = {
      // base_frequency wins over the brand text and the maximum.
      {"intel-laptop", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "GenuineIntel", 2, 4,
       1900000000ull},
      // Two packages of two cores; no base frequency and no "@" in the brand: the maximum.
      {"amd-desktop", "AMD EPYC 7302 16-Core Processor", "AuthenticAMD", 4, 4, 3600000000ull},
      // No brand, no core ids, no frequency at all.
      {"headless-arm", "", "", 2, 2, 0},
  };
  // Missing details do not fail the read: headless-arm gives empty texts, a frequency of 0 and,
  // lacking core ids, as many cores as threads. Only a tree that is not there makes it return
  // false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    platform::CpuInfo info;
    ASSERT_TRUE(platform::ReadCpuInfo(&info, FixtureBase(c.tree)));
    EXPECT_EQ(info.brand, c.brand);
    EXPECT_EQ(info.vendor, c.vendor);
    EXPECT_EQ(info.cores, c.cores);
    EXPECT_EQ(info.threads, c.threads);
    EXPECT_EQ(info.frequencyHz, c.frequencyHz);
  }
  platform::CpuInfo none;
  EXPECT_FALSE(platform::ReadCpuInfo(&none, FixtureBase("no-such-tree")));
}

TEST(HardwareReaderTest, FrequencyFallsBackToBrandThenCurrentSpeed) {
  char pattern[] = "/tmp/velmora-hw-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  // Only /proc/cpuinfo will exist in this tree, so neither a base nor a maximum frequency can be
  // found and the later fallbacks come into play.
  MakeFolders(base + "/proc");
  WriteFile(base + "/proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Some CPU @ 2.60GHz\ncpu MHz\t\t: 1200.5\n\n");
  platform::CpuInfo info;
  ASSERT_TRUE(platform::ReadCpuInfo(&info, base));
  // The brand's 2.60 GHz wins over the current speed of 1200.5 MHz in the same text.
  EXPECT_EQ(info.frequencyHz, 2600000000ull);
  WriteFile(base + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: 1200.5\n\n");
  ASSERT_TRUE(platform::ReadCpuInfo(&info, base));
  // With no "@" in the brand the current speed is used, and its fraction is kept: 1200.5 MHz is
  // 1,200,500,000 Hz.
  EXPECT_EQ(info.frequencyHz, 1200500000ull);
  RemoveTree(base);
}

TEST(HardwareReaderTest, MemoryFromBlocksElseMemTotal) {
  uint64_t bytes = 0;
  // Eight online blocks of 2 GiB (a ninth is offline); MemTotal alone would say 15.46 GiB.
  ASSERT_TRUE(platform::ReadPhysicalMemory(&bytes, FixtureBase("intel-laptop")));
  // 8 blocks of 2 GiB make 16 GiB, which is 16 shifted left by 30 bits.
  EXPECT_EQ(bytes, 16ull << 30);
  ASSERT_TRUE(platform::ReadPhysicalMemory(&bytes, FixtureBase("amd-desktop")));
  // MemTotal is given in units of 1024 bytes, so 32826764 becomes 33,614,606,336 bytes.
  EXPECT_EQ(bytes, 32826764ull * 1024);
  ASSERT_TRUE(platform::ReadPhysicalMemory(&bytes, FixtureBase("headless-arm")));
  EXPECT_EQ(bytes, 2009876ull * 1024);
  EXPECT_FALSE(platform::ReadPhysicalMemory(&bytes, FixtureBase("no-such-tree")));
  // The live machine: at least what the kernel manages.
  ASSERT_TRUE(platform::ReadPhysicalMemory(&bytes));
  // The kernel's page count leaves out memory reserved at boot, so the reader may report more than
  // this but not less.
  EXPECT_GE(bytes, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
}

TEST(HardwareReaderTest, GraphicsDevicesAndDisplays) {
  std::vector<platform::GpuDevice> devices;
  ASSERT_TRUE(platform::ReadGpuDevices(&devices, FixtureBase("intel-laptop")));
  ASSERT_EQ(devices.size(), 1u);  // renderD128 is no card
  EXPECT_EQ(devices[0].card, "card0");
  EXPECT_EQ(devices[0].model, "Intel Corporation UHD Graphics 620");
  EXPECT_EQ(devices[0].vram, "");
  ASSERT_EQ(devices[0].displays.size(), 2u);  // DP-1 is disconnected
  EXPECT_EQ(devices[0].displays[0].connector, "HDMI-A-1");
  EXPECT_EQ(devices[0].displays[0].resolution, "2560 x 1440");
  // The first display listed need not be the main one: here the built-in panel takes that place,
  // while in amd-desktop below it is the first.
  EXPECT_FALSE(devices[0].displays[0].main);
  EXPECT_EQ(devices[0].displays[1].connector, "eDP-1");
  EXPECT_EQ(devices[0].displays[1].resolution, "1920 x 1080");
  EXPECT_TRUE(devices[0].displays[1].main);  // the built-in panel

  // Emptied so that the checks below cannot be met by the card just read.
  devices.clear();
  ASSERT_TRUE(platform::ReadGpuDevices(&devices, FixtureBase("amd-desktop")));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].model, "AMD [1002:731f]");  // no pci.ids in this tree
  EXPECT_EQ(devices[0].vram, "8192 MB");
  ASSERT_EQ(devices[0].displays.size(), 2u);
  EXPECT_EQ(devices[0].displays[0].resolution, "3840 x 2160");
  EXPECT_TRUE(devices[0].displays[0].main);
  EXPECT_EQ(devices[0].displays[1].resolution, "1920 x 1080");  // "1920x1080i"
  EXPECT_FALSE(devices[0].displays[1].main);
  EXPECT_EQ(devices[1].model, "NVIDIA [10de:1c03]");
  // A card with nothing connected is still listed, just without displays.
  EXPECT_TRUE(devices[1].displays.empty());

  devices.clear();
  // Finding no card at all is reported as false.
  EXPECT_FALSE(platform::ReadGpuDevices(&devices, FixtureBase("headless-arm")));
  EXPECT_TRUE(devices.empty());
}

TEST(HardwareReaderTest, CpuidAnswersOnX86) {
  platform::CpuidRegisters regs;
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_TRUE(platform::Cpuid(0, 0, &regs));
  // Leaf 0 returns the highest basic leaf in eax.
  EXPECT_GE(regs.eax, 1u);
#else
  EXPECT_FALSE(platform::Cpuid(0, 0, &regs));
#endif
}

// The factor is shared by the whole process, so the first check holds only while nothing has set
// it before this test.
TEST(DisplayTest, ScaleFactorIsOneUntilTheWindowSetsIt) {
  EXPECT_DOUBLE_EQ(platform::ScreenScaleFactor(), 1.0);
  platform::SetScreenScaleFactor(2.0);
  EXPECT_DOUBLE_EQ(platform::ScreenScaleFactor(), 2.0);
  // Zero, negative and infinite factors are ignored, and the last good value of 2.0 stays.
  platform::SetScreenScaleFactor(0.0);
  platform::SetScreenScaleFactor(-1.0);
  platform::SetScreenScaleFactor(std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(platform::ScreenScaleFactor(), 2.0);
  // Puts the starting value back for tests that run later in this process.
  platform::SetScreenScaleFactor(1.0);
}

// Volumes live under the test root's /Volumes; the system drive is the one holding the root.
class VolumeTest : public ::testing::Test {
 protected:
  // Each test gets an empty Volumes folder and its own fake /proc and /dev. The volumes are real
  // folders under the test root, while mounts and labels are read from the fake tree.
  void SetUp() override {
    volumes_ = velmora_test::TempRoot() + "/Volumes";
    // Clears leftovers first, since mkdir fails on a folder that already exists.
    RemoveTree(volumes_);
    ASSERT_EQ(mkdir(volumes_.c_str(), 0755), 0);
    char pattern[] = "/tmp/velmora-hw-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    MakeFolders(base_ + "/proc/self");
    MakeFolders(base_ + "/dev/disk/by-label");
    // "/" from the fake device vda, plus an unrelated mount elsewhere.
    WriteFile(base_ + "/proc/self/mountinfo",
              "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
              "40 27 0:50 / /mnt/other\\040disk rw - ext4 /dev/vdb rw\n");
  }
  void TearDown() override {
    RemoveTree(volumes_);
    RemoveTree(base_);
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with its failure
  // recorded.
  void MakeVolume(const std::string& name) {
    ASSERT_EQ(mkdir((volumes_ + "/" + name).c_str(), 0755), 0);
  }

  std::string volumes_;
  std::string base_;
};

TEST_F(VolumeTest, SystemDriveNameComesFromItsLabel) {
  platform::SystemDrive drive;
  ASSERT_TRUE(platform::ReadSystemDrive(&drive, base_));
  EXPECT_EQ(drive.name, platform::kDefaultSystemDriveName);  // no label
  EXPECT_EQ(drive.mountPoint, "/");
  EXPECT_EQ(drive.source, "/dev/vda");
  struct stat root;
  ASSERT_EQ(stat(velmora_test::TempRoot().c_str(), &root), 0);
  // Device and inode together identify the drive's root folder; the volume checks rely on them
  // when names do not match.
  EXPECT_EQ(drive.device, root.st_dev);
  EXPECT_EQ(drive.inode, root.st_ino);

  // A label for another device, which must not be picked up as the system drive's name.
  ASSERT_EQ(symlink("../../vdb", (base_ + "/dev/disk/by-label/Other").c_str()), 0);
  // The label is the link's own name, with the space written as \x20, and the target's last part,
  // vda, ties it to the mounted source. The target does not exist in the fake tree, so the match
  // cannot depend on opening the device.
  ASSERT_EQ(symlink("../../vda", (base_ + "/dev/disk/by-label/Work\\x20Disk").c_str()), 0);
  ASSERT_TRUE(platform::ReadSystemDrive(&drive, base_));
  EXPECT_EQ(drive.name, "Work Disk");
}

TEST_F(VolumeTest, OnlyTheExactNameOrTheDriveItselfIsPrimary) {
  MakeVolume("Macintosh HD");
  MakeVolume("Macintosh HD 2");
  platform::SystemDrive drive;
  ASSERT_TRUE(platform::ReadSystemDrive(&drive, base_));
  const std::vector<std::string> names = {"Macintosh HD", "Macintosh HD 2"};
  struct Case {
    const char* driveName;
    const char* primary;
  } cases[] = {
      {"Macintosh HD", "Macintosh HD"},
      {"Macintosh HD 2", "Macintosh HD 2"},  // contains "Macintosh HD", which stays secondary
      {"Macintosh", ""},
      {"HD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driveName);
    // Only the name changes; device and inode still describe the test root, so the folders made
    // above can match by name alone.
    drive.name = c.driveName;
    EXPECT_EQ(platform::PrimaryVolumeName(names, drive), c.primary);
  }
  // Plain folders on the root's device are not the drive; a link to the root is.
  drive.name = "Renamed";
  EXPECT_FALSE(platform::IsSystemDriveFolder("Macintosh HD", drive));
  // Following the link leads to the root itself, hence to the same device and inode, whereas an
  // ordinary folder there has an inode of its own.
  ASSERT_EQ(symlink(velmora_test::TempRoot().c_str(), (volumes_ + "/System").c_str()), 0);
  EXPECT_TRUE(platform::IsSystemDriveFolder("System", drive));
  // No folder is called "Renamed", so the link is chosen by identity and not by name.
  EXPECT_EQ(platform::PrimaryVolumeName({"Macintosh HD", "Macintosh HD 2", "System"}, drive),
            "System");
  // This path reaches the same link, but a volume name must be a single folder name, so it is
  // refused.
  EXPECT_FALSE(platform::IsSystemDriveFolder("../Volumes/System", drive));
}

TEST_F(VolumeTest, ListHoldsTheFoldersAndTheSystemDrive) {
  MakeVolume("Backup");
  MakeVolume(".Trashes");
  WriteFile(volumes_ + "/notes.txt", "not a volume");
  platform::SystemDrive drive;
  ASSERT_TRUE(platform::ReadSystemDrive(&drive, base_));
  std::vector<platform::VolumeSpace> list;
  ASSERT_TRUE(platform::ListVolumes(drive, &list));
  // The hidden folder and the plain file are left out; the second entry is the system drive, added
  // because no folder stands for it.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Backup");
  EXPECT_EQ(list[1].name, platform::kDefaultSystemDriveName);
  EXPECT_EQ(list[1].path, drive.rootPath);
  EXPECT_GT(list[1].totalBytes, 0u);
  EXPECT_LE(list[1].freeBytes, list[1].totalBytes);

  // A folder standing for the drive replaces the extra entry.
  ASSERT_EQ(symlink(velmora_test::TempRoot().c_str(), (volumes_ + "/Root").c_str()), 0);
  list.clear();
  ASSERT_TRUE(platform::ListVolumes(drive, &list));
  // Still two entries: the link is listed under its own name and the drive is not added a second
  // time.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Backup");
  EXPECT_EQ(list[1].name, "Root");
}

}  // namespace
