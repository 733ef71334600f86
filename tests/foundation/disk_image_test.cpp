/*
 * Tests mounting, unmounting and trailer reading through FileUtils, together with the hdiutil tool
 * those calls are set up to run. A fixture clears and rebuilds a test root before each test, and
 * images come either from the tool's own create command or from an encoder that writes the format
 * byte by byte, so that it can also store values meant to be refused. Results are checked from
 * several sides: return values and out-parameters, the folders on disk, the registry of attached
 * images and the tool's exit status. The registry and the Volumes folder are shared by everything
 * a test attaches, so many checks expect both to be empty again after a refusal or a detach.
 */
#include "DiskImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "platform/PropertyList.h"
#include "platform/Volumes.h"

namespace {

using velmora_test::Exists;
using velmora_test::FolderEntries;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

// Uses lstat so that a link is reported as itself and not as its target. The failure value 0xFFFF
// lies outside the 07777 mask, so a missing path can never compare equal to an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

// realpath allocates the result when given a null buffer, so it is freed here. An unresolvable
// path gives null, which becomes an empty string, and free accepts null.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  free(real);
  return out;
}

// ---- crafted images, written byte by byte in the tool's format ----

void PutBE(std::string& out, uint64_t value, int count) {
  // Most significant byte first: value 0x0102 with count 2 appends 01 then 02. Bits above count
  // bytes are dropped, and count must not exceed 8 or the shift would be wider than the value.
  for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Overwrites eight bytes in place without growing the string, so at + 8 must not exceed the
// image's size.
void SetBE64(std::string& image, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) image[at + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
}

// One stored entry, with fields in the order the brace lists in the tests fill them. Nothing is
// validated, which lets a test store a bad path, an unknown type or a false size.
struct RawEntry {
  char type;
  uint16_t mode;
  std::string path;
  std::string content;
  // As UINT64_MAX is taken as the marker, a test wanting a huge declared size has to use
  // UINT64_MAX - 1.
  uint64_t declaredSize = UINT64_MAX;  // UINT64_MAX: the content's size
};

constexpr size_t kTrailer = 512;

// Lays out the entry data, then the property list, then the 512-byte trailer. The data starts with
// 8 marker bytes and an 8-byte count; each entry adds 15 fixed bytes plus its path and content. A
// single file "x" holding "1" therefore takes 17 bytes and makes the data 33 bytes long. Passing a
// count overrides the real number of entries.
std::string EncodeImage(const std::vector<RawEntry>& entries, uint64_t count = UINT64_MAX) {
  std::string data = "VLMDATA1";
  PutBE(data, count == UINT64_MAX ? entries.size() : count, 8);
  for (const auto& entry : entries) {
    data += entry.type;
    PutBE(data, entry.mode, 2);
    PutBE(data, entry.path.size(), 4);
    data += entry.path;
    // Only the declared size can be false; the content appended after it is always the real one,
    // so a larger size points past the entry's own bytes.
    PutBE(data, entry.declaredSize == UINT64_MAX ? entry.content.size() : entry.declaredSize, 8);
    data += entry.content;
  }
  platform::PlistValue plist = platform::PlistValue::MakeDict();
  plist.Set("VolumeName", platform::PlistValue::String("Crafted"));
  std::string plistText;
  platform::WritePropertyList(plist, &plistText);
  std::string trailer(kTrailer, '\0');
  trailer.replace(0, 4, "koly");
  // The trailer's numbers agree with the real layout: the list starts where the data ends, so
  // offset 216 holds the data size and 224 the list's length. An image with bad entries is thus
  // refused for its entries and not for its trailer.
  SetBE64(trailer, 32, data.size());
  SetBE64(trailer, 216, data.size());
  SetBE64(trailer, 224, plistText.size());
  return data + plistText + trailer;
}

// The text the installer takes as the product description: between the first "<string>" after
// the key and the next "</string>", verbatim.
std::string ProductDetailsOf(const std::string& plist) {
  size_t key = plist.find("<key>ProductDetails</key>");
  if (key == std::string::npos) return "";
  size_t open = plist.find("<string>", key);
  if (open == std::string::npos) return "";
  // Skips the 8 characters of "<string>", so the result starts at the text itself. A missing key
  // or tag gives an empty string.
  open += 8;
  size_t close = plist.find("</string>", open);
  return close == std::string::npos ? "" : plist.substr(open, close - open);
}

class DiskImageTest : public ::testing::Test {
 protected:
  // Clears first as well as in TearDown, because the folder names under the root are fixed and an
  // interrupted run could have left some behind. Volumes must be recreated afterwards, since Clean
  // removes it.
  void SetUp() override {
    Clean();
    MakeFolders(volumes_);

    // A copy of the tool in a bundle of its own, whose Resources/platform.json names the test
    // root, for the tests' own runs; the calls under test run the build's tool, which has no
    // settings beside it and works on the test root only through the settings handed to it.
    const std::string contents = root_ + "/ToolBundle.app/Contents";
    MakeFolders(contents + "/MacOS");
    MakeFolders(contents + "/Resources");
    tool_ = contents + "/MacOS/hdiutil";
    // The copy needs mode 0755 to be executable. A failed assertion in SetUp makes the framework
    // skip the test body.
    ASSERT_TRUE(velmora_test::CopyFile(HDIUTIL_TOOL_PATH, tool_, 0755));
    WriteFile(contents + "/Resources/platform.json", "{\"root\": \"" + root_ + "\"}\n");
    settingsFile_ = contents + "/Resources/platform.json";
    settings_.Change([&](platform::Settings& s) { s.tools["hdiutil"] = HDIUTIL_TOOL_PATH; });
  }

  void TearDown() override { Clean(); }

  // Removes the known folders under the root and leaves the root itself in place. The work folder
  // is not touched here, as it belongs to workDir_.
  void Clean() {
    RemoveTree(volumes_);
    RemoveTree(root_ + "/private");
    RemoveTree(root_ + "/ToolBundle.app");
    RemoveTree(root_ + "/outside");
  }

  // The tool run as the tests' own user would: exit status and merged output.
  int Tool(const std::vector<std::string>& arguments, std::string* output = nullptr,
           const std::string& program = "") {
    const velmora_test::ProgramRun run =
        velmora_test::RunProgram(program.empty() ? tool_ : program, arguments);
    if (output != nullptr) *output = run.output;
    // A run that did not exit normally gives -1, so it cannot pass for any of the statuses 0, 1 or
    // 2 that the tests expect.
    return run.exited ? run.status : -1;
  }

  // A folder with files, a sub-folder, a link and set-id bits to be dropped.
  std::string MakeSource() {
    // The folder is the same on each call, so a test that creates several images writes the same
    // files again. The symlink call then fails because the link exists, which leaves the earlier,
    // identical link in place.
    const std::string source = work_ + "/source";
    MakeFolders(source + "/sub");
    MakeFolders(source + "/empty");
    WriteFile(source + "/run.sh", "hello", 04755);
    WriteFile(source + "/sub/b.txt", "bee", 0640);
    // Set after the file inside is written, and by chmod so that the umask has no say in the
    // resulting mode.
    chmod((source + "/sub").c_str(), 02750);
    symlink("../run.sh", (source + "/sub/link").c_str());
    return source;
  }

  // Builds the image from MakeSource's folder and returns its absolute path. It uses EXPECT
  // because the framework's ASSERT macros need a function returning void; after a failed create
  // the test goes on with a path that may not exist.
  std::string CreateImage(const std::string& name, const std::string& volumeName,
                          const std::string& details = "") {
    const std::string image = work_ + "/" + name;
    std::vector<std::string> args = {"create", "-srcfolder", MakeSource(), "-volname", volumeName};
    if (!details.empty()) {
      args.push_back("-productdetails");
      args.push_back(details);
    }
    args.push_back("--");
    args.push_back(image);
    std::string output;
    EXPECT_EQ(0, Tool(args, &output)) << output;
    return image;
  }

  // Reads the registry through the platform call rather than the tool's output, so the tests can
  // compare the two. A failed read is recorded as a test failure and not silently taken for an
  // empty registry.
  std::vector<platform::AttachedImage> Registry() {
    std::vector<platform::AttachedImage> images;
    std::string error;
    EXPECT_TRUE(platform::ReadDiskImageRegistry(&images, &error)) << error;
    return images;
  }

  velmora_test::LogCapture log_;
  velmora_test::ScopedSettings settings_;
  // Members are initialised in the order declared, so root_ has to stay above volumes_, and
  // workDir_ above work_.
  const std::string root_ = velmora_test::TempRoot();
  const std::string volumes_ = root_ + "/Volumes";
  velmora_test::TempDir workDir_{"images"};
  const std::string work_ = workDir_.path();
  std::string tool_, settingsFile_;
};

// Follows one image through its whole life: attach, the views of it, a second attach that finds
// the first, detach, a repeated detach, and an attach of a file that is gone. Each step relies on
// the state left by the one before.
TEST_F(DiskImageTest, AttachFindDetach) {
  const std::string image = CreateImage("suite.dmg", "Velmora Suite");
  const std::string mountPoint = volumes_ + "/Velmora Suite";
  std::string mountedAt;
  bool attachedHere = false;
  ASSERT_TRUE(
      FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr));
  EXPECT_EQ(mountPoint, mountedAt);
  EXPECT_TRUE(attachedHere);

  // Contents read-only, set-id bits gone, links kept as links.
  EXPECT_EQ("hello", ReadFile(mountPoint + "/run.sh"));
  // The attached mode is the source mode with the set-id and write bits removed: 04755 becomes
  // 0555, 0640 becomes 0440 and 02750 becomes 0550.
  EXPECT_EQ(0555u, ModeOf(mountPoint + "/run.sh"));
  EXPECT_EQ("bee", ReadFile(mountPoint + "/sub/b.txt"));
  EXPECT_EQ(0440u, ModeOf(mountPoint + "/sub/b.txt"));
  EXPECT_EQ(0550u, ModeOf(mountPoint + "/sub"));
  EXPECT_EQ(0555u, ModeOf(mountPoint));
  char target[PATH_MAX] = {};
  // readlink adds no terminator, so one byte of the zeroed buffer is held back to end the string.
  ASSERT_GT(readlink((mountPoint + "/sub/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("../run.sh", target);
  struct stat info;
  ASSERT_EQ(0, lstat((mountPoint + "/empty").c_str(), &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  // The tool lists it the way the installer reads it.
  std::string output;
  ASSERT_EQ(0, Tool({"info", "-plist"}, &output)) << output;
  platform::PlistValue listed;
  ASSERT_TRUE(platform::ParsePropertyList(output, &listed, nullptr)) << output;
  const platform::PlistValue* images = listed.Find("images");
  ASSERT_TRUE(images != nullptr && images->IsArray() && images->array().size() == 1u) << output;
  const platform::PlistValue& entry = images->array()[0];
  std::string text;
  EXPECT_TRUE(entry.GetString("image-path", &text));
  // The registry holds the resolved path, so the expected value has to be resolved too, in case
  // the work folder is reached through a link.
  EXPECT_EQ(RealPath(image), text);
  ASSERT_NE(nullptr, entry.Find("removable"));
  EXPECT_TRUE(entry.Find("removable")->boolean());
  const platform::PlistValue* entities = entry.Find("system-entities");
  ASSERT_TRUE(entities != nullptr && entities->IsArray() && entities->array().size() == 1u);
  EXPECT_TRUE(entities->array()[0].GetString("mount-point", &text));
  EXPECT_EQ(mountPoint, text);
  EXPECT_TRUE(entities->array()[0].GetString("dev-entry", &text));
  // A position of 0 means the entry starts with "/dev/"; the rest of the name is left open.
  EXPECT_EQ(0u, text.find("/dev/"));

  // The volume queries see it.
  auto attached = platform::AttachedImages();
  ASSERT_EQ(1u, attached.size());
  EXPECT_EQ(mountPoint, attached[0].mountPoint);
  EXPECT_EQ(RealPath(image), attached[0].imagePath);
  auto volumes = platform::MountedVolumes();
  ASSERT_EQ(1u, volumes.size());
  EXPECT_EQ(mountPoint, volumes[0].path);
  EXPECT_TRUE(volumes[0].removable);

  // Attached already: the existing mount point, not attached here.
  std::string again;
  // Set to true beforehand so that the false expected below proves the call wrote it.
  attachedHere = true;
  // The extra "/./" spells the same file differently, so the match cannot rest on comparing the
  // path text as given. The new mount point asked for is ignored and not created.
  ASSERT_TRUE(FileUtils::MountDiskImage(work_ + "/./suite.dmg", volumes_ + "/Elsewhere", again,
                                        false, attachedHere, nullptr));
  EXPECT_EQ(mountPoint, again);
  EXPECT_FALSE(attachedHere);
  EXPECT_FALSE(Exists(volumes_ + "/Elsewhere"));
  EXPECT_TRUE(
      log_.logged(50, "NOTE Failed to mount the package dmg. checking if already mounted..."));

  ASSERT_TRUE(FileUtils::UnmountDiskImage(mountPoint, nullptr));
  EXPECT_FALSE(Exists(mountPoint));
  EXPECT_TRUE(platform::AttachedImages().empty());
  EXPECT_TRUE(Registry().empty());
  // The first unmount removed both the folder and the record, so repeating it has to fail and be
  // logged rather than count as success.
  EXPECT_FALSE(FileUtils::UnmountDiskImage(mountPoint, nullptr));
  EXPECT_TRUE(log_.logged(50, "Error Failed to unmount"));

  // Not attached anywhere and the attach failing: no mount point.
  RemoveTree(image);
  attachedHere = true;
  EXPECT_FALSE(
      FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr));
  // mountedAt still held the mount point of the first attach, so an empty string shows that the
  // failing call cleared it.
  EXPECT_TRUE(mountedAt.empty());
  EXPECT_TRUE(attachedHere);  // written only when a mount point is found
}

TEST_F(DiskImageTest, TrailerCarriesTheProductDetails) {
  const std::string details = "eyJwcm9kdWN0IjoiVmVsbW9yYSIsInZlcnNpb24iOiIyNC4xIn0=";
  const std::string image = CreateImage("details.dmg", "Details", details);
  std::string plist;
  ASSERT_TRUE(FileUtils::ReadDiskImageTrailerPlist(image, plist));
  // ProductDetailsOf takes the raw text without undoing XML escapes. That works because the Base64
  // alphabet has none of the characters XML would escape.
  EXPECT_EQ(details, ProductDetailsOf(plist)) << plist;
  platform::PlistValue value;
  ASSERT_TRUE(platform::ParsePropertyList(plist, &value, nullptr));
  std::string name;
  EXPECT_TRUE(value.GetString("VolumeName", &name));
  EXPECT_EQ("Details", name);

  // Without details there is no such key; text that is not Base64 is refused at creation.
  std::string plain;
  ASSERT_TRUE(FileUtils::ReadDiskImageTrailerPlist(CreateImage("plain.dmg", "Plain"), plain));
  EXPECT_EQ(std::string::npos, plain.find("ProductDetails"));
  std::string output;
  // The "<" in "a<b" is outside the Base64 alphabet. The refusal has to come with exit status 1
  // and leave no image file behind.
  EXPECT_EQ(1,
            Tool({"create", "-srcfolder", MakeSource(), "-productdetails", "a<b", work_ + "/x.dmg"},
                 &output))
      << output;
  EXPECT_FALSE(Exists(work_ + "/x.dmg"));
}

// Two images with the same volume name are attached without a mount point, so the tool has to
// choose different folders itself: "Dup", then "Dup 1".
TEST_F(DiskImageTest, DefaultMountPointsAreUnderTheRootsVolumes) {
  // The build's own tool, told its settings with --settings.
  const std::string first = CreateImage("one.dmg", "Dup");
  const std::string second = CreateImage("two.dmg", "Dup");
  const std::vector<std::string> settings = {"--settings", settingsFile_};
  std::string output;
  // Takes the arguments by value because it changes them: the settings option goes in front of the
  // command word. The output variable is shared, so it holds the text of the latest run only.
  auto withSettings = [&](std::vector<std::string> args) {
    args.insert(args.begin(), settings.begin(), settings.end());
    return Tool(args, &output, HDIUTIL_TOOL_PATH);
  };
  ASSERT_EQ(0, withSettings({"attach", first, "-nobrowse", "-readonly"})) << output;
  EXPECT_NE(std::string::npos, output.find(volumes_ + "/Dup")) << output;
  ASSERT_EQ(0, withSettings({"attach", second, "-quiet"})) << output;
  EXPECT_EQ("hello", ReadFile(volumes_ + "/Dup/run.sh"));
  EXPECT_EQ("hello", ReadFile(volumes_ + "/Dup 1/run.sh"));

  auto records = Registry();
  ASSERT_EQ(2u, records.size());
  EXPECT_NE(records[0].devEntry, records[1].devEntry);
  // Detach by device entry and by mount point.
  ASSERT_EQ(0, withSettings({"detach", records[0].devEntry})) << output;
  ASSERT_EQ(0, withSettings({"detach", volumes_ + "/Dup 1/", "-quiet"})) << output;
  EXPECT_TRUE(FolderEntries(volumes_).empty());
  EXPECT_TRUE(Registry().empty());
  ASSERT_EQ(0, withSettings({"info", "-plist"})) << output;
  platform::PlistValue listed;
  ASSERT_TRUE(platform::ParsePropertyList(output, &listed, nullptr));
  // The key must be present even with nothing attached, holding an empty array.
  ASSERT_NE(nullptr, listed.Find("images"));
  EXPECT_TRUE(listed.Find("images")->array().empty());

  // An explicit settings file must exist.
  EXPECT_EQ(2, Tool({"--settings", root_ + "/missing.json", "info"}, &output, HDIUTIL_TOOL_PATH));
}

// Each case is an image with a sound trailer and one fault in its entries. The whole attach must
// fail, even where earlier entries were acceptable, and nothing may remain inside or outside the
// mount point.
TEST_F(DiskImageTest, CraftedImagesAreRefusedWithoutWritingOutside) {
  const std::string outside = root_ + "/outside";
  MakeFolders(outside);
  // A count of UINT64_MAX means the true number of entries, so the huge count uses UINT64_MAX - 1.
  // In the wrapping case a declared size of UINT64_MAX - 1 added to a position p gives p - 2,
  // which would look in range to a check that simply adds the two.
  const struct {
    const char* name;
    std::vector<RawEntry> entries;
    uint64_t count;
  } cases[] = {
      {"parent", {{'f', 0644, "../evil", "x"}}, UINT64_MAX},
      {"deeper parent", {{'d', 0755, "a", ""}, {'f', 0644, "a/../../evil", "x"}}, UINT64_MAX},
      {"absolute", {{'f', 0644, root_ + "/evil-absolute", "x"}}, UINT64_MAX},
      {"through a link", {{'l', 0777, "out", outside}, {'f', 0644, "out/evil", "x"}}, UINT64_MAX},
      {"through a relative link",
       {{'l', 0777, "up", ".."}, {'f', 0644, "up/evil", "x"}},
       UINT64_MAX},
      {"link over link", {{'l', 0777, "out", outside}, {'l', 0777, "out", outside}}, UINT64_MAX},
      {"empty part", {{'d', 0755, "a", ""}, {'f', 0644, "a//evil", "x"}}, UINT64_MAX},
      {"dot part", {{'f', 0644, "./evil", "x"}}, UINT64_MAX},
      {"empty path", {{'f', 0644, "", "x"}}, UINT64_MAX},
      {"duplicate file", {{'f', 0644, "x", "1"}, {'f', 0644, "x", "2"}}, UINT64_MAX},
      {"file used as folder", {{'f', 0644, "x", "1"}, {'f', 0644, "x/y", "2"}}, UINT64_MAX},
      {"unknown type", {{'p', 0644, "fifo", ""}}, UINT64_MAX},
      {"folder with content", {{'d', 0755, "a", "xyz"}}, UINT64_MAX},
      {"content past the region", {{'f', 0644, "big", "x", 1u << 30}}, UINT64_MAX},
      {"content size wraps", {{'f', 0644, "big", "x", UINT64_MAX - 1}}, UINT64_MAX},
      {"more entries than stored", {{'f', 0644, "x", "1"}}, 2},
      {"huge entry count", {{'f', 0644, "x", "1"}}, UINT64_MAX - 1},
  };
  for (const auto& c : cases) {
    const std::string image = work_ + "/crafted.dmg";
    WriteFile(image, EncodeImage(c.entries, c.count));
    const std::string mountPoint = volumes_ + "/Crafted";
    // Starts with text in it so that the emptiness check below proves the call cleared it.
    std::string mountedAt = "stale";
    bool attachedHere = true;
    EXPECT_FALSE(
        FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr))
        << c.name;
    EXPECT_TRUE(mountedAt.empty()) << c.name;
    EXPECT_FALSE(Exists(mountPoint)) << c.name;
    // Also catches the paths that climb one level: "../evil" seen from Volumes/Crafted would land
    // in Volumes itself.
    EXPECT_TRUE(FolderEntries(volumes_).empty()) << c.name;  // no staging folder left behind
    EXPECT_TRUE(FolderEntries(outside).empty()) << c.name;
    EXPECT_FALSE(Exists(root_ + "/evil")) << c.name;
    EXPECT_FALSE(Exists(root_ + "/evil-absolute")) << c.name;
    EXPECT_TRUE(Registry().empty()) << c.name;
  }
}

// The encoder stores the modes exactly as given, so the special bits really are in the image and
// attaching must drop them. 07777 and 06755 both become 0555, and 01666 becomes 0444, so the
// sticky bit and write bits go too.
TEST_F(DiskImageTest, StoredSetIdBitsAreNeverApplied) {
  const std::string image = work_ + "/setid.dmg";
  WriteFile(image, EncodeImage({{'d', 07777, "dir", ""},
                                {'f', 06755, "dir/tool", "x"},
                                {'f', 01666, "note", "n"}}));
  const std::string mountPoint = volumes_ + "/SetId";
  std::string mountedAt;
  bool attachedHere = false;
  ASSERT_TRUE(
      FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr));
  EXPECT_EQ(0555u, ModeOf(mountPoint + "/dir"));
  EXPECT_EQ(0555u, ModeOf(mountPoint + "/dir/tool"));
  EXPECT_EQ(0444u, ModeOf(mountPoint + "/note"));
  EXPECT_TRUE(FileUtils::UnmountDiskImage(mountPoint, nullptr));
}

// Changes one trailer number at a time in an otherwise valid image. Both the trailer reader and
// the tool's attach have to refuse the result.
TEST_F(DiskImageTest, TrailersThatDoNotFitAreRefused) {
  const std::string valid = EncodeImage({{'f', 0644, "x", "1"}});
  // The trailer is the last 512 bytes, so a field's place in the file is the size less 512 plus
  // its offset within the trailer.
  const size_t plistAt = valid.size() - kTrailer + 216;
  const size_t lengthAt = valid.size() - kTrailer + 224;
  // With this image the list starts at 33, so a length of UINT64_MAX gives an end of 32 after
  // wrapping. An offset of UINT64_MAX - 4 with length n likewise ends at n - 5. Bounds must
  // therefore be checked without trusting the plain sum. The offset 10 bytes before the trailer
  // makes the list run into it.
  const struct {
    const char* name;
    size_t field;
    uint64_t value;
  } cases[] = {
      {"offset past the end", plistAt, valid.size()},
      {"offset into the trailer", plistAt, valid.size() - kTrailer - 10},
      {"length past the end", lengthAt, valid.size()},
      {"offset and length wrap", plistAt, UINT64_MAX - 4},
      {"huge length", lengthAt, UINT64_MAX},
      {"empty list", lengthAt, 0},
  };
  for (const auto& c : cases) {
    std::string bytes = valid;
    SetBE64(bytes, c.field, c.value);
    const std::string image = work_ + "/trailer.dmg";
    WriteFile(image, bytes);
    // A refused read must leave the caller's string alone, unlike MountDiskImage, which clears its
    // mount point on failure.
    std::string text = "untouched";
    EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(image, text)) << c.name;
    EXPECT_EQ("untouched", text) << c.name;
    std::string output;
    EXPECT_EQ(1, Tool({"attach", image, "-mountpoint", volumes_ + "/T"}, &output)) << c.name;
    EXPECT_FALSE(Exists(volumes_ + "/T")) << c.name;
  }
  std::string text;
  const std::string tiny = work_ + "/tiny.dmg";
  // One byte short of a trailer, so there is no room to read one at all.
  WriteFile(tiny, std::string(kTrailer - 1, 'k'));
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(tiny, text));
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(work_ + "/missing.dmg", text));

  // A list within the file but above the size limit is not read; one below it is.
  const std::string sparse = work_ + "/sparse.dmg";
  // The file is made large enough to hold a list one byte over the limit, so the refusal comes
  // from the limit and not from the end of the file.
  const uint64_t size = 20u * 1024 * 1024;
  std::string trailer(kTrailer, '\0');
  trailer.replace(0, 4, "koly");
  SetBE64(trailer, 216, 0);
  SetBE64(trailer, 224, FileUtils::kMaxTrailerPlistSize + 1);
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file with a hole that reads as zeros, so 20 MiB need not be written.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    ASSERT_EQ(static_cast<ssize_t>(kTrailer),
              pwrite(fd, trailer.data(), kTrailer, static_cast<off_t>(size - kTrailer)));
    close(fd);
  }
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(sparse, text));
  SetBE64(trailer, 224, 1024 * 1024);
  {
    // Opened without O_TRUNC, so the file keeps its length and only the trailer is replaced.
    int fd = open(sparse.c_str(), O_WRONLY);
    ASSERT_EQ(static_cast<ssize_t>(kTrailer),
              pwrite(fd, trailer.data(), kTrailer, static_cast<off_t>(size - kTrailer)));
    close(fd);
  }
  // The list region is 1 MiB of zeros, which is no property list, so success shows that the reader
  // returns the raw bytes and leaves parsing to its caller.
  ASSERT_TRUE(FileUtils::ReadDiskImageTrailerPlist(sparse, text));
  EXPECT_EQ(1024u * 1024u, text.size());
}

TEST_F(DiskImageTest, PathsMustBeAbsolute) {
  const std::string image = CreateImage("abs.dmg", "Abs");
  std::string mountedAt = "stale";
  bool attachedHere = false;
  // Each case spoils just one of the two paths, the other being absolute. Names starting with "-"
  // are included because the tool could take them for options.
  const struct {
    std::string image;
    std::string mountPoint;
  } cases[] = {
      {"abs.dmg", volumes_ + "/Abs"}, {image, "Volumes/Abs"},  {"-quiet", volumes_ + "/Abs"},
      {image, "-readonly"},           {"", volumes_ + "/Abs"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        FileUtils::MountDiskImage(c.image, c.mountPoint, mountedAt, false, attachedHere, nullptr))
        << c.image << " " << c.mountPoint;
    EXPECT_TRUE(mountedAt.empty());
  }
  EXPECT_TRUE(Registry().empty());
  EXPECT_FALSE(FileUtils::UnmountDiskImage("-force", nullptr));
  EXPECT_FALSE(FileUtils::UnmountDiskImage("", nullptr));
}

// Detaching has to go by the registry and not by the folder's presence, or it would delete an
// ordinary folder under Volumes along with its files.
TEST_F(DiskImageTest, DetachRemovesOnlyFoldersItAttached) {
  const std::string mine = volumes_ + "/NotAnImage";
  MakeFolders(mine);
  WriteFile(mine + "/keep.txt", "keep");
  std::string output;
  EXPECT_EQ(1, Tool({"detach", mine}, &output)) << output;
  EXPECT_FALSE(FileUtils::UnmountDiskImage(mine, nullptr));
  EXPECT_EQ("keep", ReadFile(mine + "/keep.txt"));

  // Attaching over a folder that is not empty fails and leaves it as it was.
  const std::string image = CreateImage("busy.dmg", "Busy");
  std::string mountedAt;
  bool attachedHere = false;
  EXPECT_FALSE(FileUtils::MountDiskImage(image, mine, mountedAt, false, attachedHere, nullptr));
  EXPECT_EQ((std::vector<std::string>{"keep.txt"}), FolderEntries(mine));
  // With only the original folder listed, the failed attach left no staging folder beside it
  // either.
  EXPECT_EQ((std::vector<std::string>{"NotAnImage"}), FolderEntries(volumes_));
  // An empty folder may be covered.
  const std::string empty = volumes_ + "/EmptyFolder";
  MakeFolders(empty);
  // The same image that was just refused now attaches, so the earlier failure came from the
  // folder's contents.
  ASSERT_TRUE(FileUtils::MountDiskImage(image, empty, mountedAt, false, attachedHere, nullptr));
  EXPECT_EQ("hello", ReadFile(empty + "/run.sh"));
  EXPECT_TRUE(FileUtils::UnmountDiskImage(empty, nullptr));
}

}  // namespace
