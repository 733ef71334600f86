// An entry of more than 4 GiB, stored, in an archive written sparse: its sizes, the next record's
// offset and the central directory's place fit only the ZIP64 fields. Whole and overlapped
// extraction give the exact bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FileExtractManager.h"
#include "TestHelpers.h"
#include "UnzipHandler.h"
#include "WaitUntil.h"
#include "Sanitizers.h"


namespace {

// 4,295,163,921 bytes: 4096 whole chunks and 196,625 bytes more, so the size does not fit 32 bits
// and the last chunk of the loops below is a short one.
constexpr uint64_t kSize = (uint64_t{1} << 32) + 3 * 65536 + 17;
constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kMargin = 256 << 20;
// Both the limit and the marker: a 32-bit field with this value sends the reader to the ZIP64
// field. A value equal to it must therefore move there too, hence the >= tests in CentralHeader().
const uint64_t kMask32 = 0xFFFFFFFF;
// The entry is zeros (holes in the archive) but for these bytes.
const std::vector<std::pair<uint64_t, std::string>> kMarks = {
    {0, "first"}, {(uint64_t{1} << 32) - 3, "across 4 GiB"}, {kSize - 4, "last"}};

// Rebuilds one window of the entry, so nothing needs a 4 GiB buffer. Marks are copied byte by byte
// because a window may cut one: the chunk that ends at 4 GiB gets "acr", the next one starts with
// "oss 4 GiB".
void Expected(uint64_t offset, char* out, size_t n) {
  memset(out, 0, n);
  for (const auto& mark : kMarks)
    for (size_t i = 0; i < mark.second.size(); ++i)
      if (mark.first + i >= offset && mark.first + i < offset + n) out[mark.first + i - offset] = mark.second[i];
}

// Appends the lowest byte first: 0x04034b50 in 4 bytes becomes 50 4b 03 04. Higher bits are
// dropped silently, so a value that may not fit must be clamped by the caller.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string LocalHeader(const std::string& name, uint32_t crc, uint64_t size, bool zip64) {
  std::string out;
  Put(out, 0x04034b50, 4);
  Put(out, 45, 2);
  Put(out, 0, 2);  // flags
  Put(out, 0, 2);  // stored
  Put(out, 0x00210000, 4);
  Put(out, crc, 4);
  Put(out, zip64 ? kMask32 : size, 4);
  Put(out, zip64 ? kMask32 : size, 4);
  Put(out, name.size(), 2);
  // Four bytes of id and length plus two 8-byte sizes make 20. With the 30 fixed bytes and the
  // name "big" the header takes 53, which is where that entry's data starts.
  Put(out, zip64 ? 20 : 0, 2);
  out += name;
  if (zip64) {
    Put(out, 0x0001, 2);
    Put(out, 16, 2);
    Put(out, size, 8);
    Put(out, size, 8);
  }
  return out;
}

// The central header: the sizes, the offset, or both go to the ZIP64 extra field.
std::string CentralHeader(const std::string& name, uint32_t crc, uint64_t size, uint64_t offset) {
  std::string extra;
  // The extra field holds just the values whose 32-bit field is full, sizes before offset, because
  // a reader tells them apart by that order. "big" at offset 0 gets 16 bytes, "after" gets the 8
  // of its offset.
  if (size >= kMask32) {
    Put(extra, size, 8);
    Put(extra, size, 8);
  }
  if (offset >= kMask32) Put(extra, offset, 8);
  std::string out;
  Put(out, 0x02014b50, 4);
  Put(out, (3 << 8) | 45, 2);
  Put(out, 45, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 0x00210000, 4);
  Put(out, crc, 4);
  Put(out, std::min(size, kMask32), 4);
  Put(out, std::min(size, kMask32), 4);
  Put(out, name.size(), 2);
  Put(out, extra.empty() ? 0 : extra.size() + 4, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  // The Unix mode sits in the upper 16 bits; the 3 in the upper byte of the version field above
  // marks these attributes as Unix ones.
  Put(out, uint64_t{0100644} << 16, 4);
  Put(out, std::min(offset, kMask32), 4);
  out += name;
  if (!extra.empty()) {
    Put(out, 0x0001, 2);
    Put(out, extra.size(), 2);
    out += extra;
  }
  return out;
}

// "big" (kSize bytes, the marks in holes) then "after"; the archive's size.
uint64_t WriteSparseArchive(const std::string& path) {
  uint32_t crc = 0;
  std::vector<char> chunk(kChunk);
  // The CRC stands in the header ahead of the data, so a first pass over generated chunks computes
  // it, each call carrying on from the value before.
  for (uint64_t at = 0; at < kSize; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min(kChunk, kSize - at));
    Expected(at, chunk.data(), n);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n)));
  }
  const std::string head = LocalHeader("big", crc, kSize, true);
  // 53 + kSize is 4,295,163,974, so "after" needs a ZIP64 offset although it holds only 4 bytes.
  const uint64_t afterOffset = head.size() + kSize;
  const uint32_t tailCrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("tail"), 4));
  std::string tail = LocalHeader("after", tailCrc, 4, false) + "tail";
  const uint64_t centralOffset = afterOffset + tail.size();
  const std::string central =
      CentralHeader("big", crc, kSize, 0) + CentralHeader("after", tailCrc, 4, afterOffset);
  tail += central;
  const uint64_t recordOffset = centralOffset + central.size();
  Put(tail, 0x06064b50, 4);
  // Counts the bytes that follow this length field: 2 + 2 + 4 + 4 and four times 8. It must change
  // with the fields below.
  Put(tail, 44, 8);
  Put(tail, (3 << 8) | 45, 2);
  Put(tail, 45, 2);
  Put(tail, 0, 4);
  Put(tail, 0, 4);
  Put(tail, 2, 8);
  Put(tail, 2, 8);
  Put(tail, central.size(), 8);
  Put(tail, centralOffset, 8);
  Put(tail, 0x07064b50, 4);
  Put(tail, 0, 4);
  Put(tail, recordOffset, 8);
  Put(tail, 1, 4);
  Put(tail, 0x06054b50, 4);
  Put(tail, 0, 2);
  Put(tail, 0, 2);
  // The full counts and the full offset send the reader to the ZIP64 record. The directory's size,
  // 132 bytes, fits and is written as it is.
  Put(tail, 0xFFFF, 2);
  Put(tail, 0xFFFF, 2);
  Put(tail, central.size(), 4);
  Put(tail, kMask32, 4);
  Put(tail, 0, 2);

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // A short write counts as a failure. Ranges that no call writes stay holes, which read back as
  // the zeros Expected() gives.
  auto put = [&](const std::string& bytes, uint64_t at) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  };
  bool ok = fd >= 0 && put(head, 0) && put(tail, afterOffset);
  // After one failure the && skips the later writes, and a failed open skips them all. The result
  // is then 0, which fails the caller's ASSERT_GT.
  for (const auto& mark : kMarks) ok = ok && put(mark.second, head.size() + mark.first);
  if (fd >= 0) close(fd);
  return ok ? afterOffset + tail.size() : 0;
}

::testing::AssertionResult HoldsTheEntry(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  // The size is checked first because the loop below reads only kSize bytes and would not notice
  // extra ones at the end.
  if (fd < 0 || fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != kSize) {
    if (fd >= 0) close(fd);
    return ::testing::AssertionFailure() << path << " is missing or not " << kSize << " bytes";
  }
  std::vector<char> got(kChunk), want(kChunk);
  for (uint64_t at = 0; at < kSize; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min(kChunk, kSize - at));
    Expected(at, want.data(), n);
    if (pread(fd, got.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
        memcmp(got.data(), want.data(), n) != 0) {
      close(fd);
      return ::testing::AssertionFailure() << path << " differs in the MiB at " << at;
    }
  }
  close(fd);
  return ::testing::AssertionSuccess();
}

class LargeOwner : public dle::IExtractOwner {
 public:
  std::string folder;
  uint64_t size = 0;
  std::string extractionFolder() const override { return folder; }
  uint64_t archiveSize() const override { return size; }
  // 64 MiB segments cut the archive of 4,295,164,243 bytes into 65, the last one of 196,947 bytes.
  uint32_t segmentSize() const override { return 64u << 20; }
  int32_t entryMode() const override { return 0; }
  quenta::Logger* logger() const override { return nullptr; }
};

TEST(UnzipLargeTest, StoredEntryOver4GiBGivesExactBytes) {
#if VELMORA_SANITIZED
  GTEST_SKIP() << "4 GiB through the sanitizers takes too long: the plain tree runs this test";
#endif
  velmora_test::TempDir dir("unzip-large");
  struct statvfs disk;
  ASSERT_EQ(statvfs(dir.path().c_str(), &disk), 0);
  const uint64_t room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  // Room for one extracted copy and the margin, 4352 MiB in all. The archive is mostly holes, and
  // the first copy is removed before the second is made.
  if (room < kSize + kMargin)
    GTEST_SKIP() << "needs " << ((kSize + kMargin) >> 20) << " MiB free under " << dir.path() << ", has "
                 << (room >> 20);

  const std::string archive = dir.path() + "/large.zip", dest = dir.path() + "/whole";
  const uint64_t size = WriteSparseArchive(archive);
  ASSERT_GT(size, kSize);
  {
    // The block ends the handler's life before its output is removed and the archive is renamed.
    dle::UnzipHandler handler;
    ASSERT_TRUE(handler.extractArchive(archive.c_str(), dest.c_str(), false, -1));
    EXPECT_TRUE(HoldsTheEntry(dest + "/big"));
    EXPECT_EQ(velmora_test::ReadFile(dest + "/after"), "tail");
  }
  velmora_test::RemoveTree(dest);

  // Overlapped: the download file is the archive itself, every segment announced at once.
  LargeOwner owner;
  owner.folder = dir.path() + "/overlapped";
  owner.size = size;
  dle::FileExtractManager manager(&owner);
  // setup() runs before the download path is asked for, and the archive must be at that path
  // before start(). The rename keeps its holes.
  manager.setup("http://127.0.0.1/large.zip", dir.path(), "large.zip");
  ASSERT_EQ(rename(archive.c_str(), manager.downloadFilePath().c_str()), 0);
  ASSERT_TRUE(manager.start());
  for (uint64_t i = 0; i * owner.segmentSize() < size; ++i) manager.segmentWritten(static_cast<int32_t>(i));
  // Either end state stops the wait, so a failed extraction shows in the state check below at once
  // and not after the time limit.
  auto ended = [&] {
    const int32_t state = manager.state();
    return state == dle::FileExtractManager::kFinished || state == dle::FileExtractManager::kFailed;
  };
  ASSERT_TRUE(velmora_test::WaitUntil(ended, 20 * 60 * 1000, 100));
  EXPECT_EQ(manager.state(), dle::FileExtractManager::kFinished);
  EXPECT_TRUE(HoldsTheEntry(owner.folder + "/big"));
  EXPECT_EQ(velmora_test::ReadFile(owner.folder + "/after"), "tail");
}

}  // namespace
