/*
 * Checks how assets run their actions and unpack their contents, from scripted actions up to real
 * ZIP archives and disk images. Most tests build an asset, through AssetFactory from AssetXml text
 * or directly, give it a source and a target with setPaths, and call executeActions or extract.
 * They then compare the return code with the files on disk and the lines HolderLogCapture kept.
 * The disk image tests also read the registry of attached images, to see whether the image was
 * detached or left in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ActionBase.h"
#include "AssetFactory.h"
#include "AssetXml.h"
#include "BinaryAsset.h"
#include "CopyFolder.h"
#include "DMGAsset.h"
#include "DiskImage.h"
#include "HolderLogCapture.h"
#include "TestHelpers.h"
#include "ZIPAsset.h"
#include "ZipFixture.h"
#include "platform/Volumes.h"

namespace {

using velmora_test::Exists;
using velmora_test::FolderEntries;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// ---- running the actions ----

// Answers from its script (0 once the script is used up) and notes each run.
class ScriptedAction : public pdm::ActionBase {
 public:
  ScriptedAction(int32_t type, std::deque<int32_t> script, std::vector<int32_t>* runs)
      : ActionBase(type), script_(std::move(script)), runs_(runs) {
    // executeActions hands this pointer back as its result, which lets a test tell which action
    // answered last.
    result_ = this;
  }
  int32_t execute(pdm::AssetBase*) override {
    // Noted before the answer is chosen, so unfinished and failed runs are counted too.
    runs_->push_back(actionType_);
    if (script_.empty()) return 0;
    const int32_t answer = script_.front();
    script_.pop_front();
    return answer;
  }

 private:
  std::deque<int32_t> script_;
  std::vector<int32_t>* runs_;
};

class ScriptedAsset : public pdm::AssetBase {
 public:
  ScriptedAsset() : AssetBase(kBinary) {}
  void add(int32_t sequence, pdm::ActionBase* action) { actions_[sequence] = action; }
};

// Sequence numbers set the order, not the order of adding: 2 (type 20) runs before 5 (type 50).
// The first call stops at 20, which answers 1, unfinished. The second resumes there, gets 0, goes
// on to 50 and returns its 2, a failure. The third therefore starts over with 20 and then 50, both
// answering 0, and the fourth runs nothing. That gives 20, 20, 50, 20, 50.
TEST(AssetActionsTest, ARunResumesAtTheUnfinishedActionAndRestartsAfterAFailure) {
  std::vector<int32_t> runs;
  ScriptedAsset asset;
  auto* second = new ScriptedAction(50, {2}, &runs);
  asset.add(5, second);
  asset.add(2, new ScriptedAction(20, {1}, &runs));
  int32_t type = -1;
  void* result = nullptr;

  EXPECT_EQ(1, asset.executeActions(type, result));
  EXPECT_EQ(20, type);
  EXPECT_EQ(2, asset.executeActions(type, result));
  EXPECT_EQ(50, type);
  EXPECT_EQ(second, result);
  EXPECT_EQ(0, asset.executeActions(type, result));
  EXPECT_EQ(0, asset.executeActions(type, result));  // done: nothing runs again
  EXPECT_EQ((std::vector<int32_t>{20, 20, 50, 20, 50}), runs);
}

TEST(AssetActionsTest, NoActionsSucceedAndAPlainFileCannotBeExtracted) {
  HolderLogCapture log;
  int32_t type = -1;
  void* result = nullptr;
  auto none = pdm::AssetFactory().createAsset(AssetXml().text(), "https://h.test/p");
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0, none->executeActions(type, result));
  // No action ran, so the caller's type keeps its starting value.
  EXPECT_EQ(-1, type);

  auto binary = pdm::AssetFactory().createAsset(
      AssetXml().set("asset_type", "BINARY").set("actions", ActionXml("extract", "1")).text(),
      "https://h.test/p");
  ASSERT_NE(nullptr, binary);
  EXPECT_EQ(pdm::AssetBase::kBinary, binary->assetType());
  EXPECT_EQ(2, binary->executeActions(type, result));
  EXPECT_EQ(1, type);
}

// ---- ZIP archives ----

class ZipAssetTest : public ::testing::Test {
 protected:
  // A ZIP asset with one extract action on the archive, unpacking into target_.
  std::unique_ptr<pdm::AssetBase> Asset(const velmora_test::ZipFixture& zip) {
    // EXPECT is used because gtest's fatal ASSERT macros need a function returning void; callers
    // must check the returned pointer for null themselves.
    EXPECT_TRUE(zip.write(archive_));
    auto asset = pdm::AssetFactory().createAsset(
        AssetXml().set("actions", ActionXml("extract", "3")).text(), "https://h.test/p");
    EXPECT_NE(nullptr, asset);
    if (asset) asset->setPaths(archive_, target_);
    return asset;
  }

  HolderLogCapture log_;
  // archive_ and target_ are built from dir_, and members are initialised in declaration order, so
  // dir_ has to stay above them.
  velmora_test::TempDir dir_{"zip-asset"};
  const std::string archive_ = dir_.path() + "/pkg.zip";
  const std::string target_ = dir_.path() + "/target";
};

TEST_F(ZipAssetTest, ExtractsIntoAnExistingFolder) {
  MakeFolders(target_);
  WriteFile(target_ + "/keep.txt", "kept");
  velmora_test::ZipFixture zip;
  // Mode 0100755 marks a regular file with its execute bits set, which the access() check below
  // expects to survive unpacking.
  zip.entries = {velmora_test::StoredEntry("a.txt", "alpha"),
                 velmora_test::DeflateEntry("bin/run", std::string(5000, 'r'), 0100755),
                 velmora_test::FolderEntry("empty/")};
  auto asset = Asset(zip);
  ASSERT_NE(nullptr, asset);
  int32_t type = 0;
  void* result = nullptr;
  EXPECT_EQ(0, asset->executeActions(type, result));
  EXPECT_EQ(1, type);
  EXPECT_EQ("kept", ReadFile(target_ + "/keep.txt"));
  EXPECT_EQ("alpha", ReadFile(target_ + "/a.txt"));
  EXPECT_EQ(std::string(5000, 'r'), ReadFile(target_ + "/bin/run"));
  EXPECT_EQ(0, access((target_ + "/bin/run").c_str(), X_OK));
  EXPECT_TRUE(Exists(target_ + "/empty"));
}

TEST_F(ZipAssetTest, AHostileArchiveFailsAfterThreeAttemptsWritingNothing) {
  velmora_test::ZipFixture zip;
  // The good entry comes first, so an extractor that wrote entries as it met them would leave
  // fine.txt behind. From the target folder, "../x" would land in dir_, which is where the test
  // looks for it.
  zip.entries = {velmora_test::StoredEntry("fine.txt", "fine"),
                 velmora_test::StoredEntry("../x", "evil")};
  auto asset = Asset(zip);
  ASSERT_NE(nullptr, asset);
  int32_t type = 0;
  void* result = nullptr;
  EXPECT_EQ(2, asset->executeActions(type, result));
  EXPECT_EQ(1, type);
  EXPECT_FALSE(Exists(dir_.path() + "/x"));
  EXPECT_TRUE(FolderEntries(target_).empty());
  // Each of the three attempts logs its own refusal, while the two closing errors appear once
  // each.
  EXPECT_EQ(3u, log_.Count(50, "Refused the archive"));
  EXPECT_EQ(1u, log_.Count(40, "Error in unZip even after 3 attempts. Source Package to unzip "
                               "was: " + archive_));
  EXPECT_EQ(1u, log_.Count(40, "Error in creating the process for extraction."));
}

TEST_F(ZipAssetTest, ACancelledExtractionStopsAtOnce) {
  velmora_test::ZipFixture zip;
  zip.entries = {velmora_test::StoredEntry("a.txt", "alpha")};
  auto asset = Asset(zip);
  ASSERT_NE(nullptr, asset);
  // The flag is already set when the run starts, so even a well-formed archive leaves no file, and
  // the error about used-up attempts is not logged.
  std::atomic<bool> cancel{true};
  asset->setCancelFlag(&cancel);
  int32_t type = 0;
  void* result = nullptr;
  EXPECT_EQ(2, asset->executeActions(type, result));
  EXPECT_FALSE(Exists(target_ + "/a.txt"));
  EXPECT_EQ(0u, log_.Count(40, "Error in unZip"));
  EXPECT_EQ(1u, log_.Count(40, "Extraction of " + archive_ + " cancelled"));
}

// ---- copying folders ----

TEST(CopyFolderTest, KeepExistingRefusesAnExistingFolderAndMergingKeepsWhatIsThere) {
  HolderLogCapture log;
  velmora_test::TempDir dir("copy-folder");
  const std::string source = dir.path() + "/source", destination = dir.path() + "/destination";
  MakeFolders(source + "/sub");
  WriteFile(source + "/sub/new.txt", "new");
  WriteFile(source + "/same.txt", "from source");
  MakeFolders(destination);
  WriteFile(destination + "/old.txt", "old");
  WriteFile(destination + "/same.txt", "from destination");

  // With true as the last argument an existing destination is refused and its listing stays the
  // same; with false the folders merge, and the source wins for same.txt. True does succeed
  // further down, where "fresh" does not exist yet.
  EXPECT_FALSE(pdm::copyFolderWithRetries(source, destination, true));
  EXPECT_EQ((std::vector<std::string>{"old.txt", "same.txt"}), FolderEntries(destination));
  EXPECT_FALSE(pdm::copyFolderWithRetries(dir.path() + "/missing", destination, false));
  // Checked before the successful copies, so it covers just the two refusals: both report through
  // the return value alone.
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_TRUE(pdm::copyFolderWithRetries(source, destination, false));
  EXPECT_EQ("old", ReadFile(destination + "/old.txt"));
  EXPECT_EQ("from source", ReadFile(destination + "/same.txt"));
  EXPECT_EQ("new", ReadFile(destination + "/sub/new.txt"));
  EXPECT_TRUE(pdm::copyFolderWithRetries(source, dir.path() + "/fresh", true));
  EXPECT_EQ("new", ReadFile(dir.path() + "/fresh/sub/new.txt"));
}

// ---- disk images ----

class DmgAssetTest : public ::testing::Test {
 protected:
  DmgAssetTest() {
    MakeFolders(work_ + "/source/app");
    WriteFile(work_ + "/source/app/run.sh", "hello", 0755);
    WriteFile(work_ + "/source/readme.txt", "read me");
    // The image is written beside the source folder, not inside it, so it cannot become part of
    // its own contents.
    const velmora_test::ProgramRun run = velmora_test::RunDiskImageTool(
        HDIUTIL_TOOL_PATH,
        {"create", "-srcfolder", work_ + "/source", "-volname", "Pkg", "--", image_});
    EXPECT_EQ(0, run.status) << run.output;
  }
  // Detaches what a failed test may have left attached. A destructor's body runs before the
  // members are destroyed, so the settings still name the tool and dir_ still exists.
  ~DmgAssetTest() override {
    for (const platform::AttachedImage& image : Registry())
      FileUtils::UnmountDiskImage(image.mountPoint, nullptr);
  }

  std::vector<platform::AttachedImage> Registry() {
    std::vector<platform::AttachedImage> images;
    std::string error;
    EXPECT_TRUE(platform::ReadDiskImageRegistry(&images, &error)) << error;
    return images;
  }

  velmora_test::ScopedSettings settings_{
      [](platform::Settings& s) { s.tools["hdiutil"] = HDIUTIL_TOOL_PATH; }};
  HolderLogCapture log_;
  velmora_test::TempDir dir_{"dmg-asset"};
  const std::string work_ = dir_.path();
  const std::string image_ = work_ + "/pkg.dmg";
  const std::string target_ = work_ + "/target";
};

TEST_F(DmgAssetTest, ContentsMergeIntoTheTargetAndTheImageIsDetached) {
  MakeFolders(target_);
  WriteFile(target_ + "/keep.txt", "kept");
  pdm::DMGAsset asset;
  asset.setPaths(image_, target_);
  ASSERT_EQ(0, asset.extract());
  EXPECT_TRUE(asset.prepared());
  // mountedByUs() tells who attached the image, not whether it is attached now: it stays true
  // after the detach, and mountPath() still names the folder that is gone.
  EXPECT_TRUE(asset.mountedByUs());
  EXPECT_EQ("kept", ReadFile(target_ + "/keep.txt"));
  EXPECT_EQ("hello", ReadFile(target_ + "/app/run.sh"));
  EXPECT_EQ("read me", ReadFile(target_ + "/readme.txt"));
  EXPECT_TRUE(Registry().empty());
  EXPECT_FALSE(Exists(asset.mountPath()));
}

TEST_F(DmgAssetTest, AnImageAttachedElsewhereIsCopiedFromThereAndLeftAttached) {
  const std::string elsewhere = velmora_test::TempRoot() + "/Volumes/Elsewhere";
  MakeFolders(velmora_test::TempRoot() + "/Volumes");
  const velmora_test::ProgramRun run = velmora_test::RunDiskImageTool(
      HDIUTIL_TOOL_PATH, {"attach", image_, "-quiet", "-mountpoint", elsewhere});
  ASSERT_EQ(0, run.status) << run.output;
  {
    // The inner scope destroys the asset before the registry is read, so the test also shows that
    // its destructor leaves an image attached by someone else alone.
    pdm::DMGAsset asset;
    asset.setPaths(image_, target_);
    ASSERT_EQ(0, asset.extract());
    EXPECT_FALSE(asset.mountedByUs());
    EXPECT_EQ(elsewhere, asset.mountPath());
    EXPECT_EQ("hello", ReadFile(target_ + "/app/run.sh"));
  }
  const auto images = Registry();
  ASSERT_EQ(1u, images.size());
  EXPECT_EQ(elsewhere, images[0].mountPoint);
  EXPECT_EQ("read me", ReadFile(elsewhere + "/readme.txt"));
}

TEST_F(DmgAssetTest, AFailedCopyIsTriedFourTimesAndStillDetaches) {
  // A plain file at the target path makes each copy fail after the image was mounted, hence
  // prepared() is false while mountedByUs() is true.
  WriteFile(target_, "a file where the folder should be");
  pdm::DMGAsset asset;
  asset.setPaths(image_, target_);
  EXPECT_EQ(2, asset.extract());
  EXPECT_FALSE(asset.prepared());
  EXPECT_TRUE(asset.mountedByUs());
  // Count() compares the start of each message letter by letter, so this text has to follow the
  // logged wording exactly, spelling included.
  EXPECT_EQ(4u, log_.Count(50, "Failed to copy assests from:" + asset.mountPath() + " to:" +
                                   target_ + " with error:"));
  EXPECT_TRUE(Registry().empty());
  EXPECT_FALSE(Exists(asset.mountPath()));
}

}  // namespace
