// Extraction while the archive arrives: segments land in any order into a file whose other bytes
// are garbage, so an entry read before all its bytes were announced fails and is logged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "ExtractTree.h"
#include "FileExtractManager.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "TestHelpers.h"
#include "UnzipHandler.h"
#include "WaitUntil.h"
#include "ZipFixture.h"

namespace {

using velmora_test::ExtractTree;
using velmora_test::ZipFixture;

// The manager gets a pointer to this and asks it through the getters, so Begin sets the size and
// segment length before it creates a manager.
class TestOwner : public dle::IExtractOwner {
 public:
  std::string folder;
  uint64_t size = 0;
  uint32_t segment = 65536;
  quenta::Logger* log = nullptr;
  std::string extractionFolder() const override { return folder; }
  uint64_t archiveSize() const override { return size; }
  uint32_t segmentSize() const override { return segment; }
  int32_t entryMode() const override { return 0; }
  quenta::Logger* logger() const override { return log; }
};

// Blocks of 256 bytes alternate: bytes 0 to 255 are random, 256 to 511 are 'z', and so on, so
// deflate can shrink about half. The same size and seed give the same bytes, which lets a test
// call it again for the expected content.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = (i / 256) % 2 ? 'z' : static_cast<char>(random());
  return out;
}

// Files of many sizes, a folder, a link: about 700 KB.
ZipFixture SampleArchive() {
  ZipFixture zip;
  zip.entries.push_back(velmora_test::FolderEntry("dir/", 040750));
  // Sizes run from 1,000 to 58,500 bytes; odd numbers are deflated and even ones stored, so both
  // methods meet segment borders.
  for (int i = 0; i < 24; ++i) {
    const std::string name = "dir/f" + std::to_string(i);
    const std::string data = Noise(static_cast<size_t>(1000 + i * 2500), static_cast<unsigned>(i));
    zip.entries.push_back(i % 2 ? velmora_test::DeflateEntry(name, data) : velmora_test::StoredEntry(name, data));
  }
  zip.entries.push_back(velmora_test::LinkEntry("dir/link", "f3"));
  zip.entries.push_back(velmora_test::StoredEntry("top", Noise(200000, 99), 0100755));
  return zip;
}

class FileExtractManagerTest : public ::testing::Test {
 protected:
  FileExtractManagerTest()
      : dir_("overlap-" + velmora_test::CurrentTestName()), logger_("ExtractTest"), capture_("ExtractTest") {
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
    owner_.folder = dir_.path() + "/out/dest";
    owner_.log = &logger_;
    velmora_test::MakeFolders(dir_.path() + "/download");
  }
  // The registry holds a pointer to capture_, so it must be taken out before the members are
  // destroyed.
  ~FileExtractManagerTest() override { quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_); }

  // Starts a manager on the archive; the download file holds garbage until segments are written.
  void Begin(const std::string& bytes, uint32_t segment) {
    bytes_ = bytes;
    owner_.size = bytes.size();
    owner_.segment = segment;
    velmora_test::RemoveTree(owner_.folder);
    manager_.reset(new dle::FileExtractManager(&owner_));
    manager_->setup("http://127.0.0.1/archive.zip", dir_.path() + "/download", "archive.zip");
    // The path is known only after setup. The file has its full length from the start, so a read
    // that comes too early gets 0xA5 bytes instead of an end of file, and the entry fails visibly.
    ASSERT_TRUE(velmora_test::WriteFile(manager_->downloadFilePath(), std::string(bytes.size(), '\xA5')));
    fd_ = open(manager_->downloadFilePath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(manager_->start());
  }

  // Rounds up, so a shorter last segment counts: with segments of 65,536 bytes, 65,537 bytes make
  // 2 segments and 131,072 also make 2.
  int32_t Segments() const { return static_cast<int32_t>((bytes_.size() + owner_.segment - 1) / owner_.segment); }

  void Write(int32_t index) {
    // Widened to 64 bits before the multiplication, which would otherwise be done in 32 bits and
    // could wrap. The last segment is cut to the bytes that remain.
    const uint64_t offset = uint64_t{static_cast<uint32_t>(index)} * owner_.segment;
    const size_t length = std::min<size_t>(owner_.segment, bytes_.size() - offset);
    ASSERT_EQ(pwrite(fd_, bytes_.data() + offset, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    // Announced after the bytes are in the file. The other way round, the manager could read
    // garbage from a segment it was told is there.
    manager_->segmentWritten(index);
  }

  // The state once the manager ended (bounded wait).
  int32_t Finish() {
    // States 0 and 2 count as not ended yet. 3,000 rounds of 10 ms bound the wait at about 30
    // seconds; after that the state is returned as it stands and the caller's comparison fails.
    for (int i = 0; i < 3000 && (manager_->state() == 2 || manager_->state() == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int32_t state = manager_->state();
    manager_.reset();
    close(fd_);
    return state;
  }

  bool Logged(const std::string& message) const {
    const std::vector<std::string> messages = capture_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // Searches for a part of a line, while Logged wants the whole message. The ordering tests expect
  // false: with a sound archive, such a line means an entry was read before its bytes had arrived.
  bool Retried() const {
    for (const std::string& line : capture_.Messages())
      if (line.find("Error in extracting") != std::string::npos) return true;
    return false;
  }

  // The reference result: the complete archive goes through UnzipHandler directly, into a folder
  // apart from the manager's, so both trees can be compared.
  std::map<std::string, std::string> WholeTree(const ZipFixture& zip) {
    const std::string archive = dir_.path() + "/whole.zip";
    const std::string dest = dir_.path() + "/whole";
    velmora_test::RemoveTree(dest);
    EXPECT_TRUE(zip.write(archive));
    dle::UnzipHandler handler;
    EXPECT_TRUE(handler.extractArchive(archive.c_str(), dest.c_str(), false, -1));
    return ExtractTree(dest);
  }

  velmora_test::TempDir dir_;
  quenta::Logger logger_;
  velmora_test::CapturingTarget capture_;
  TestOwner owner_;
  // Declared after owner_, logger_ and dir_, so it is destroyed before them even when a failed
  // assertion ends a test without Finish.
  std::unique_ptr<dle::FileExtractManager> manager_;
  std::string bytes_;
  int fd_ = -1;
};

TEST_F(FileExtractManagerTest, AnyOrderGivesTheWholeExtractionsTree) {
  const ZipFixture zip = SampleArchive();
  const auto expected = WholeTree(zip);
  // 4 MiB is more than the whole archive, so that round has a single segment; 65,536 bytes cut it
  // into many.
  for (uint32_t segment : {65536u, 4u << 20}) {
    for (const char* order : {"forward", "reverse", "random"}) {
      SCOPED_TRACE(std::string(order) + " " + std::to_string(segment));
      Begin(zip.build(), segment);
      std::vector<int32_t> indexes;
      for (int32_t i = 0; i < Segments(); ++i) indexes.push_back(i);
      // The third letter tells "reverse" from "random". The shuffle has a fixed seed, so a failing
      // order can be repeated.
      if (order[0] == 'r' && order[2] == 'v') std::reverse(indexes.begin(), indexes.end());
      if (order[0] == 'r' && order[2] == 'n') std::shuffle(indexes.begin(), indexes.end(), std::mt19937{42});
      for (int32_t index : indexes) {
        Write(index);
        // The pause lets the manager work on a partly written file; without it, all segments could
        // be there before it looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      EXPECT_EQ(Finish(), dle::FileExtractManager::kFinished);
      EXPECT_EQ(ExtractTree(owner_.folder), expected);
      EXPECT_FALSE(Retried());
    }
  }
}

TEST_F(FileExtractManagerTest, SmallAndExactMultipleArchives) {
  ZipFixture small;
  small.entries.push_back(velmora_test::StoredEntry("a", "tiny"));
  ZipFixture exact = small;
  // The size the archive would have with an empty second entry: 30 and 46 are the fixed parts of a
  // local and a central header, each followed by the one-byte name. Filling up to 131,072 makes
  // the last segment exactly full, which the final check confirms.
  const size_t size = exact.build().size() + 30 + 1 + 46 + 1;
  exact.entries.push_back(velmora_test::StoredEntry("b", std::string(2 * 65536 - size, 'b')));
  for (const ZipFixture* zip : {&small, &exact}) {
    const std::string bytes = zip->build();
    SCOPED_TRACE(bytes.size());
    Begin(bytes, 65536);
    for (int32_t i = 0; i < Segments(); ++i) Write(i);
    EXPECT_EQ(Finish(), dle::FileExtractManager::kFinished);
    EXPECT_EQ(velmora_test::ReadFile(owner_.folder + "/a"), "tiny");
  }
  EXPECT_EQ(exact.build().size(), 2u * 65536);
}

// The local extra field pushes the entry's data into the next segment: it waits for that one.
TEST_F(FileExtractManagerTest, AnEntryWaitsForEverySegmentItsRecordMayReach) {
  ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("pad", std::string(60000, 'p')));
  zip.entries.push_back(velmora_test::StoredEntry("x", Noise(3000, 5)));
  // An id, the little-endian length 0x1000 = 4,096, then that many bytes. x's header starts at 30
  // + 3 + 60,000 = 60,033. Without the field its data would end at 63,064, inside segment 0; with
  // it the data runs from 64,164 to 67,164, past the border at 65,536.
  zip.entries[1].localExtra = std::string("\xfe\xca", 2) + std::string("\x00\x10", 2) + std::string(4096, 'e');
  zip.entries.push_back(velmora_test::StoredEntry("tail", std::string(200000, 't')));
  // Past segment 1: "after" goes to x's helper, which takes its entries in order.
  zip.entries.push_back(velmora_test::StoredEntry("more", "m"));
  zip.entries.push_back(velmora_test::StoredEntry("after", "a"));
  Begin(zip.build(), 65536);
  // Segment 0 holds x's header and more than 30 + name + size bytes after it; segment 1 not yet.
  Write(0);
  for (int32_t i = 2; i < Segments(); ++i) Write(i);
  // x, had it been handed out, would have been extracted before "after".
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return velmora_test::ReadFile(owner_.folder + "/after") == "a"; }, 30000));
  EXPECT_FALSE(velmora_test::Exists(owner_.folder + "/x"));
  Write(1);
  EXPECT_EQ(Finish(), dle::FileExtractManager::kFinished);
  EXPECT_EQ(velmora_test::ReadFile(owner_.folder + "/x"), Noise(3000, 5));
  EXPECT_FALSE(Retried());
}

TEST_F(FileExtractManagerTest, StopDuringDispatchLeavesStateOne) {
  const ZipFixture zip = SampleArchive();
  Begin(zip.build(), 65536);
  // The central directory is at the end, so these segments are enough for the list. They span at
  // most 196,608 bytes, less than the 200,000 of "top", so "dir/link" before it lies in a segment
  // that never arrives.
  for (int32_t i = Segments() - 1; i >= Segments() - 3; --i) Write(i);
  // The list is made and the entries are handed out next, as far as their segments allow.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Logged("zip file list is populated"); }, 30000));
  manager_->stop();
  EXPECT_EQ(Finish(), dle::FileExtractManager::kStopRequested);
  EXPECT_FALSE(velmora_test::Exists(owner_.folder + "/dir/link"));
}

TEST_F(FileExtractManagerTest, FailuresEndInStateFour) {
  ZipFixture damaged = SampleArchive();
  // Entry 0 is the folder, so this is "dir/f4", a stored file. Its data stays intact; only the
  // recorded checksum is off by one bit.
  damaged.entries[5].crc ^= 1;
  ZipFixture hostile = SampleArchive();
  hostile.entries.push_back(velmora_test::StoredEntry("../outside", "x"));
  ZipFixture badLink = SampleArchive();
  badLink.entries.push_back(velmora_test::LinkEntry("up", "../outside"));
  for (const ZipFixture* zip : {&damaged, &hostile, &badLink}) {
    Begin(zip->build(), 65536);
    for (int32_t i = 0; i < Segments(); ++i) Write(i);
    EXPECT_EQ(Finish(), dle::FileExtractManager::kFailed);
    // "dir/link" is sound in all three archives, yet must not appear once the extraction fails.
    // The destination is out/dest, so "../outside" would land in out/outside.
    EXPECT_FALSE(velmora_test::Exists(owner_.folder + "/dir/link"));
    EXPECT_FALSE(velmora_test::Exists(dir_.path() + "/out/outside"));
  }
}

}  // namespace
