#include "DiskImage.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "TestRoot.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/Volumes.h"

namespace {

// ---- captured module log lines ----

struct LogLine {
  uint64_t level;
  std::string text;
};

std::mutex g_linesLock;
std::vector<LogLine> g_lines;

int64_t CaptureLog(uint64_t level, const char* module, const char* tag, const char* text1,
                   const char* text2, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int64_t CaptureLog(uint64_t level, const char* /*module*/, const char* /*tag*/,
                   const char* /*text1*/, const char* /*text2*/, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(g_linesLock);
  g_lines.push_back({level, buffer});
  return 0;
}

bool Logged(uint64_t level, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_linesLock);
  for (const auto& line : g_lines)
    if (line.level == level && line.text == text) return true;
  return false;
}

// ---- files ----

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}
void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    size_t next = path.find('/', pos);
    mkdir(path.substr(0, next).c_str(), 0755);
    pos = next == std::string::npos ? next : next + 1;
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  free(real);
  return out;
}

// ---- crafted images, written byte by byte in the tool's format ----

void PutBE(std::string& out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void SetBE64(std::string& image, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) image[at + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
}

struct RawEntry {
  char type;
  uint16_t mode;
  std::string path;
  std::string content;
  uint64_t declaredSize = UINT64_MAX;  // UINT64_MAX: the content's size
};

constexpr size_t kTrailer = 512;

std::string EncodeImage(const std::vector<RawEntry>& entries, uint64_t count = UINT64_MAX) {
  std::string data = "VLMDATA1";
  PutBE(data, count == UINT64_MAX ? entries.size() : count, 8);
  for (const auto& entry : entries) {
    data += entry.type;
    PutBE(data, entry.mode, 2);
    PutBE(data, entry.path.size(), 4);
    data += entry.path;
    PutBE(data, entry.declaredSize == UINT64_MAX ? entry.content.size() : entry.declaredSize, 8);
    data += entry.content;
  }
  platform::PlistValue plist = platform::PlistValue::MakeDict();
  plist.Set("VolumeName", platform::PlistValue::String("Crafted"));
  std::string plistText;
  platform::WritePropertyList(plist, &plistText);
  std::string trailer(kTrailer, '\0');
  trailer.replace(0, 4, "koly");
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
  open += 8;
  size_t close = plist.find("</string>", open);
  return close == std::string::npos ? "" : plist.substr(open, close - open);
}

// InstallSettings keeps every earlier copy alive for readers that still hold it; listing them
// here keeps them reachable for the leak checker too.
std::vector<const platform::Settings*> g_replacedSettings;

void ReplaceSettings(const platform::Settings& settings) {
  g_replacedSettings.push_back(&platform::GetSettings());
  platform::InstallSettings(settings);
}

class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_linesLock);
      g_lines.clear();
    }
    quenta::SetModuleLogCallback(CaptureLog, nullptr);
    root_ = velmora_test::TempRoot();
    work_ = root_ + "/images";
    volumes_ = root_ + "/Volumes";
    Clean();
    MakeFolders(work_);
    MakeFolders(volumes_);

    // A copy of the tool in a bundle of its own, whose Resources/platform.json names the test
    // root: the installer's way of running it gives it no settings argument.
    const std::string contents = root_ + "/ToolBundle.app/Contents";
    MakeFolders(contents + "/MacOS");
    MakeFolders(contents + "/Resources");
    tool_ = contents + "/MacOS/hdiutil";
    WriteFile(tool_, ReadFile(HDIUTIL_TOOL_PATH), 0755);
    WriteFile(contents + "/Resources/platform.json", "{\"root\": \"" + root_ + "\"}\n");
    settingsFile_ = contents + "/Resources/platform.json";

    saved_ = platform::GetSettings();
    platform::Settings settings = saved_;
    settings.tools["hdiutil"] = tool_;
    ReplaceSettings(settings);
  }

  void TearDown() override {
    ReplaceSettings(saved_);
    quenta::SetModuleLogCallback(nullptr, nullptr);
    Clean();
  }

  void Clean() {
    RemoveTree(volumes_);
    RemoveTree(work_);
    RemoveTree(root_ + "/private");
    RemoveTree(root_ + "/ToolBundle.app");
    RemoveTree(root_ + "/outside");
  }

  // The tool run as the tests' own user would: exit status and merged output.
  int Tool(const std::vector<std::string>& arguments, std::string* output = nullptr,
           const std::string& program = "") {
    platform::SpawnRequest request;
    request.path = program.empty() ? tool_ : program;
    request.arguments = arguments;
    request.captureOutput = true;
    request.mergeStderr = true;
    platform::SpawnResult result;
    if (!platform::Spawn(request, true, &result)) return -1;
    if (output != nullptr) *output = result.output;
    return result.exited ? result.exitStatus : -1;
  }

  // A folder with files, a sub-folder, a link and set-id bits to be dropped.
  std::string MakeSource() {
    const std::string source = work_ + "/source";
    MakeFolders(source + "/sub");
    MakeFolders(source + "/empty");
    WriteFile(source + "/run.sh", "hello", 04755);
    WriteFile(source + "/sub/b.txt", "bee", 0640);
    chmod((source + "/sub").c_str(), 02750);
    symlink("../run.sh", (source + "/sub/link").c_str());
    return source;
  }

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

  std::vector<platform::AttachedImage> Registry() {
    std::vector<platform::AttachedImage> images;
    std::string error;
    EXPECT_TRUE(platform::ReadDiskImageRegistry(&images, &error)) << error;
    return images;
  }

  std::string root_, work_, volumes_, tool_, settingsFile_;
  platform::Settings saved_;
};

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
  EXPECT_EQ(0555u, ModeOf(mountPoint + "/run.sh"));
  EXPECT_EQ("bee", ReadFile(mountPoint + "/sub/b.txt"));
  EXPECT_EQ(0440u, ModeOf(mountPoint + "/sub/b.txt"));
  EXPECT_EQ(0550u, ModeOf(mountPoint + "/sub"));
  EXPECT_EQ(0555u, ModeOf(mountPoint));
  char target[PATH_MAX] = {};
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
  EXPECT_EQ(RealPath(image), text);
  ASSERT_NE(nullptr, entry.Find("removable"));
  EXPECT_TRUE(entry.Find("removable")->boolean());
  const platform::PlistValue* entities = entry.Find("system-entities");
  ASSERT_TRUE(entities != nullptr && entities->IsArray() && entities->array().size() == 1u);
  EXPECT_TRUE(entities->array()[0].GetString("mount-point", &text));
  EXPECT_EQ(mountPoint, text);
  EXPECT_TRUE(entities->array()[0].GetString("dev-entry", &text));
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
  attachedHere = true;
  ASSERT_TRUE(FileUtils::MountDiskImage(work_ + "/./suite.dmg", volumes_ + "/Elsewhere", again,
                                        false, attachedHere, nullptr));
  EXPECT_EQ(mountPoint, again);
  EXPECT_FALSE(attachedHere);
  EXPECT_FALSE(Exists(volumes_ + "/Elsewhere"));
  EXPECT_TRUE(Logged(50, "NOTE Failed to mount the package dmg. checking if already mounted..."));

  ASSERT_TRUE(FileUtils::UnmountDiskImage(mountPoint, nullptr));
  EXPECT_FALSE(Exists(mountPoint));
  EXPECT_TRUE(platform::AttachedImages().empty());
  EXPECT_TRUE(Registry().empty());
  EXPECT_FALSE(FileUtils::UnmountDiskImage(mountPoint, nullptr));
  EXPECT_TRUE(Logged(50, "Error Failed to unmount"));

  // Not attached anywhere and the attach failing: no mount point.
  RemoveTree(image);
  attachedHere = true;
  EXPECT_FALSE(
      FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr));
  EXPECT_TRUE(mountedAt.empty());
  EXPECT_TRUE(attachedHere);  // written only when a mount point is found
}

TEST_F(DiskImageTest, TrailerCarriesTheProductDetails) {
  const std::string details = "eyJwcm9kdWN0IjoiVmVsbW9yYSIsInZlcnNpb24iOiIyNC4xIn0=";
  const std::string image = CreateImage("details.dmg", "Details", details);
  std::string plist;
  ASSERT_TRUE(FileUtils::ReadDiskImageTrailerPlist(image, plist));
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
  EXPECT_EQ(1,
            Tool({"create", "-srcfolder", MakeSource(), "-productdetails", "a<b", work_ + "/x.dmg"},
                 &output))
      << output;
  EXPECT_FALSE(Exists(work_ + "/x.dmg"));
}

TEST_F(DiskImageTest, DefaultMountPointsAreUnderTheRootsVolumes) {
  // The build's own tool, told its settings with --settings.
  const std::string first = CreateImage("one.dmg", "Dup");
  const std::string second = CreateImage("two.dmg", "Dup");
  const std::vector<std::string> settings = {"--settings", settingsFile_};
  std::string output;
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
  EXPECT_TRUE(Entries(volumes_).empty());
  EXPECT_TRUE(Registry().empty());
  ASSERT_EQ(0, withSettings({"info", "-plist"})) << output;
  platform::PlistValue listed;
  ASSERT_TRUE(platform::ParsePropertyList(output, &listed, nullptr));
  ASSERT_NE(nullptr, listed.Find("images"));
  EXPECT_TRUE(listed.Find("images")->array().empty());

  // An explicit settings file must exist.
  EXPECT_EQ(2, Tool({"--settings", root_ + "/missing.json", "info"}, &output, HDIUTIL_TOOL_PATH));
}

TEST_F(DiskImageTest, CraftedImagesAreRefusedWithoutWritingOutside) {
  const std::string outside = root_ + "/outside";
  MakeFolders(outside);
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
    std::string mountedAt = "stale";
    bool attachedHere = true;
    EXPECT_FALSE(
        FileUtils::MountDiskImage(image, mountPoint, mountedAt, false, attachedHere, nullptr))
        << c.name;
    EXPECT_TRUE(mountedAt.empty()) << c.name;
    EXPECT_FALSE(Exists(mountPoint)) << c.name;
    EXPECT_TRUE(Entries(volumes_).empty()) << c.name;  // no staging folder left behind
    EXPECT_TRUE(Entries(outside).empty()) << c.name;
    EXPECT_FALSE(Exists(root_ + "/evil")) << c.name;
    EXPECT_FALSE(Exists(root_ + "/evil-absolute")) << c.name;
    EXPECT_TRUE(Registry().empty()) << c.name;
  }
}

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

TEST_F(DiskImageTest, TrailersThatDoNotFitAreRefused) {
  const std::string valid = EncodeImage({{'f', 0644, "x", "1"}});
  const size_t plistAt = valid.size() - kTrailer + 216;
  const size_t lengthAt = valid.size() - kTrailer + 224;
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
    std::string text = "untouched";
    EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(image, text)) << c.name;
    EXPECT_EQ("untouched", text) << c.name;
    std::string output;
    EXPECT_EQ(1, Tool({"attach", image, "-mountpoint", volumes_ + "/T"}, &output)) << c.name;
    EXPECT_FALSE(Exists(volumes_ + "/T")) << c.name;
  }
  std::string text;
  const std::string tiny = work_ + "/tiny.dmg";
  WriteFile(tiny, std::string(kTrailer - 1, 'k'));
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(tiny, text));
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(work_ + "/missing.dmg", text));

  // A list within the file but above the size limit is not read; one below it is.
  const std::string sparse = work_ + "/sparse.dmg";
  const uint64_t size = 20u * 1024 * 1024;
  std::string trailer(kTrailer, '\0');
  trailer.replace(0, 4, "koly");
  SetBE64(trailer, 216, 0);
  SetBE64(trailer, 224, FileUtils::kMaxTrailerPlistSize + 1);
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    ASSERT_EQ(static_cast<ssize_t>(kTrailer),
              pwrite(fd, trailer.data(), kTrailer, static_cast<off_t>(size - kTrailer)));
    close(fd);
  }
  EXPECT_FALSE(FileUtils::ReadDiskImageTrailerPlist(sparse, text));
  SetBE64(trailer, 224, 1024 * 1024);
  {
    int fd = open(sparse.c_str(), O_WRONLY);
    ASSERT_EQ(static_cast<ssize_t>(kTrailer),
              pwrite(fd, trailer.data(), kTrailer, static_cast<off_t>(size - kTrailer)));
    close(fd);
  }
  ASSERT_TRUE(FileUtils::ReadDiskImageTrailerPlist(sparse, text));
  EXPECT_EQ(1024u * 1024u, text.size());
}

TEST_F(DiskImageTest, PathsMustBeAbsolute) {
  const std::string image = CreateImage("abs.dmg", "Abs");
  std::string mountedAt = "stale";
  bool attachedHere = false;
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
  EXPECT_EQ((std::vector<std::string>{"keep.txt"}), Entries(mine));
  EXPECT_EQ((std::vector<std::string>{"NotAnImage"}), Entries(volumes_));
  // An empty folder may be covered.
  const std::string empty = volumes_ + "/EmptyFolder";
  MakeFolders(empty);
  ASSERT_TRUE(FileUtils::MountDiskImage(image, empty, mountedAt, false, attachedHere, nullptr));
  EXPECT_EQ("hello", ReadFile(empty + "/run.sh"));
  EXPECT_TRUE(FileUtils::UnmountDiskImage(empty, nullptr));
}

}  // namespace
