// What a sound archive gives: LZMA2 entries, AppleDouble data, callbacks, flatten, ZIP64 records,
// archives made by zip, and the zx tool as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "ExtractTree.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "UnzipHandler.h"
#include "ZipFixture.h"
#include "Sanitizers.h"

namespace {

using velmora_test::ExtractTree;
using velmora_test::ZipFixture;
using velmora_test::ZipFixtureEntry;

// Blocks of 512 bytes alternate between new random bytes and a copy of the block before. The first
// block is random, so i - 512 never goes below zero: byte 512 copies byte 0. Equal arguments give
// equal bytes.
std::string NoiseWithRepeats(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // Half random bytes, half repeats: something for the match finder, something it cannot shrink.
  for (size_t i = 0; i < size; ++i) out[i] = (i / 512) % 2 ? out[i - 512] : static_cast<char>(random());
  return out;
}

class UnzipFormatsTest : public ::testing::Test {
 protected:
  UnzipFormatsTest()
      : dir_("formats-" + velmora_test::CurrentTestName()),
        archive_(dir_.path() + "/archive.zip"),
        dest_(dir_.path() + "/dest") {}

  // Writes the archive and clears the destination first, so a test can call it repeatedly and see
  // just the last run's files. A test that needs a callback passes its own handler; otherwise a
  // new one is used, with nothing left from an earlier call. The mode is set on either, and the
  // LZMA2 tests pass 1.
  bool Extract(const ZipFixture& zip, int32_t mode = 0, bool flatten = false, dle::UnzipHandler* handler = nullptr) {
    EXPECT_TRUE(zip.write(archive_));
    velmora_test::RemoveTree(dest_);
    dle::UnzipHandler own;
    dle::UnzipHandler& h = handler != nullptr ? *handler : own;
    h.setEntryMode(mode);
    return h.extractArchive(archive_.c_str(), dest_.c_str(), flatten, -1);
  }

  // zx on the archive, whole and overlapped: each run ends with 0 and gives the expected tree.
  void ExpectZxGives(const std::map<std::string, std::string>& expected) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--overlapped", "65536"}}) {
      SCOPED_TRACE(mode.empty() ? "whole" : "overlapped");
      velmora_test::RemoveTree(dest_);
      std::vector<std::string> arguments = mode;
      // The options come first, then the archive and the destination, as zx expects them.
      arguments.insert(arguments.end(), {archive_, dest_});
      const auto run = velmora_test::RunProgram(ZX_PATH, arguments);
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(ExtractTree(dest_), expected);
    }
  }

  // Declared before archive_ and dest_, whose initializers call dir_.path(); members are
  // initialized in the order of declaration.
  velmora_test::TempDir dir_;
  std::string archive_, dest_;
};

TEST_F(UnzipFormatsTest, Lzma2EntriesRoundTrip) {
  // Covers an empty file, a single byte, exactly 64 KiB, and 3 MiB. The last is three times the 1
  // MiB dictionary, so the decoder's window has to wrap.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = NoiseWithRepeats(size, static_cast<unsigned>(size));
    ZipFixture zip;
    zip.entries.push_back(velmora_test::Lzma2Entry("d/file", data, 1 << 20));
    ASSERT_TRUE(Extract(zip, 1));
    EXPECT_EQ(velmora_test::ReadFile(dest_ + "/d/file"), data);
  }
}

TEST_F(UnzipFormatsTest, BadLzma2EntriesFailAndLeaveNothing) {
  const std::string data = NoiseWithRepeats(70000, 7);
  struct BadCase {
    const char* label;
    std::function<void(ZipFixtureEntry&)> damage;
    std::string line;  // the ERROR line, before the target's path
  };
  // Makes the ZIP side consistent again after the payload was changed: the checksum and both sizes
  // describe the compressed bytes as they are stored, not the decoded file. Without this the entry
  // could fail on its checksum, and the test would say nothing about the LZMA2 stream.
  auto resize = [](ZipFixtureEntry& e, size_t size) {
    e.payload.resize(size);
    e.crc = velmora_test::Crc32(e.payload);
    e.compressedSize = e.uncompressedSize = size;
  };
  // localExtra holds the decoded size as decimal text. The expected line shows which stage fails:
  // text that is no valid size is refused before decoding, while 100 and 69,999 are valid numbers
  // that the 70,000 decoded bytes contradict. The property byte encodes the dictionary size and
  // ends at 40, so 41 is the first value out of range.
  const std::vector<BadCase> cases = {
      {"100 against 70,000", [](ZipFixtureEntry& e) { e.localExtra = "100"; }, "some error for file "},
      {"smaller than decoded", [](ZipFixtureEntry& e) { e.localExtra = "69999"; }, "some error for file "},
      {"abc", [](ZipFixtureEntry& e) { e.localExtra = "abc"; }, "Failed to get extra local size for file "},
      {"-1", [](ZipFixtureEntry& e) { e.localExtra = "-1"; }, "Failed to get extra local size for file "},
      {"11 digits", [](ZipFixtureEntry& e) { e.localExtra = "99999999999"; }, "Failed to get extra local size for file "},
      {"empty", [](ZipFixtureEntry& e) { e.localExtra = ""; }, "Failed to get extra local size for file "},
      {"property above 40", [&](ZipFixtureEntry& e) { e.payload[0] = 41; resize(e, e.payload.size()); }, "some error for file "},
      {"stream ends early", [&](ZipFixtureEntry& e) { resize(e, e.payload.size() / 2); }, "some error for file "},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZipFixture zip;
    zip.entries.push_back(velmora_test::Lzma2Entry("file", data));
    c.damage(zip.entries[0]);
    velmora_test::LogCapture capture;
    EXPECT_FALSE(Extract(zip, 1));
    const std::string target = dest_ + "/file";
    EXPECT_TRUE(capture.logged(50, c.line + target, "UnzipHandler"));
    // A failed entry must not leave a partly written file behind, even when decoding had already
    // begun.
    EXPECT_TRUE(velmora_test::FolderEntries(dest_).empty());
  }
}

// A 256 MiB entry decodes in a child process whose peak stays near its 8 MiB dictionary.
TEST_F(UnzipFormatsTest, LargeLzma2EntryDecodesInLittleMemory) {
  // One 4 KiB block repeated 65,536 times makes 256 MiB that compress to very little, so the
  // archive stays small while the decoded file is large.
  const std::string block = NoiseWithRepeats(4096, 3);
  std::string data;
  data.reserve(256u << 20);
  while (data.size() < (256u << 20)) data += block;
  ZipFixture zip;
  zip.entries.push_back(velmora_test::Lzma2Entry("big", data, 8u << 20));
  data.clear();
  // clear alone keeps the capacity; this asks for the 256 MiB to be given back before the child
  // processes are started.
  data.shrink_to_fit();
  ASSERT_TRUE(zip.write(archive_));
  // Measured by GNU time's own child: a process spawned from this one would start with our peak.
  // A one-byte entry gives the tool's own peak (which sanitizers raise); the big one may add
  // about its dictionary, nowhere near its 256 MiB.
  auto peak = [&](const std::string& archive, const std::string& dest) {
    // %M is the peak resident size in KiB. GNU time prints its line after the tool has ended, so
    // the search runs from the end of the output, past anything zx printed itself. A missing line
    // gives -1, which the checks on the results catch.
    const auto run = velmora_test::RunProgram("/usr/bin/time", {"-f", "peak %M", ZX_PATH, "--lzma2", archive, dest});
    EXPECT_EQ(run.status, 0) << run.output;
    const size_t at = run.output.rfind("peak ");
    return at == std::string::npos ? -1L : std::stol(run.output.substr(at + 5));
  };
  ZipFixture tiny;
  tiny.entries.push_back(velmora_test::Lzma2Entry("tiny", "t", 8u << 20));
  ASSERT_TRUE(tiny.write(dir_.path() + "/tiny.zip"));
  // Both runs declare the same 8 MiB dictionary, but the tiny one bounds the dictionary by its one
  // byte of output. The difference is therefore the cost of the big entry: under 24 MiB is
  // accepted, 8 for the dictionary and 16 to spare.
  const long baseKiB = peak(dir_.path() + "/tiny.zip", dir_.path() + "/tiny");
  const long peakKiB = peak(archive_, dest_);
  ASSERT_GT(baseKiB, 0);
  struct stat info;
  ASSERT_EQ(stat((dest_ + "/big").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 256 << 20);
  // The thread sanitizer's shadow of every byte written is no memory of the decoder's.
#if !VELMORA_TSAN
  EXPECT_LT(peakKiB - baseKiB, 24 * 1024) << "KiB above the tool's own peak, for an 8 MiB dictionary";
#else
  EXPECT_GT(peakKiB, 0);
#endif
}

TEST_F(UnzipFormatsTest, AppleDoubleGivesItsFileTheAttributes) {
  velmora_test::AppleDoubleParts parts;
  // 8 + 24 = 32 bytes, the fixed length of Finder information. The zeros at its end also test that
  // the value is kept by length and not cut at the first zero.
  parts.finderInfo = std::string("TEXTttxt") + std::string(24, '\0');
  parts.attributes = {{"org.example.note", "hello"}, {"com.apple.acl.text", "!#acl 1"}};
  parts.resourceFork = "fork bytes";
  ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("a/b", "content"));
  // "__MACOSX/a/._b" belongs to "a/b": the leading folder and the "._" are taken off the path.
  // "readme" below has no such prefix, so it describes no file and is not written.
  zip.entries.push_back(velmora_test::StoredEntry("__MACOSX/a/._b", velmora_test::AppleDouble(parts)));
  zip.entries.push_back(velmora_test::StoredEntry("__MACOSX/a/readme", "dropped"));
  ASSERT_TRUE(Extract(zip));
  const auto tree = ExtractTree(dest_);
  // The two folders under __MACOSX are made, but neither file in them lands: one became
  // attributes, the other was dropped.
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"a", "d 0755"},
                                                       {"a/b", "f 0644 content"},
                                                       {"__MACOSX", "d 0755"},
                                                       {"__MACOSX/a", "d 0755"}}));
  auto attribute = [&](const char* name) {
    char value[256];
    const ssize_t n = getxattr((dest_ + "/a/b").c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
  };
  // Linux lets ordinary processes set attributes in the "user." namespace, so the names get that
  // prefix: "org.example.note" becomes "user.org.example.note". The ACL text is the one part that
  // must not be carried over.
  EXPECT_EQ(attribute("user.com.apple.FinderInfo"), parts.finderInfo);
  EXPECT_EQ(attribute("user.org.example.note"), "hello");
  EXPECT_EQ(attribute("user.com.apple.ResourceFork"), "fork bytes");
  EXPECT_EQ(attribute("user.com.apple.acl.text"), "<none>");

  std::string malformed = velmora_test::AppleDouble(parts);
  // The AppleDouble header takes 26 bytes, so the first entry has its id at 26 to 29 and its
  // offset at 30 to 33, big-endian. 0x7F in byte 30 makes the offset at least 0x7F000000.
  malformed[28] = 0x7F;  // the first entry's id, and its offset far past the end
  malformed[30] = 0x7F;
  zip.entries[1] = velmora_test::StoredEntry("__MACOSX/a/._b", malformed);
  EXPECT_FALSE(Extract(zip));
}

// The context is the pointer given to setCallback, here to the loop's variable, which outlives the
// extraction. Other entries and other kinds of call get 0, which lets the extraction go on.
int32_t Answer(dle::UnzipProgress* progress) {
  const int32_t answer = *static_cast<int32_t*>(progress->context);
  return progress->kind == 1 && std::string(progress->entryName) == "b" ? answer : 0;
}

TEST_F(UnzipFormatsTest, CallbackAbortsOrSkipsAnEntry) {
  ZipFixture zip;
  for (const char* name : {"a", "b", "c"}) zip.entries.push_back(velmora_test::DeflateEntry(name, name));
  // 1 aborts: the call returns false and "c", which comes after "b", is not written. 2 skips just
  // "b": the call succeeds and "c" is there. "b" is missing in both cases.
  for (int32_t answer : {1, 2}) {
    SCOPED_TRACE(answer);
    dle::UnzipHandler handler;
    handler.setCallback(Answer, &answer);
    EXPECT_EQ(Extract(zip, 0, false, &handler), answer == 2);
    EXPECT_FALSE(velmora_test::Exists(dest_ + "/b"));
    EXPECT_EQ(velmora_test::Exists(dest_ + "/c"), answer == 2);
  }
}

// Answers 1 at a call of kind 2, when the entry's data is being written, so the inflater is left
// in the middle of a stream.
int32_t AbortWritingSpoiled(dle::UnzipProgress* progress) {
  return progress->kind == 2 && std::string(progress->entryName) == "spoiled" ? 1 : 0;
}

// One handler inflates entry after entry: an entry left mid-stream, by damage or by the callback,
// leaves nothing behind for the next, whose bytes are exact.
TEST_F(UnzipFormatsTest, AnEntryAfterAFailedOneIsExact) {
  const std::string big = NoiseWithRepeats(300000, 3), good = NoiseWithRepeats(90000, 4);
  struct SpoilCase {
    const char* label;
    std::function<void(ZipFixtureEntry&)> spoil;
    bool abortWriting;
  };
  // 0x07 is binary 111: a final block of type 3, which deflate reserves, so inflating fails at the
  // first byte. The cut case also lowers compressedSize, so the input ends inside the stream
  // instead of running on into the next record. The callback case leaves the stream sound and
  // stops it from outside.
  const std::vector<SpoilCase> cases = {
      {"invalid first block", [](ZipFixtureEntry& e) { e.payload[0] = '\x07'; }, false},
      {"stream cut short",
       [](ZipFixtureEntry& e) {
         e.payload.resize(e.payload.size() / 2);
         e.compressedSize = e.payload.size();
       },
       false},
      {"aborted by the callback", [](ZipFixtureEntry&) {}, true},
  };
  for (const SpoilCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZipFixture zip;
    zip.entries = {velmora_test::DeflateEntry("spoiled", big), velmora_test::DeflateEntry("good", good),
                   velmora_test::DeflateEntry("small", "small")};
    c.spoil(zip.entries[0]);
    ASSERT_TRUE(zip.write(archive_));
    velmora_test::RemoveTree(dest_);
    dle::UnzipHandler handler;
    if (c.abortWriting) handler.setCallback(AbortWritingSpoiled, nullptr);
    // The handler stays open for all six extractions below; a new one for each would hide any
    // state left over from a failed entry.
    ASSERT_TRUE(handler.open(archive_.c_str()));
    const auto& entries = handler.directory().entries();
    // Entry 0 fails every time and a sound entry follows each failure, so each of the three
    // failures is tested against the next stream. "good" comes twice, the second time onto its own
    // existing file.
    for (size_t index : {0, 1, 0, 2, 0, 1}) {
      ASSERT_TRUE(handler.goToFilePos(entries[index].centralHeaderOffset, index));
      EXPECT_EQ(handler.extractCurrentFile(dest_.c_str(), false, -1, index != 2), index != 0) << index;
    }
    // "spoiled" was tried three times and left no file, not even a partial one.
    EXPECT_EQ(velmora_test::FolderEntries(dest_), (std::vector<std::string>{"good", "small"}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 90,000 bytes of binary data.
    EXPECT_TRUE(velmora_test::ReadFile(dest_ + "/good") == good) << "good is not exact";
    EXPECT_EQ(velmora_test::ReadFile(dest_ + "/small"), "small");
  }
}

TEST_F(UnzipFormatsTest, FlattenAndZip64Records) {
  ZipFixture zip;
  zip.entries.push_back(velmora_test::FolderEntry("a/"));
  zip.entries.push_back(velmora_test::DeflateEntry("a/b/c.txt", "deep"));
  zip.entries.push_back(velmora_test::StoredEntry("d.txt", "top"));
  // Flattening keeps the last part of a name: "a/b/c.txt" lands as "c.txt", and no folder is made,
  // not even for the folder entry "a/".
  ASSERT_TRUE(Extract(zip, 0, true));
  EXPECT_EQ(ExtractTree(dest_), (std::map<std::string, std::string>{{"c.txt", "f 0644 deep"}, {"d.txt", "f 0644 top"}}));

  // ZIP64 end record and locator.
  zip.zip64End = true;
  // The same entries without flattening, so "c.txt" is back in its folders; only the end records
  // differ from the first archive.
  ASSERT_TRUE(Extract(zip));
  EXPECT_EQ(ExtractTree(dest_)["a/b/c.txt"], "f 0644 deep");
}

// Each place a ZIP64 extra field may stand for the central header's sizes and offset, as entries
// of 4 GiB and more, or records past 4 GiB, have it: zx and the overlapped extraction give the
// exact bytes.
TEST_F(UnzipFormatsTest, Zip64ExtraFieldsGiveExactBytes) {
  using E = ZipFixtureEntry;
  // The flags say which central header values move to the extra field. That field holds just the
  // moved values, one after another, so a reader that assumes all are there would take an offset
  // for a size in the "offset" case.
  const std::vector<std::pair<const char*, uint8_t>> shapes = {
      {"sizes and offset", E::kZip64Size | E::kZip64CompressedSize | E::kZip64Offset},
      {"sizes", E::kZip64Size | E::kZip64CompressedSize},
      {"compressed size", E::kZip64CompressedSize},
      {"offset", E::kZip64Offset},
  };
  const std::string a = NoiseWithRepeats(70000, 1), c = NoiseWithRepeats(200000, 2);
  // "b" has no entry of its own; it is made as the parent of "b/c" and is expected with mode 0755.
  const std::map<std::string, std::string> expected = {
      {"a", "f 0644 " + a}, {"b", "d 0755"}, {"b/c", "f 0644 " + c}, {"b/l", "l c"}, {"d", "d 0755"}};
  for (const auto& shape : shapes) {
    ZipFixture zip;
    zip.entries = {velmora_test::StoredEntry("a", a), velmora_test::DeflateEntry("b/c", c),
                   velmora_test::FolderEntry("d/"), velmora_test::LinkEntry("b/l", "c")};
    for (E& e : zip.entries) {
      e.zip64 = true;
      e.zip64Fields = shape.second;
    }
    ASSERT_TRUE(zip.write(archive_));
    SCOPED_TRACE(shape.first);
    ExpectZxGives(expected);
  }
}

// The disk numbers of a single-disk archive: writers give the ZIP64 locator's total 1 or 0, and
// the classic end record all ones in its disk numbers when a ZIP64 record holds them. The ZIP64
// records decide; a classic record alone with all ones, or a ZIP64 record of another disk, is
// refused.
TEST_F(UnzipFormatsTest, Zip64RecordsDecideTheNumberOfDisks) {
  // Each case sets the disk numbers in three records: endDisk in the classic end record,
  // locatorDisks in the ZIP64 locator, zip64EndDisk in the ZIP64 end record. 0xFFFF in the classic
  // one refers to the ZIP64 record, so it is sound only if that record exists and the others
  // agree. A plain 1 there is a real disk number and is refused even beside a sound ZIP64 record.
  const struct {
    const char* name;
    bool zip64End;
    uint32_t locatorDisks;
    uint16_t endDisk;
    uint32_t zip64EndDisk;
    bool sound;
  } cases[] = {
      {"locator says 0 disks", true, 0, 0, 0, true},
      {"locator says 1 disk", true, 1, 0, 0, true},
      {"locator says 2 disks", true, 2, 0, 0, false},
      {"all ones in the end record", true, 1, 0xFFFF, 0, true},
      {"all ones in the end record, locator says 0", true, 0, 0xFFFF, 0, true},
      {"all ones in the end record, locator says 2", true, 2, 0xFFFF, 0, false},
      {"all ones in the end record, ZIP64 record on disk 1", true, 1, 0xFFFF, 1, false},
      {"ZIP64 record on disk 1", true, 1, 0, 1, false},
      {"all ones in the end record, no ZIP64 record", false, 1, 0xFFFF, 0, false},
      {"end record on disk 1", true, 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    ZipFixture zip;
    zip.entries = {velmora_test::StoredEntry("a", "stored"), velmora_test::DeflateEntry("b/c", "deflated")};
    zip.zip64End = c.zip64End;
    zip.locatorDisks = c.locatorDisks;
    zip.endDisk = c.endDisk;
    zip.zip64EndDisk = c.zip64EndDisk;
    ASSERT_TRUE(zip.write(archive_));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--overlapped", "65536"}}) {
      SCOPED_TRACE(std::string(c.name) + (mode.empty() ? ", whole" : ", overlapped"));
      velmora_test::RemoveTree(dest_);
      std::vector<std::string> arguments = mode;
      arguments.insert(arguments.end(), {archive_, dest_});
      const auto run = velmora_test::RunProgram(ZX_PATH, arguments);
      if (c.sound) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(ExtractTree(dest_), (std::map<std::string, std::string>{
                                          {"a", "f 0644 stored"}, {"b", "d 0755"}, {"b/c", "f 0644 deflated"}}));
      } else {
        EXPECT_EQ(run.status, 1) << run.output;
        // The reason is checked for whole extraction only; the overlapped run has to end with
        // status 1 and leave no files.
        if (mode.empty()) {
          EXPECT_NE(run.output.find("a multi-disk archive"), std::string::npos) << run.output;
        }
        EXPECT_TRUE(ExtractTree(dest_).empty());
      }
    }
  }
}

// A name without the UTF-8 flag is code page 437 unless it is UTF-8 already; a flagged one lands
// as it is. Whole and overlapped extraction land the same names.
TEST_F(UnzipFormatsTest, NamesWithoutTheUtf8FlagAreCodePage437) {
  // stored is the raw name in the archive, flags the entry's general purpose flags, and landed the
  // UTF-8 path expected on disk.
  struct NameCase {
    std::string stored;
    uint16_t flags;
    std::string landed;
  };
  // In code page 437, 0x81 is ü and 0x94 is ö. A backslash becomes a separator, so the third name
  // lands as "ä.txt" in a folder "dör". 0x800 is the UTF-8 flag: with it the last name keeps its
  // byte 0x81, although that is not valid UTF-8, where the same byte without the flag would become
  // ü.
  const std::vector<NameCase> cases = {
      {"ibm437-\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a.txt", 0, "ibm437-üéâäàåçêëè.txt"},
      {"\xC9\xCD\xBB \xE0\xE1\xE2\xE3\xF8.txt", 0, "╔═╗ αßΓπ°.txt"},
      {"d\x94r\\\x84.txt", 0, "dör/ä.txt"},
      {"plain.txt", 0, "plain.txt"},
      {"unflagged-üé.txt", 0, "unflagged-üé.txt"},  // as zip and macOS write names
      {"flagged-üé.txt", 0x800, "flagged-üé.txt"},
      {"flagged-\x81.txt", 0x800, "flagged-\x81.txt"},
  };
  ZipFixture zip;
  std::map<std::string, std::string> expected = {{"dör", "d 0755"}};
  for (const NameCase& c : cases) {
    // The content is the expected name, so two files that land under each other's names are
    // noticed as well.
    zip.entries.push_back(velmora_test::StoredEntry(c.stored, c.landed));
    zip.entries.back().flags = c.flags;
    expected[c.landed] = "f 0644 " + c.landed;
  }
  ASSERT_TRUE(zip.write(archive_));
  ExpectZxGives(expected);
}

TEST_F(UnzipFormatsTest, ArchiveFromZipGivesItsSourceTree) {
  const std::string source = dir_.path() + "/source";
  velmora_test::MakeFolders(source + "/bin");
  // An empty folder has no file whose path would recreate it, so it survives only if its own entry
  // is extracted.
  velmora_test::MakeFolders(source + "/share/empty");
  velmora_test::WriteFile(source + "/bin/tool", NoiseWithRepeats(300000, 1), 0755);
  velmora_test::WriteFile(source + "/share/readme", "read me\n", 0644);
  ASSERT_EQ(symlink("../bin/tool", (source + "/share/tool").c_str()), 0);
  // -r descends into folders and -y stores a link as a link instead of the file it points to.
  // Running in the source folder with "." keeps the names relative to it.
  const auto run = velmora_test::RunProgram("/usr/bin/zip", {"-qry", archive_, "."}, source);
  ASSERT_EQ(run.status, 0) << run.output;
  dle::UnzipHandler handler;
  ASSERT_TRUE(handler.extractArchive(archive_.c_str(), dest_.c_str(), false, -1));
  EXPECT_EQ(ExtractTree(dest_), ExtractTree(source));
}

// Encrypted entries as zip -P writes them, one stored and one deflated: only their password
// opens them.
TEST_F(UnzipFormatsTest, EncryptedEntriesOpenWithTheirPasswordOnly) {
  const std::string source = dir_.path() + "/source";
  velmora_test::MakeFolders(source);
  // Four bytes cannot shrink, so zip stores this file; the repeating lines below do shrink and are
  // deflated. The two files cover decryption with both methods.
  velmora_test::WriteFile(source + "/stored", "tiny", 0644);
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i % 7) + " of the text\n";
  velmora_test::WriteFile(source + "/deflated", text, 0644);
  const auto run = velmora_test::RunProgram("/usr/bin/zip", {"-q", "-P", "secret", archive_, "stored", "deflated"}, source);
  ASSERT_EQ(run.status, 0) << run.output;
  // "Secret" differs from the right password in one letter's case, and the null pointer stands for
  // no password. The cast gives the list a single element type.
  for (const char* password : {"secret", "Secret", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(password != nullptr ? password : "no password");
    const bool right = password != nullptr && std::string(password) == "secret";
    velmora_test::RemoveTree(dest_);
    dle::UnzipHandler handler;
    handler.setPassword(password);
    EXPECT_EQ(handler.extractArchive(archive_.c_str(), dest_.c_str(), false, -1), right);
    if (right) {
      EXPECT_EQ(ExtractTree(dest_), ExtractTree(source));
    } else {
      // A wrong password must not leave a file of wrongly decrypted bytes behind.
      EXPECT_FALSE(velmora_test::Exists(dest_ + "/stored"));
      EXPECT_FALSE(velmora_test::Exists(dest_ + "/deflated"));
    }
  }
}

TEST_F(UnzipFormatsTest, BasePathDropsOnlyTheArchivesOwnExtension) {
  ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("f", "f"));
  velmora_test::MakeFolders(dir_.path() + "/a.b");
  // The first name has no extension of its own, and cutting at the last dot of the path would
  // leave just "a" of its folder "a.b". In ".hidden" the dot starts the name and is no extension.
  // Only "pkg.zip" is shortened, to "a.b/pkg".
  for (const char* name : {"a.b/pkg", "a.b/pkg.zip", "a.b/.hidden"}) {
    const std::string path = dir_.path() + "/" + name;
    ASSERT_TRUE(zip.write(path));
    dle::UnzipHandler handler(path.c_str());
    EXPECT_EQ(handler.basePath(), std::string(name) == "a.b/pkg.zip" ? dir_.path() + "/a.b/pkg" : path) << name;
  }
  ASSERT_TRUE(zip.write(dir_.path() + "/a.b/data.zip"));
  dle::UnzipHandler handler;
  // With no destination given, the archive goes to its base path: "a.b/data.zip" is extracted into
  // "a.b/data".
  ASSERT_TRUE(handler.extractArchive((dir_.path() + "/a.b/data.zip").c_str(), nullptr, false, -1));
  EXPECT_EQ(velmora_test::ReadFile(dir_.path() + "/a.b/data/f"), "f");
}

TEST_F(UnzipFormatsTest, ZxAsAProcess) {
  ZipFixture good;
  good.entries.push_back(velmora_test::DeflateEntry("x/y", "why"));
  ZipFixture hostile;
  hostile.entries.push_back(velmora_test::StoredEntry("../escape", "x"));
  ASSERT_TRUE(good.write(dir_.path() + "/good.zip"));
  ASSERT_TRUE(hostile.write(dir_.path() + "/hostile.zip"));
  struct Run {
    std::vector<std::string> arguments;
    int status;
    const char* output;
  };
  // Status 0 is success, 1 a refused archive, 2 a wrong command line: an unknown order or a
  // missing destination. The suffixes give the other extractions their own folders, so the checks
  // at the end can compare the whole and the overlapped result.
  const std::vector<Run> runs = {
      {{dir_.path() + "/good.zip", dest_}, 0, ""},
      {{"--overlapped", "65536", "--order", "reverse", dir_.path() + "/good.zip", dest_ + "2"}, 0, ""},
      {{dir_.path() + "/hostile.zip", dest_ + "3"}, 1, "Refused the archive"},
      {{"--overlapped", "65536", dir_.path() + "/hostile.zip", dest_ + "4"}, 1, "Refused the archive"},
      {{"--order", "sideways", dir_.path() + "/good.zip", dest_}, 2, "usage"},
      {{dir_.path() + "/good.zip"}, 2, "usage"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.arguments[0]);
    const auto result = velmora_test::RunProgram(ZX_PATH, r.arguments);
    EXPECT_EQ(result.status, r.status) << result.output;
    // The expected text may stand anywhere in the output, so the messages can say more than the
    // part checked here.
    EXPECT_NE(result.output.find(r.output), std::string::npos) << result.output;
  }
  // Read after all runs, so this also shows that the later run with a bad --order, which names the
  // same destination, left the first result alone.
  EXPECT_EQ(velmora_test::ReadFile(dest_ + "/x/y"), "why");
  EXPECT_EQ(ExtractTree(dest_ + "2"), ExtractTree(dest_));
  // The hostile runs extract into folders directly under dir_, so "../escape" would have landed
  // here.
  EXPECT_FALSE(velmora_test::Exists(dir_.path() + "/escape"));
}

}  // namespace
