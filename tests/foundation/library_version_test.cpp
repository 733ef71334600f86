/*
 * Builds Mach-O and universal images byte by byte, and patches copies of a real ELF library, to
 * pin down which files yield a version and which are refused. The tests pass a path to
 * FileUtils::GetDynamicLibraryVersion and judge two results: the parts of the VersionNumber and
 * the lines caught by log_. Refusal cases start from bytes that parse and damage them in a known
 * place, so a failing case points at one check in the parser. Captured lines pile up, so loops
 * that look for a line clear log_ before each file.
 */
#include "LibraryVersion.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "TestHelpers.h"

namespace {

using quenta::VersionNumber;

// ---- fixtures: Mach-O files built byte by byte ----

void Put32(std::string& bytes, size_t at, uint32_t value) {
  // Grows the buffer with zeros only when the field would not fit, so the same helper builds an
  // image from nothing and overwrites a field of a finished image without changing its length.
  if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void Put64(std::string& bytes, size_t at, uint64_t value) {
  // Low half first, so two little-endian halves make one little-endian 64-bit field: UINT64_MAX -
  // 8 becomes F7 FF FF FF, then FF FF FF FF.
  Put32(bytes, at, static_cast<uint32_t>(value));
  Put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}
void Put32BE(std::string& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
  // The shift runs from 24 down to 0, which puts the top byte first: 4096 is stored as 00 00 10
  // 00.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
}
void PutName(std::string& bytes, size_t at, const std::string& name) {
  if (bytes.size() < at + 16) bytes.resize(at + 16, '\0');
  // Names are fixed 16-byte fields: a longer name is cut, and a shorter one leaves the bytes after
  // it as they were. Replacing "__TEXT" by "__DATA" works because both have six letters.
  std::memcpy(&bytes[at], name.data(), std::min<size_t>(name.size(), 16));
}

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}
const std::string kVersionPlist =
    Plist("<dict><key>CFBundleVersion</key><string>24.2.0.118</string></dict>");

// Field offsets of the thin layout below, for the tests that corrupt one field.
constexpr size_t kCommandCountAt = 16;
constexpr size_t kFirstCommand = 32;    // a 24-byte command that is no segment
constexpr size_t kSegmentAt = 32 + 24;  // the __TEXT segment, 2 sections
// Skips the 72-byte segment header and the 80-byte "__text" section: 56 + 72 + 80 = 208.
constexpr size_t kInfoSectionAt = kSegmentAt + 72 + 80;

// A 64-bit Mach-O image: header, one other load command, a __TEXT segment with "__text" and
// "__info_plist", then the property list at the end.
std::string ThinImage(const std::string& plist = kVersionPlist, uint32_t magic = 0xFEEDFACF) {
  std::string b;
  Put32(b, 0, magic);
  Put32(b, 4, 0x01000007);
  Put32(b, 8, 3);
  Put32(b, 12, 6);
  Put32(b, kCommandCountAt, 2);
  // Total size of the two commands, 24 + 72 + 160 = 256. They start at 32 and so end at 288, where
  // the property list begins.
  Put32(b, 20, 24 + 72 + 2 * 80);
  Put32(b, 24, 0);
  Put32(b, 28, 0);
  Put32(b, kFirstCommand, 0x2);  // symbol table command
  Put32(b, kFirstCommand + 4, 24);
  Put32(b, kSegmentAt, 0x19);
  // The segment command's size includes its section headers: 72 + 160 = 232.
  Put32(b, kSegmentAt + 4, 72 + 2 * 80);
  PutName(b, kSegmentAt + 8, "__TEXT");
  Put32(b, kSegmentAt + 64, 2);
  const size_t textSection = kSegmentAt + 72;
  PutName(b, textSection, "__text");
  PutName(b, textSection + 16, "__TEXT");
  PutName(b, kInfoSectionAt, "__info_plist");
  PutName(b, kInfoSectionAt + 16, "__TEXT");
  const size_t plistAt = kInfoSectionAt + 80;
  // The list's size is a 64-bit field, its offset a 32-bit one. The offset counts from the start
  // of the image, which lets the same image work unchanged at byte 4096 of a universal file.
  Put64(b, kInfoSectionAt + 40, plist.size());
  Put32(b, kInfoSectionAt + 48, static_cast<uint32_t>(plistAt));
  // The last write ended at byte 260; this fills up the section header with zeros so that the list
  // really starts at 288.
  b.resize(plistAt);
  b += plist;
  return b;
}

constexpr size_t kUniversalImageAt = 4096;

// A universal file with one architecture record whose image is the thin image above.
std::string Universal(const std::string& image, uint32_t processor = 0x0100000C,
                      uint32_t magicWord = 0xBEBAFECA) {
  std::string b;
  Put32(b, 0, magicWord);  // little-endian write of 0xBEBAFECA gives CA FE BA BE
  Put32BE(b, 4, 1);
  Put32BE(b, 8, processor);
  Put32BE(b, 12, 0);
  Put32BE(b, 16, kUniversalImageAt);
  Put32BE(b, 20, static_cast<uint32_t>(image.size()));
  Put32BE(b, 24, 14);
  // The header and its single record end at byte 28; zeros fill the gap up to the offset stored in
  // the record.
  b.resize(kUniversalImageAt, '\0');
  return b + image;
}

class LibraryVersionTest : public ::testing::Test {
 protected:
  // Loops pass the same name for each case, so the expected log line is the same too. Without
  // log_.clear() the line of an earlier case would satisfy a later one.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    velmora_test::WriteFile(path, bytes);
    return path;
  }

  bool Logged(uint64_t level, const std::string& text) const {
    // In these tests progress and success are expected at level 30 and failures at level 50.
    return log_.logged(level, text, "FileUtils");
  }

  velmora_test::LogCapture log_;
  velmora_test::TempDir dylibs_{"dylibs"};
  // Members are initialised in the order they are declared, so dylibs_ has to stay above this one.
  const std::string folder_ = dylibs_.path();
};

TEST_F(LibraryVersionTest, ThinMachOGivesItsBundleVersion) {
  const std::string path = Write("thin.dylib", ThinImage());
  VersionNumber version;
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr));
  EXPECT_EQ(24, version.parts[0]);
  EXPECT_EQ(2, version.parts[1]);
  EXPECT_EQ(0, version.parts[2]);
  EXPECT_EQ(118, version.parts[3]);
  EXPECT_TRUE(Logged(30, "Version for the dylib " + path + " successfully obtained"));
}

TEST_F(LibraryVersionTest, PartsTheTextLacksKeepTheCallersValues) {
  const std::string path =
      Write("short.dylib",
            ThinImage(Plist("<dict><key>CFBundleVersion</key><string>3.1</string></dict>")));
  VersionNumber version;
  // A new VersionNumber holds zeros, which would hide a parser that clears the missing parts. With
  // 9 everywhere, "3.1" must change parts 0 and 1 and leave three nines.
  for (auto& part : version.parts) part = 9;
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr));
  const int64_t expected[] = {3, 1, 9, 9, 9};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], version.parts[i]) << i;
}

TEST_F(LibraryVersionTest, UniversalFileReadsItsFirstImageWhateverItsProcessor) {
  // Only the processor field of the record differs between the rounds, so equal results show that
  // it plays no part in picking the image.
  for (uint32_t processor : {0x0100000Cu, 0x01000007u, 0x12345678u}) {
    log_.clear();
    const std::string path = Write("universal.dylib", Universal(ThinImage(), processor));
    VersionNumber version;
    ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr)) << processor;
    EXPECT_EQ(24, version.parts[0]);
    EXPECT_EQ(118, version.parts[3]);
    EXPECT_TRUE(Logged(
        30,
        "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method"));
    EXPECT_TRUE(Logged(30, "Type of load command 0x2"));
    // Seeing the second command's type shows that the walk moved on by the first command's size,
    // from byte 32 to byte 56 of the image.
    EXPECT_TRUE(Logged(30, "Type of load command 0x19"));
    EXPECT_TRUE(Logged(30, "Segment loaded: __TEXT and it contains sections: 2"));
    EXPECT_TRUE(Logged(30, "Version for the dylib " + path + " successfully obtained"));
  }
  // The byte-swapped magic word counts as universal too; the records stay big-endian.
  const std::string swapped = Write("swapped.dylib", Universal(ThinImage(), 7, 0xCAFEBABE));
  VersionNumber version;
  EXPECT_TRUE(FileUtils::GetDynamicLibraryVersion(swapped, version, nullptr));
  // Called directly, too.
  EXPECT_TRUE(GetUniversalDynamicLibraryVersion(swapped, version, nullptr));
}

TEST_F(LibraryVersionTest, MalformedFilesAreRefusedWithTheFailureLine) {
  std::string zeroCommands = ThinImage();
  Put32(zeroCommands, kCommandCountAt, 0);
  std::string hugeCount = ThinImage();
  // After the two real commands a third would be read at byte 288, out of the XML text. Its size
  // field would be the letters "l ve", 0x6576206C, far beyond the end of the image.
  Put32(hugeCount, kCommandCountAt, 0xFFFFFFFF);
  PutName(hugeCount, kSegmentAt + 8, "__DATA");  // no version: the walk runs on into the list
  std::string sizeZero = ThinImage();
  // A size of 0 never moves the walk forward: the second command would be read at byte 32 again.
  Put32(sizeZero, kFirstCommand + 4, 0);
  std::string sizeTooSmall = ThinImage();
  // The type and size fields alone take 8 bytes, so 4 cannot be a valid command size.
  Put32(sizeTooSmall, kFirstCommand + 4, 4);
  std::string commandPastEnd = ThinImage();
  // Added to the command's offset, 56, this gives 0x80000028, which would be negative in a signed
  // 32-bit sum and pass a careless end check.
  Put32(commandPastEnd, kSegmentAt + 4, 0x7FFFFFF0);
  std::string sectionOffsetPastEnd = ThinImage();
  Put32(sectionOffsetPastEnd, kInfoSectionAt + 48, 0xFFFFFF00);
  std::string sectionSizePastEnd = ThinImage();
  // The smallest possible overrun: the list is the last thing in the image, so one more byte
  // already lies outside.
  Put64(sectionSizePastEnd, kInfoSectionAt + 40, kVersionPlist.size() + 1);
  std::string sectionSizeWraps = ThinImage();
  // Offset plus size wraps round: 288 + (2^64 - 9) gives 279, which lies inside the file. A plain
  // comparison of the sum with the length would accept it.
  Put64(sectionSizeWraps, kInfoSectionAt + 40, UINT64_MAX - 8);
  std::string manySections = ThinImage();
  Put32(manySections, kSegmentAt + 64, 0xFFFFFFFF);
  std::string sectionsOutsideCommand = ThinImage();
  // Three sections need 72 + 240 = 312 bytes, but the command has 232. The list is still in the
  // second section, so the count must be checked before a version is taken from there.
  Put32(sectionsOutsideCommand, kSegmentAt + 64, 3);  // the command holds only two
  std::string otherSegment = ThinImage();
  // The section headers still say "__TEXT", so the name in the segment command itself is what
  // decides.
  PutName(otherSegment, kSegmentAt + 8, "__DATA");
  std::string universalImagePastEnd = Universal(ThinImage());
  Put32BE(universalImagePastEnd, 16, 0xFFFFFF00);
  std::string universalSizePastEnd = Universal(ThinImage());
  Put32BE(universalSizePastEnd, 20, 0x10000000);
  std::string universalNoRecords = Universal(ThinImage());
  Put32BE(universalNoRecords, 4, 0);
  // The section lies within the file but past the end of the image the record describes.
  std::string universalSectionOutsideImage = Universal(ThinImage());
  // With the standard list the image has 423 bytes and the section ends at 423, while the record
  // now grants 413.
  Put32BE(universalSectionOutsideImage, 20, static_cast<uint32_t>(ThinImage().size() - 10));

  // The raw byte cases give their length explicitly; "three bytes" is one short of a magic word.
  // "universal header only" keeps 20 bytes, the 8-byte header and 12 of the record's 20.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"32-bit Mach-O", ThinImage(kVersionPlist, 0xFEEDFACE)},
      {"universal with 64-bit records", Universal(ThinImage(), 7, 0xBFBAFECA)},
      {"no magic", std::string("\x01\x02\x03\x04rest of a file", 18)},
      {"three bytes", std::string("\xCF\xFA\xED", 3)},
      {"no load commands", zeroCommands},
      {"huge command count", hugeCount},
      {"command size 0", sizeZero},
      {"command size below its header", sizeTooSmall},
      {"command past the end", commandPastEnd},
      {"section offset past the end", sectionOffsetPastEnd},
      {"section size past the end", sectionSizePastEnd},
      {"section size wraps", sectionSizeWraps},
      {"huge section count", manySections},
      {"sections outside their command", sectionsOutsideCommand},
      {"no __TEXT segment", otherSegment},
      {"list is no dictionary", ThinImage(Plist("<array><string>1.0</string></array>"))},
      {"dictionary without version",
       ThinImage(Plist("<dict><key>Other</key><string>1</string></dict>"))},
      {"list is no XML", ThinImage("<<<not xml")},
      {"universal image past the end", universalImagePastEnd},
      {"universal size past the end", universalSizePastEnd},
      {"universal without records", universalNoRecords},
      {"universal section outside its image", universalSectionOutsideImage},
      {"universal header only", Universal(ThinImage()).substr(0, 20)},
  };
  for (const auto& c : cases) {
    log_.clear();
    const std::string path = Write("bad.dylib", c.bytes);
    VersionNumber version;
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr)) << c.name;
    EXPECT_TRUE(Logged(50, "Error Failed to get the dylib " + path + "  version")) << c.name;
    // A refused file must not leave a half-read version in the caller's object.
    for (auto part : version.parts) EXPECT_EQ(0, part) << c.name;
  }
}

// The record is read correctly here and the image behind it is refused, so two failure lines are
// expected: one naming the image's own magic word in bare hexadecimal, then the general one.
TEST_F(LibraryVersionTest, UniversalImageWithAnotherMagicIsNamed) {
  const std::string path =
      Write("universal32.dylib", Universal(ThinImage(kVersionPlist, 0xFEEDFACE)));
  VersionNumber version;
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr));
  EXPECT_TRUE(Logged(50, "magic value of dylib not matched feedface"));
  EXPECT_TRUE(Logged(50, "Error Failed to get the dylib " + path + "  version"));
}

TEST_F(LibraryVersionTest, TruncatedFilesAreRefusedAtEveryLength) {
  const std::string thin = ThinImage();
  const std::string universal = Universal(ThinImage());
  for (const std::string* whole : {&thin, &universal}) {
    // The list ends each file, so every shorter copy lacks part of it.
    for (size_t length = 0; length < whole->size(); length += (length < 600 ? 1 : 97)) {
      log_.clear();
      const std::string path = Write("cut.dylib", whole->substr(0, length));
      VersionNumber version;
      EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr)) << length;
      const std::string expected =
          length == 0 ? "Error Failed map the dylib " + path + " while getting its version"
                      : "Error Failed to get the dylib " + path + "  version";
      EXPECT_TRUE(Logged(50, expected)) << length;
    }
  }
}

TEST_F(LibraryVersionTest, FilesThatCannotBeMappedAreRefused) {
  const std::string missing = folder_ + "/missing.dylib";
  VersionNumber version;
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(missing, version, nullptr));
  EXPECT_TRUE(Logged(50, "Error Failed open the dylib " + missing + " while getting its version"));
  EXPECT_FALSE(GetUniversalDynamicLibraryVersion(missing, version, nullptr));
  const std::string folder = folder_ + "/folder.dylib";
  // A folder can be opened for reading but not mapped, so it gets past the first check and fails
  // at the second.
  mkdir(folder.c_str(), 0755);
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(folder, version, nullptr));
  EXPECT_TRUE(Logged(50, "Error Failed map the dylib " + folder + " while getting its version"));
  const std::string fifo = folder_ + "/fifo.dylib";
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
  // the call returning at all is part of what is tested.
  mkfifo(fifo.c_str(), 0600);
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(fifo, version, nullptr));
}

// ---- ELF: the test library built with its Info.plist section ----

TEST_F(LibraryVersionTest, ElfLibraryGivesTheVersionOfItsSection) {
  VersionNumber version;
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(VERSION_PROBE_PATH, version, nullptr));
  const int64_t expected[] = {7, 3, 1, 42, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], version.parts[i]) << i;
  EXPECT_TRUE(Logged(
      30, std::string("Version for the dylib ") + VERSION_PROBE_PATH + " successfully obtained"));
}

TEST_F(LibraryVersionTest, MalformedElfFilesAreRefused) {
  const std::string good = velmora_test::ReadFile(VERSION_PROBE_PATH);
  ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  // Copying avoids reading the structure through a pointer into a character buffer, which need not
  // be aligned for it.
  std::memcpy(&header, good.data(), sizeof header);

  std::string thirtyTwo = good;
  thirtyTwo[EI_CLASS] = ELFCLASS32;
  std::string bigEndian = good;
  bigEndian[EI_DATA] = ELFDATA2MSB;
  std::string tableOutside = good;
  Put64(tableOutside, offsetof(Elf64_Ehdr, e_shoff), good.size() - 10);
  std::string tableWraps = good;
  // Offset plus table size wraps round: with two 64-byte entries the end would come out as 2^64 -
  // 101 + 128 = 27, well inside the file.
  Put64(tableWraps, offsetof(Elf64_Ehdr, e_shoff), UINT64_MAX - 100);
  std::string namesIndexTooBig = good;
  // The number of entries is itself the first index past the last entry. The field has 16 bits and
  // is written low byte first.
  namesIndexTooBig[offsetof(Elf64_Ehdr, e_shstrndx)] = static_cast<char>(header.e_shnum & 0xFF);
  namesIndexTooBig[offsetof(Elf64_Ehdr, e_shstrndx) + 1] = static_cast<char>(header.e_shnum >> 8);
  std::string smallEntries = good;
  smallEntries[offsetof(Elf64_Ehdr, e_shentsize)] = 16;
  // The name table's own header pointing past the end of the file.
  std::string namesOutside = good;
  const size_t namesHeader =
      header.e_shoff + static_cast<size_t>(header.e_shstrndx) * header.e_shentsize;
  // A table starting exactly at the end of the file has no room for even one byte.
  Put64(namesOutside, namesHeader + offsetof(Elf64_Shdr, sh_offset), good.size());
  // Find the plist section and point its data outside the file.
  std::string dataOutside = good;
  std::string dataWraps = good;
  bool found = false;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, good.data() + header.e_shoff + i * header.e_shentsize, sizeof section);
    Elf64_Shdr names;
    std::memcpy(&names, good.data() + namesHeader, sizeof names);
    // sh_name is an offset into the name table, so the name is found through that table's own
    // header.
    if (std::strcmp(good.data() + names.sh_offset + section.sh_name, "__info_plist") != 0) continue;
    const size_t at = header.e_shoff + i * header.e_shentsize;
    Put64(dataOutside, at + offsetof(Elf64_Shdr, sh_offset), good.size() - 8);
    // Offset plus this size wraps round to one less than the offset, which looks like a valid end.
    Put64(dataWraps, at + offsetof(Elf64_Shdr, sh_size), UINT64_MAX);
    found = true;
  }
  // Without a match the last two cases would be unchanged copies of the good library, and their
  // refusal checks would fail for a misleading reason.
  ASSERT_TRUE(found);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"32-bit class", thirtyTwo},
      {"big-endian", bigEndian},
      {"table outside", tableOutside},
      {"table wraps", tableWraps},
      {"names index too big", namesIndexTooBig},
      {"small entries", smallEntries},
      {"names outside", namesOutside},
      {"data outside", dataOutside},
      {"data wraps", dataWraps},
  };
  for (const auto& c : cases) {
    log_.clear();
    const std::string path = Write("bad.so", c.bytes);
    VersionNumber version;
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr)) << c.name;
    EXPECT_TRUE(Logged(50, "Error Failed to get the dylib " + path + "  version")) << c.name;
  }
  // Cut short at many lengths: the section header table ends the file.
  const size_t tableEnd = header.e_shoff + static_cast<size_t>(header.e_shnum) * header.e_shentsize;
  // The cuts below rely on this: if other data followed the table, a short cut could leave all
  // that the parser needs, and the file would rightly be accepted.
  ASSERT_EQ(good.size(), tableEnd);
  for (size_t length = 0; length < good.size(); length += 61) {
    const std::string path = Write("cut.so", good.substr(0, length));
    VersionNumber version;
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version, nullptr)) << length;
  }
}

}  // namespace
