/*
 * Checks the bytes, permissions and error handling of the file that ZAMDFileManager keeps beside a
 * download. The file starts with an 18-byte version tag, followed by 21-byte counter slots and
 * then a text block of headers. Headers() gives the values to write and Block() the exact text
 * they must become, so the two have to change together. A manager needs create() or open() before
 * its other file calls, while formatCounter and parseHeaders work without a file. Tests that touch
 * the disk use a temporary directory of their own.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "ZAMDFileManager.h"

namespace {

using dle::ZAMDFileManager;
using velmora_test::ReadFile;
using velmora_test::TempDir;

// 2097152 bytes. The same number is spelled out in kBlock and in the expected slots, so a change
// here must be made there too.
constexpr uint64_t kSegment = 2 * 1024 * 1024;

// The map sorts by key, and that is the order in which the items appear in kBlock.
std::map<std::string, std::string> Headers(uint64_t bytes) {
  return {{"DOWNLOAD_START_ADDRESS", "0"},
          {"ETAG", "\"e1\""},
          {"FILE_SIZE", std::to_string(bytes)},
          {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(bytes)},
          {"SEGMENT_SIZE", std::to_string(kSegment)},
          {"SERVER_PATH", "https://cdn.example/p/file.zip?token=secret"}};
}

// Each %1 stands for the file size, which Block() fills in.
const char kBlock[] =
    "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"e1\"@END@"
    "@START@FILE_SIZE{|}%1@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}%1@END@"
    "@START@SEGMENT_SIZE{|}2097152@END@"
    "@START@SERVER_PATH{|}https://cdn.example/p/file.zip?token=secret@END@</headers>";

std::string Block(uint64_t bytes) {
  std::string block = kBlock;
  // Replaces until no %1 is left. This ends because the inserted digits can never form a new one.
  for (size_t at; (at = block.find("%1")) != std::string::npos;) {
    block.replace(at, 2, std::to_string(bytes));
  }
  return block;
}

struct LayoutCase {
  uint64_t bytes;
  std::vector<uint64_t> counters;  // written for segments 0, 1, ...
  // Three slots of 21 bytes make 63, which is why the header block starts at 18 + 63 = 81.
  std::string slots;               // the bytes from offset 18 to the header block
};

TEST(ZAMDFileTest, LayoutByteForByte) {
  // A slot is the number right-aligned in 20 columns plus a newline: 13 blanks and the 7 digits of
  // 2097152 make 20.
  const std::string blanks13(13, ' ');
  const std::vector<LayoutCase> cases = {
      // n = 2 whole segments and a partial one: counters at 18, 39 and 60.
      {5000000, {kSegment, 1024, 805696},
       blanks13 + "2097152\n" + std::string(16, ' ') + "1024\n" + std::string(14, ' ') +
           "805696\n"},
      // Exactly two segments: the slot at 60 is never written and stays zero bytes.
      {4 * 1024 * 1024, {kSegment, 0},
       blanks13 + "2097152\n" + std::string(19, ' ') + "0\n" + std::string(21, '\0')},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes));
    TempDir dir("zamd-layout");
    const std::string path = dir.path() + "/file.zip.zamd";
    ZAMDFileManager manager;
    ASSERT_TRUE(manager.create(path));
    ASSERT_TRUE(manager.writeZAMDMetaInfoString());
    // The second argument is the number of whole segments: 5000000 / 2097152 gives 2, and so does
    // 4 MiB. Both cases therefore reserve three slots, although the second has no partial segment.
    // The headers go in first and the counters then fill the gap before them.
    ASSERT_TRUE(manager.writeHeaders(Headers(c.bytes), c.bytes / kSegment));
    for (uint64_t i = 0; i < c.counters.size(); ++i) {
      ASSERT_TRUE(manager.writeSegmentCounter(i, c.counters[i]));
    }
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes, "Zorvo_Download_001" + c.slots + Block(c.bytes));
    EXPECT_EQ(bytes.find("<headers>"), 81u);
    for (uint64_t i = 0; i < 3; ++i) {
      // Starts at 77 so that a read which succeeds without setting the value is noticed. The slot
      // left as zero bytes must read as 0.
      uint64_t value = 77;
      ASSERT_TRUE(manager.readSegmentCounter(i, value));
      EXPECT_EQ(value, i < c.counters.size() ? c.counters[i] : 0u) << "segment " << i;
    }
    std::map<std::string, std::string> read;
    ASSERT_TRUE(manager.readHeaders(read));
    EXPECT_EQ(read, Headers(c.bytes));
    EXPECT_TRUE(manager.isValidMetaFile());
  }
}

// The largest 64-bit value has exactly 20 digits, so it fills the slot with no blanks and the
// newline stays in the same place.
TEST(ZAMDFileTest, CounterText) {
  EXPECT_EQ(ZAMDFileManager::formatCounter(2097152), std::string(13, ' ') + "2097152\n");
  EXPECT_EQ(ZAMDFileManager::formatCounter(UINT64_C(18446744073709551615)),
            "18446744073709551615\n");
}

struct TagCase {
  std::string content;
  bool valid;
};

// The tag must match in all 18 bytes, and what follows it does not matter: a newline, a blank or a
// digit are all accepted. A file one byte short fails.
TEST(ZAMDFileTest, OnlyItsOwnVersionIsValid) {
  const std::vector<TagCase> cases = {
      {"Zorvo_Download_001\n", true},
      {"Zorvo_Download_001" + ZAMDFileManager::formatCounter(5), true},
      {"Zorvo_Download_002\n", false},
      {"Zorvo_Download_00", false},
      {"", false},
      // A twenty-digit first counter starts right after the tag.
      {"Zorvo_Download_001" + ZAMDFileManager::formatCounter(UINT64_C(18446744073709551615)),
       true},
      {std::string(18, '\0'), false},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(velmora_test::Printable(c.content.c_str()));
    TempDir dir("zamd-tag");
    const std::string path = dir.path() + "/f.zamd";
    ASSERT_TRUE(velmora_test::WriteFile(path, c.content, 0600));
    ZAMDFileManager manager;
    // Opening succeeds even for an empty file or a foreign tag; only isValidMetaFile() judges the
    // content.
    ASSERT_TRUE(manager.open(path));
    EXPECT_EQ(manager.isValidMetaFile(), c.valid);
  }
}

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::map<std::string, std::string> items;
};

// Both block markers must be present and in order, or parsing fails with no items. Inside the
// block it is lenient: an item without a separator is skipped, and a stray @END@ ends the parsing
// but keeps what was read, so "B" is lost and the result is still true. A value is split off at
// the first {|}, which leaves "x{|}y" whole.
TEST(ZAMDFileTest, HeaderBlockParsing) {
  const std::vector<ParseCase> cases = {
      {"closing only", "@START@A{|}1@END@</headers>", false, {}},
      {"opening only", "<headers>@START@A{|}1@END@", false, {}},
      {"closing first", "</headers><headers>@START@A{|}1@END@", false, {}},
      {"nothing", "", false, {}},
      {"empty block", "<headers></headers>", true, {}},
      {"item without separator skipped", "<headers>@START@A1@END@@START@B{|}2@END@</headers>",
       true, {{"B", "2"}}},
      {"later key replaces", "<headers>@START@A{|}1@END@@START@A{|}2@END@</headers>", true,
       {{"A", "2"}}},
      {"end before start stops",
       "<headers>@START@A{|}1@END@@END@@START@B{|}2@END@</headers>", true, {{"A", "1"}}},
      {"value keeps further separators", "<headers>@START@A{|}x{|}y@END@</headers>", true,
       {{"A", "x{|}y"}}},
      {"empty value", "<headers>@START@ETAG{|}@END@</headers>", true, {{"ETAG", ""}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a line logged by an earlier one cannot count.
    velmora_test::LogCapture log;
    std::map<std::string, std::string> items;
    EXPECT_EQ(ZAMDFileManager::parseHeaders(c.text, items), c.ok);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(log.logged(40, "header xml is malformed."), !c.ok);
  }
}

// A marker inside a value would be taken for structure when read back: "a@END@b" would end its
// item early and return as "a".
TEST(ZAMDFileTest, HeadersHoldingMarkersAreNotWritten) {
  TempDir dir("zamd-markers");
  ZAMDFileManager manager;
  ASSERT_TRUE(manager.create(dir.path() + "/f.zamd"));
  const std::vector<std::string> etags = {"a@END@b", "x{|}y", "</headers>", "@START@",
                                         std::string("a\0b", 3)};
  for (const std::string& etag : etags) {
    EXPECT_FALSE(manager.writeHeaders({{"ETAG", etag}}, 0));
  }
  // Still empty, so each refusal came before anything was written.
  EXPECT_EQ(ReadFile(dir.path() + "/f.zamd"), "");
}

TEST(ZAMDFileTest, TheFileIsForItsOwnerOnly) {
  TempDir dir("zamd-mode");
  const std::string path = dir.path() + "/f.zamd";
  // Starts from an existing file with wider permissions and old content, so create() has to narrow
  // the mode as well as truncate.
  ASSERT_TRUE(velmora_test::WriteFile(path, "Zorvo_Download_001\nold", 0644));
  ZAMDFileManager manager;
  // With no umask in force, the 0600 found below must come from the manager and not from the
  // process settings. The old mask is restored right after.
  const mode_t saved = umask(0);
  ASSERT_TRUE(manager.create(path));
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE(manager.writeZAMDMetaInfoString());
  // reset() empties the file, tag included, and must keep the narrow mode.
  ASSERT_TRUE(manager.reset());
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "");
}

TEST(ZAMDFileTest, APlantedLinkIsRefused) {
  TempDir dir("zamd-link");
  const std::string path = dir.path() + "/f.zamd";
  const std::string victim = dir.path() + "/victim";
  ASSERT_TRUE(velmora_test::WriteFile(victim, "precious"));
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ZAMDFileManager manager;
  EXPECT_FALSE(manager.open(path));
  EXPECT_EQ(manager.getLastError().kind, 1);
  // Removes only the symbolic link, not its target, which frees the name for the second case.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A hard link looks like a regular file, so refusing symbolic links alone would not catch it.
  // The file now has two names.
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
  EXPECT_FALSE(manager.open(path));
  EXPECT_EQ(ReadFile(victim), "precious");
}

struct ClosedCase {
  const char* name;
  std::function<bool(ZAMDFileManager&)> run;
  int level;
  const char* line;
};

// Calls each operation on a manager that was neither created nor opened. It must return false and
// log its own message at its own level; the counter write logs at 30 where the others use 40.
TEST(ZAMDFileTest, NothingWorksBeforeOpen) {
  const std::vector<ClosedCase> cases = {
      {"valid", [](ZAMDFileManager& m) { return m.isValidMetaFile(); }, 40,
       "ZAMDFileManager: unintialized. Invalid params"},
      {"tag", [](ZAMDFileManager& m) { return m.writeZAMDMetaInfoString(); }, 40,
       "writeZAMDMetaInfoString: unintialized. Invalid params"},
      {"write counter", [](ZAMDFileManager& m) { return m.writeSegmentCounter(0, 1); }, 30,
       "ZAMDFileManager: unintialized. Invalid params"},
      {"read counter",
       [](ZAMDFileManager& m) {
         uint64_t value = 0;
         return m.readSegmentCounter(0, value);
       },
       40, "zamd file manager is not initialized. Hence invalid parameters"},
      {"headers", [](ZAMDFileManager& m) { return m.writeHeaders({}, 0); }, 40,
       "writeZAMDMetaInfoString: unintialized."},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::LogCapture log;
    // A new manager and log for each case keep the cases independent of one another.
    ZAMDFileManager manager;
    EXPECT_FALSE(c.run(manager));
    EXPECT_TRUE(log.logged(c.level, c.line));
  }
}

TEST(ZAMDFileTest, DeleteMetaFile) {
  TempDir dir("zamd-delete");
  ZAMDFileManager never;
  // With no file behind it, deleting has nothing to do and counts as success.
  EXPECT_TRUE(never.deleteMetaFile());
  const std::string path = dir.path() + "/f.zamd";
  ZAMDFileManager manager;
  ASSERT_TRUE(manager.create(path));
  EXPECT_TRUE(manager.deleteMetaFile());
  EXPECT_FALSE(velmora_test::Exists(path));
  uint64_t value = 0;
  // Deleting also ends the manager's use of the file: a counter read now fails, as it does before
  // open.
  EXPECT_FALSE(manager.readSegmentCounter(0, value));
}

}  // namespace
