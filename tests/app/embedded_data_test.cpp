// The product description the installer carries in the trailer of its own disk image: finding
// the image through the attached volume that holds the bundle, and reading and decoding the
// ProductDetails text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "PreInitialization.h"
#include "TestHelpers.h"
#include "foundation/StringUtils.h"
#include "platform/Volumes.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

// The last 512 bytes of an image file are its trailer. The tests work on a layout of data region,
// property list, then trailer, and find the list through two fields of the trailer.
constexpr size_t kTrailer = 512;
// Both fields are counted from the start of the trailer, not of the file. Each is an 8-byte
// big-endian number and they lie side by side: 216 + 8 = 224.
constexpr size_t kPlistOffsetField = 216;
constexpr size_t kPlistLengthField = 224;

const char kBundleName[] = "Install.app";
// Differs from kDetailsJson on purpose of comparison: this text says prod and has no context ID,
// the embedded one says stage and has one. A test can therefore tell from the environment and the
// context ID whether the merge took place.
const char kConfigXml[] = "<config><sapCode>KVLC</sapCode><environment>prod</environment></config>";
const char kDetailsJson[] =
    "{\"sapcode\":\"KVLC\",\"environment\":\"stage\",\"contextParams\":{\"contextID\":\"abc\"}}";

// A failed encoding is recorded as a test failure but does not stop the caller, which goes on with
// whatever encoded holds.
std::string Base64(const std::string& text) {
  std::string encoded;
  EXPECT_TRUE(StringUtils::utilEncodeDataInBase64(text.data(), static_cast<int>(text.size()),
                                                  encoded, nullptr));
  return encoded;
}

// Resolves symbolic links so that the result can be compared with dmgPath. A path that cannot be
// resolved gives an empty string.
std::string RealPath(const std::string& path) {
  // With a null second argument realpath allocates the result itself, so it has to be freed here;
  // free accepts the null of a failed call.
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : "";
  free(real);
  return out;
}

// Reads the eight bytes from at onwards, most significant first, so a field ending in 01 02 after
// six zero bytes gives 258. There is no bounds check: the caller must have at least at + 8 bytes.
uint64_t GetBE64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  // The cast keeps a byte such as 0xFF from being sign-extended where char is signed; it would
  // otherwise set all the higher bits of value.
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Counterpart of GetBE64. It overwrites eight existing bytes and never grows the string; the first
// byte takes bits 56 to 63, the last bits 0 to 7.
void SetBE64(std::string& bytes, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
}

// A property list the way the disk-image tool writes one, with the given dictionary body.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}

// ---- extractProductDetails ----

TEST(ExtractProductDetailsTest, TakesTheTextOfTheFirstStringAfterTheKey) {
  // The rows with found set to false have no expected text, since the output is compared only
  // after a success. The last rows pin down that the search starts behind the key and that the
  // text comes back raw, with its XML entities unexpanded.
  const struct {
    const char* name;
    const char* plist;
    bool found;
    const char* text;
  } cases[] = {
      {"found", "<dict><key>ProductDetails</key><string>eyJhIjoxfQ==</string></dict>", true,
       "eyJhIjoxfQ=="},
      {"white space before the string", "<key>ProductDetails</key>\n\t<string>QUJD</string>", true,
       "QUJD"},
      {"empty string", "<key>ProductDetails</key><string></string>", true, ""},
      {"no key", "<dict><key>VolumeName</key><string>QUJD</string></dict>", false, ""},
      {"key of another name", "<key>ProductDetailsX</key><string>QUJD</string>", false, ""},
      {"no string after the key",
       "<string>QUJD</string><key>ProductDetails</key><integer>7</integer>", false, ""},
      {"no closing tag", "<key>ProductDetails</key><string>QUJD", false, ""},
      {"first string after the key",
       "<string>before</string><key>ProductDetails</key><integer>1</integer>"
       "<string>first</string><string>second</string>",
       true, "first"},
      {"entities kept", "<key>ProductDetails</key><string>a&amp;b&lt;c</string>", true,
       "a&amp;b&lt;c"},
      {"empty text", "", false, ""},
  };
  for (const auto& c : cases) {
    std::string encoded;
    EXPECT_EQ(c.found, extractProductDetails(c.plist, encoded)) << c.name;
    if (c.found) {
      EXPECT_EQ(c.text, encoded) << c.name;
    }
  }
}

// ---- reading the installer's own disk image ----

class EmbeddedDataTest : public ::testing::Test {
 protected:
  // Starts from no context and an empty Volumes folder. The context is a single instance, so one
  // left over from another test has to go before Context() configures a new one.
  void SetUp() override {
    ApplicationContext::destroyInstance();
    Clean();
    MakeFolders(volumes_);
    // The build's own tool: the calls under test hand it this process's settings.
    tool_ = HDIUTIL_TOOL_PATH;
    // Redirects the hdiutil entry of the settings, so that the code under test and the fixture's
    // Tool() run the same program and see the same attached images.
    settings_.Change([&](platform::Settings& s) { s.tools["hdiutil"] = tool_; });
  }

  // The order matters: mount points lie under volumes_, so the images are detached before Clean()
  // removes that tree.
  void TearDown() override {
    ApplicationContext::destroyInstance();
    DetachAll();
    Clean();
  }

  // Goes by the platform's list of attached images rather than by what this test attached, so a
  // test need not keep track of its mounts. A failed detach is reported and the loop carries on
  // with the next image.
  void DetachAll() {
    for (const auto& image : platform::AttachedImages())
      EXPECT_EQ(0, Tool({"detach", image.mountPoint, "-quiet"})) << image.mountPoint;
  }

  // Removes only the two trees under the shared root; work_ belongs to workDir_ and is not touched
  // here.
  void Clean() {
    RemoveTree(volumes_);
    RemoveTree(root_ + "/private");
  }

  // Gives the tool's exit status, or -1 when it did not exit normally, so a comparison with 0
  // catches both kinds of failure. The output is handed over only when asked for.
  int Tool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    const velmora_test::ProgramRun run = velmora_test::RunDiskImageTool(tool_, arguments);
    if (output != nullptr) *output = run.output;
    return run.exited ? run.status : -1;
  }

  // The folder, holding an installer bundle; the marker tells bundles apart.
  std::string MakeBundleIn(const std::string& folder, const std::string& marker = "1") {
    // The marker ends up in the text of the executable script and nowhere else. Two bundles made
    // with the same marker have equal contents wherever they lie; "1" and "2" give bundles that
    // differ in that one file.
    const std::string contents = folder + "/" + kBundleName + "/Contents";
    MakeFolders(contents + "/MacOS");
    MakeFolders(contents + "/Resources");
    WriteFile(contents + "/MacOS/Install", "#!/bin/sh\necho installer " + marker + "\n", 0755);
    WriteFile(contents + "/Info.plist", Plist("<key>CFBundleExecutable</key>\n"
                                              "<string>Install</string>\n"));
    WriteFile(contents + "/Resources/config.xml", kConfigXml);
    return folder;
  }

  // The image of the folder; details empty: no ProductDetails key.
  std::string MakeImage(const std::string& name, const std::string& folder,
                        const std::string& details) {
    // Images go to work_, outside the folder being packed. The -ov option lets a test loop build
    // suite.dmg again and again under the same name.
    const std::string image = work_ + "/" + name;
    std::vector<std::string> args = {"create", "-srcfolder", folder, "-volname", "Velmora"};
    if (!details.empty()) {
      args.push_back("-productdetails");
      args.push_back(details);
    }
    args.push_back("-ov");
    args.push_back("-quiet");
    // Ends the options, so that the image path is taken as the operand whatever it begins with.
    args.push_back("--");
    args.push_back(image);
    std::string output;
    EXPECT_EQ(0, Tool(args, &output)) << output;
    return image;
  }

  // Puts another property list in the image, keeping its data region.
  void ReplacePlist(const std::string& image, const std::string& plist) {
    // Rebuilds the file as data region, new list, trailer. The list still starts at the same
    // offset, so only the length field changes. With a list offset of 1000, an old list of 400
    // bytes and a new one of 100, the file shrinks from 1912 to 1612 bytes and the length field
    // becomes 100.
    std::string bytes = ReadFile(image);
    // Without this the subtraction of kTrailer from an unsigned size would wrap for a short file.
    ASSERT_GE(bytes.size(), kTrailer);
    std::string trailer = bytes.substr(bytes.size() - kTrailer);
    const uint64_t offset = GetBE64(trailer, kPlistOffsetField);
    // The list must begin no later than the trailer, or the part kept as data region would include
    // trailer bytes.
    ASSERT_LE(offset, bytes.size() - kTrailer);
    SetBE64(trailer, kPlistLengthField, plist.size());
    ASSERT_TRUE(WriteFile(image, bytes.substr(0, offset) + plist + trailer));
  }

  // Attaches the image under <root>/Volumes; its mount point.
  std::string Attach(const std::string& image, const std::string& volume) {
    // The mount point is returned even if the attach failed; the failure is recorded with the
    // tool's output. A volume name can be used again only after a detach.
    const std::string mountPoint = volumes_ + "/" + volume;
    std::string output;
    EXPECT_EQ(0,
              Tool({"attach", image, "-readonly", "-nobrowse", "-quiet", "-mountpoint", mountPoint},
                   &output))
        << output;
    return mountPoint;
  }

  // The instance is created from the setup, so configure() comes before getInstance(). Tests that
  // call this in a loop destroy the instance at the end of each round.
  ApplicationContext* Context(const std::string& bundlePath) {
    ApplicationContext::Setup setup;
    setup.bundlePath = bundlePath;
    setup.isAdmin = false;
    ApplicationContext::configure(std::move(setup));
    return ApplicationContext::getInstance();
  }

  // The bundle of a new image with the details, attached: the path the installer runs from.
  std::string AttachedBundle(const std::string& details, const std::string& plist = "") {
    // When a plist is given it replaces the whole list, including any details the tool wrote. The
    // replacement is done before the attach, so the volume comes from the finished file.
    const std::string image = MakeImage("suite.dmg", MakeBundleIn(work_ + "/source"), details);
    if (!plist.empty()) ReplacePlist(image, plist);
    return Attach(image, "Velmora") + "/" + kBundleName;
  }

  // Members are initialised in the order of declaration: volumes_ is built from root_ and work_
  // from workDir_, so each must stay behind the one it reads.
  velmora_test::ScopedSettings settings_;
  const std::string root_ = velmora_test::TempRoot();
  const std::string volumes_ = root_ + "/Volumes";
  velmora_test::TempDir workDir_{"embedded-data"};
  const std::string work_ = workDir_.path();
  std::string tool_;
};

TEST_F(EmbeddedDataTest, DecodesTheProductDetailsOfTheAttachedImage) {
  const std::string image =
      MakeImage("suite.dmg", MakeBundleIn(work_ + "/source"), Base64(kDetailsJson));
  const std::string mountPoint = Attach(image, "Velmora");
  ApplicationContext* context = Context(mountPoint + "/" + kBundleName);

  std::string text;
  ASSERT_TRUE(context->getEmbeddedData(text));
  EXPECT_EQ(kDetailsJson, text);
  // dmgPath is the resolved path of the image, hence RealPath(); volumeName is compared with the
  // whole mount path, not with the label "Velmora" given to the tool.
  EXPECT_EQ(RealPath(image), context->dmgPath);
  EXPECT_EQ(mountPoint, context->volumeName);

  // The lookup called directly has to give the same pair of paths that the context recorded.
  std::string imagePath, volumePath;
  ASSERT_TRUE(getSelfDmgPath("", imagePath, volumePath));
  EXPECT_EQ(RealPath(image), imagePath);
  EXPECT_EQ(mountPoint, volumePath);
}

TEST_F(EmbeddedDataTest, CopyOfTheVolumesBundleFindsTheImage) {
  // Matched by contents: the elevated copy of the installer runs from elsewhere.
  const std::string image =
      MakeImage("suite.dmg", MakeBundleIn(work_ + "/source"), Base64(kDetailsJson));
  const std::string mountPoint = Attach(image, "Velmora");
  // Both bundles use the default marker, so the copy equals the one on the volume although its
  // path lies outside Volumes.
  ApplicationContext* context = Context(MakeBundleIn(work_ + "/copy") + "/" + kBundleName);

  std::string text;
  ASSERT_TRUE(context->getEmbeddedData(text));
  EXPECT_EQ(kDetailsJson, text);
  EXPECT_EQ(RealPath(image), context->dmgPath);
  EXPECT_EQ(mountPoint, context->volumeName);
}

TEST_F(EmbeddedDataTest, DetailsWithoutUsableTextGiveNothing) {
  // Each row takes one of two routes: the tool stores the given details as they are, or the tool's
  // list is replaced by a handmade one. For the padding rows, ten characters without "==" and a
  // lone "abc" are not multiples of four. "-_-_" has a valid length, but the standard alphabet has
  // "+" and "/" in place of those characters.
  const struct {
    const char* name;
    std::string details;  // given to the tool; empty: no key
    std::string plist;    // replaces the tool's list when not empty
  } cases[] = {
      {"key absent", "", ""},
      {"key without a string", "",
       Plist("<key>VolumeName</key>\n<string>Velmora</string>\n"
             "<key>ProductDetails</key>\n<integer>7</integer>\n")},
      {"key with data instead of a string", "",
       Plist("<key>VolumeName</key>\n<string>Velmora</string>\n"
             "<key>ProductDetails</key>\n<data>" +
             Base64(kDetailsJson) + "</data>\n")},
      {"string only before the key", "",
       Plist("<key>VolumeName</key>\n<string>" + Base64(kDetailsJson) +
             "</string>\n<key>ProductDetails</key>\n<true/>\n")},
      {"Base64 without its padding", "eyJhIjoxfQ", ""},
      {"Base64 of three characters", "abc", ""},
      {"padding in the wrong place", "A===", ""},
      {"characters outside the alphabet", "",
       Plist("<key>ProductDetails</key>\n<string>eyJh*IjoxfQ==</string>\n")},
      {"URL-safe alphabet", "", Plist("<key>ProductDetails</key>\n<string>-_-_</string>\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = AttachedBundle(c.details, c.plist);
    // Proves that the volume is mounted and holds the bundle. Otherwise a failed attach would also
    // yield false below and the row would pass for the wrong reason.
    ASSERT_TRUE(Exists(bundle + "/Contents/MacOS/Install"));
    std::string text = "untouched";
    EXPECT_FALSE(Context(bundle)->getEmbeddedData(text));
    ApplicationContext::destroyInstance();
    // Each round mounts at the same point, so the volume is released before the next attach.
    EXPECT_EQ(0, Tool({"detach", volumes_ + "/Velmora", "-quiet"}));
  }
}

TEST_F(EmbeddedDataTest, BundleOnNoAttachedVolumeGivesNothing) {
  const std::string details = Base64(kDetailsJson);
  const struct {
    const char* name;
    bool attachOther;  // an image holding a different bundle is attached
    bool plainVolume;  // the bundle lies in a folder under Volumes that no image made
  } cases[] = {
      {"nothing attached", false, false},
      {"another bundle attached", true, false},
      {"a folder under Volumes that is no image", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third case puts the bundle under Volumes without any image behind it: the location alone
    // must not count as an attached volume.
    const std::string folder = c.plainVolume ? volumes_ + "/Plain" : work_ + "/plain";
    const std::string bundle = MakeBundleIn(folder) + "/" + kBundleName;
    if (c.attachOther)
      Attach(MakeImage("other.dmg", MakeBundleIn(work_ + "/other", "2"), details), "Other");
    ApplicationContext* context = Context(bundle);
    std::string text = "untouched";
    EXPECT_FALSE(context->getEmbeddedData(text));
    EXPECT_TRUE(context->dmgPath.empty());
    // The preset value shows that a failed lookup clears the image path instead of leaving what
    // the caller passed in.
    std::string imagePath = "stale", volumePath;
    EXPECT_FALSE(getSelfDmgPath("", imagePath, volumePath));
    EXPECT_TRUE(imagePath.empty());
    ApplicationContext::destroyInstance();
    DetachAll();
    // Takes the plain folder away again, so that a later round starts without it.
    RemoveTree(folder);
  }
}

TEST_F(EmbeddedDataTest, DamagedImageFileGivesNothing) {
  // Positions in the intact file, measured before the damage. The damage functions need them
  // because some of them cut the file or overwrite the very fields the positions came from.
  struct Layout {
    size_t trailerAt;
    uint64_t plistOffset;
    uint64_t plistLength;
  };
  // Builds a damage function that overwrites one trailer field with a value computed from the
  // layout. The offset and the value function are captured by copy, as the returned function is
  // called after this one has ended.
  auto field = [](size_t at, std::function<uint64_t(const Layout&)> value) {
    return [at, value](std::string& bytes, const Layout& layout) {
      SetBE64(bytes, layout.trailerAt + at, value(layout));
    };
  };
  const size_t offsetField = kPlistOffsetField;
  const size_t lengthField = kPlistLengthField;
  // The numeric rows aim at different bounds. A list starting 10 bytes before the trailer runs
  // into it, as its length is at least 296. With the offset at UINT64_MAX - 4 and a length of 400,
  // the 64-bit sum wraps to 395, which looks like a small, valid end.
  const struct {
    const char* name;
    std::function<void(std::string&, const Layout&)> damage;
  } cases[] = {
      {"truncated to nothing", [](std::string& bytes, const Layout&) { bytes.clear(); }},
      {"shorter than a trailer",
       [](std::string& bytes, const Layout&) { bytes.resize(kTrailer - 1); }},
      // The last 512 bytes are then list text, whose bytes read as offsets far past the end.
      {"trailer cut off",
       [](std::string& bytes, const Layout& layout) {
         bytes.resize(layout.plistOffset + layout.plistLength);
       }},
      {"list offset at the file's size",
       field(offsetField, [](const Layout& l) { return l.trailerAt + kTrailer; })},
      {"list offset past the end", field(offsetField, [](const Layout&) { return 1ull << 40; })},
      {"list reaching into the trailer",
       field(offsetField, [](const Layout& l) { return l.trailerAt - 10; })},
      {"list length past the end",
       field(lengthField, [](const Layout& l) { return l.trailerAt + kTrailer; })},
      {"offset and length wrap", field(offsetField, [](const Layout&) { return UINT64_MAX - 4; })},
      {"huge length", field(lengthField, [](const Layout&) { return UINT64_MAX; })},
      {"empty list", field(lengthField, [](const Layout&) { return 0ull; })},
      {"list pointing at the data region",
       [](std::string& bytes, const Layout& layout) {
         // Offset 0 and the length of the data region describe a range that lies fully inside the
         // file, so here the bounds hold and the content itself has to be refused.
         SetBE64(bytes, layout.trailerAt + kPlistOffsetField, 0);
         SetBE64(bytes, layout.trailerAt + kPlistLengthField, layout.plistOffset);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image =
        MakeImage("suite.dmg", MakeBundleIn(work_ + "/source"), Base64(kDetailsJson));
    const std::string bundle = Attach(image, "Velmora") + "/" + kBundleName;
    // Damaged after the attach: the installer reads the file again when it runs.
    std::string bytes = ReadFile(image);
    ASSERT_GT(bytes.size(), kTrailer);
    Layout layout;
    layout.trailerAt = bytes.size() - kTrailer;
    layout.plistOffset = GetBE64(bytes, layout.trailerAt + kPlistOffsetField);
    layout.plistLength = GetBE64(bytes, layout.trailerAt + kPlistLengthField);
    // Makes the "trailer cut off" row mean what it says. After the cut, the offset field is read
    // 512 - 216 = 296 bytes before the end of the file; the list must be at least that long for
    // those bytes to be list text.
    ASSERT_GE(layout.plistLength, kTrailer - kPlistOffsetField);
    c.damage(bytes, layout);
    ASSERT_TRUE(WriteFile(image, bytes));

    ApplicationContext* context = Context(bundle);
    std::string text = "untouched";
    EXPECT_FALSE(context->getEmbeddedData(text));
    // The image itself was found; only its contents were refused.
    EXPECT_EQ(RealPath(image), context->dmgPath);
    ApplicationContext::destroyInstance();
    EXPECT_EQ(0, Tool({"detach", volumes_ + "/Velmora", "-quiet"}));
  }
}

TEST_F(EmbeddedDataTest, ReadOnlyImageIsReadWithTheUsersFileIds) {
  // The test needs an account to switch to; where none is available it is skipped, not failed.
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  const std::string image =
      MakeImage("suite.dmg", MakeBundleIn(work_ + "/source"), Base64(kDetailsJson));
  ASSERT_EQ(0, chown(image.c_str(), 0, 0));
  // Root may open the file for writing whatever its mode, so the missing write bits count only
  // once the test runs as the other user.
  ASSERT_EQ(0, chmod(image.c_str(), 0444));
  const std::string mountPoint = Attach(image, "Velmora");
  ApplicationContext* context = Context(mountPoint + "/" + kBundleName);

  bool found = false;
  int writeError = 0;
  std::string text;
  // The outcomes are stored in variables and checked after the switch back. Finding the image and
  // reading it both happen inside, under the user's ids.
  velmora_test::RunAsUser(*user, [&] {
    // The user cannot write the image: only a read-only open can succeed.
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    // errno is taken right after the open, before another call can change it.
    writeError = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    found = context->getEmbeddedData(text);
  });
  EXPECT_EQ(EACCES, writeError);
  ASSERT_TRUE(found);
  EXPECT_EQ(kDetailsJson, text);
  EXPECT_EQ(RealPath(image), context->dmgPath);
}

TEST_F(EmbeddedDataTest, PreInitializeMergesTheEmbeddedJsonIntoConfigXml) {
  ApplicationContext* context = Context(AttachedBundle(Base64(kDetailsJson)));
  // The argument vector has to point at writable characters and end with a null pointer, as in
  // main().
  char program[] = "Install";
  char* argv[] = {program, nullptr};
  ASSERT_TRUE(context->preInitialize(1, argv));
  EXPECT_EQ("KVLC", context->configXml.getSapCode());
  // config.xml says prod, so STAGE can come only from the embedded JSON; the value also comes back
  // in upper case.
  EXPECT_EQ("STAGE", context->configXml.getEnvironment());
  EXPECT_EQ("abc", context->configXml.getContextID());
}

TEST_F(EmbeddedDataTest, PreInitializeKeepsConfigXmlWhenTheEmbeddedTextIsNotJson) {
  // The first text is no JSON at all, the second lacks its closing brace. Both are sound Base64,
  // so getEmbeddedData() succeeds and the problem shows only when preInitialize() parses the text.
  const char* const kTexts[] = {"not json {", "{\"environment\": \"stage\""};
  for (const char* embedded : kTexts) {
    SCOPED_TRACE(embedded);
    ApplicationContext* context = Context(AttachedBundle(Base64(embedded)));
    std::string text;
    ASSERT_TRUE(context->getEmbeddedData(text));
    EXPECT_EQ(embedded, text);
    char program[] = "Install";
    char* argv[] = {program, nullptr};
    ASSERT_TRUE(context->preInitialize(1, argv));
    EXPECT_EQ("KVLC", context->configXml.getSapCode());
    // PROD and the empty context ID show that nothing of the broken text was taken over, not even
    // the readable environment member of the second one.
    EXPECT_EQ("PROD", context->configXml.getEnvironment());
    EXPECT_EQ("", context->configXml.getContextID());
    ApplicationContext::destroyInstance();
    EXPECT_EQ(0, Tool({"detach", volumes_ + "/Velmora", "-quiet"}));
  }
}

}  // namespace

namespace {

TEST_F(EmbeddedDataTest, EmptyDetailsAreFoundButEmpty) {
  // Registered before the context is made, so that the messages of the whole run are collected.
  velmora_test::CapturingTarget capture("YRTB_Logs");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);
  ApplicationContext* context =
      Context(AttachedBundle("", Plist("<key>ProductDetails</key>\n<string></string>\n")));
  std::string text = "stale";
  // A present but empty string differs from a missing key: the call succeeds and overwrites the
  // preset text with an empty one.
  EXPECT_TRUE(context->getEmbeddedData(text));
  EXPECT_EQ("", text);
  char program[] = "Install";
  char* argv[] = {program, nullptr};
  ASSERT_TRUE(context->preInitialize(1, argv));
  EXPECT_EQ("PROD", context->configXml.getEnvironment());
  ApplicationContext::destroyInstance();
  // The registry was given the address of a local object, so it is taken out again while that
  // object still exists.
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);
  EXPECT_TRUE(capture.Logged(30, "Empty embedded data found in the binary"));
}

}  // namespace
