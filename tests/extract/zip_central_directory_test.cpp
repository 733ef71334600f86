// The central-directory reader on archives held in memory: ZIP64 fields and records, and what an
// archive still arriving can be judged on.
#include <gtest/gtest.h>

#include "ZipCentralDirectory.h"
#include "ZipFixture.h"
#include "ZipMemorySource.h"

namespace {

// Both entries take the ZIP64 form although 100 and 5000 bytes would fit the plain 32-bit fields,
// so the reader has to take the extended path on small data.
TEST(ZipCentralDirectoryTest, Zip64FieldsAndRecords) {
  velmora_test::ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("a", std::string(100, 'a')));
  zip.entries.push_back(velmora_test::DeflateEntry("b/c", std::string(5000, 'c')));
  for (auto& e : zip.entries) e.zip64 = true;
  const std::string bytes = zip.build();
  dle::ZipMemorySource source(bytes.data(), bytes.size());
  dle::ZipCentralDirectory directory;
  ASSERT_TRUE(directory.read(source)) << directory.error();
  EXPECT_TRUE(directory.zip64());
  ASSERT_EQ(directory.entries().size(), 2u);
  const dle::ZipEntryRecord& c = directory.entries()[1];
  EXPECT_EQ(c.name, "b/c");
  EXPECT_EQ(c.uncompressedSize, 5000u);
  EXPECT_EQ(c.compressedSize, zip.entries[1].payload.size());
  // The records lie back to back: the second starts where the first ends, and the last ends where
  // the central directory starts.
  EXPECT_EQ(c.localHeaderOffset, directory.entries()[0].nextRecordOffset);
  EXPECT_EQ(c.nextRecordOffset, directory.centralDirectoryOffset());
  EXPECT_EQ(c.recordEnd, c.nextRecordOffset);
}

TEST(ZipCentralDirectoryTest, AnArchiveStillArrivingIsJudgedOnItsCentralDirectory) {
  velmora_test::ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("a", std::string(100, 'a')));
  zip.entries.push_back(velmora_test::StoredEntry("b", std::string(100, 'b')));
  std::string bytes = zip.build();
  // A local record is at least 30 header bytes, 1 name byte and 100 stored bytes, 131 in all, so
  // 130 bytes of filler stay inside the first record and leave the second one and the central
  // directory whole.
  bytes.replace(0, 130, std::string(130, '\xA5'));  // the first record has not arrived
  dle::ZipMemorySource source(bytes.data(), bytes.size());
  dle::ZipCentralDirectory directory;
  EXPECT_FALSE(directory.read(source, true));
  EXPECT_TRUE(directory.read(source, false)) << directory.error();
  dle::ZipEntryRecord first = directory.entries()[0];
  // What read() let pass with false is still caught here, once the record itself is looked at.
  EXPECT_FALSE(dle::ZipCentralDirectory::checkLocalRecord(source, first));

  zip.entries[1].sameRecordAs = 0;  // two names for one record
  zip.entries[1].name = "c";
  bytes = zip.build();
  dle::ZipMemorySource overlapping(bytes.data(), bytes.size());
  EXPECT_FALSE(directory.read(overlapping, false));
}

}  // namespace
