// The descriptor source with and without its read-ahead window: every read gives the file's bytes
// whatever order the reads come in, and nothing past the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "TestHelpers.h"
#include "ZipFdSource.h"
#include "platform/UniqueFd.h"

namespace {

class ZipFdSourceTest : public ::testing::Test {
 protected:
  ZipFdSourceTest() : dir_("fd-source-" + velmora_test::CurrentTestName()), path_(dir_.path() + "/archive") {
    std::mt19937 random(7);
    for (size_t i = 0; i < 100000; ++i) data_.push_back(static_cast<char>(random()));
    velmora_test::WriteFile(path_, data_);
    fd_.Reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // The read as the source gives it, or "refused".
  std::string Read(const dle::ZipFdSource& source, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    return source.readAt(offset, &out[0], n) ? out : "refused";
  }

  std::string Expected(uint64_t offset, size_t n) {
    return offset > data_.size() || n > data_.size() - offset ? "refused" : data_.substr(offset, n);
  }

  velmora_test::TempDir dir_;
  std::string path_, data_;
  platform::UniqueFd fd_;
};

TEST_F(ZipFdSourceTest, ReadsInAnyOrderGiveTheFilesBytes) {
  struct ReadCase {
    uint64_t offset;
    size_t n;
  };
  // With a 4 KiB window: forward inside it, across its end, backwards, at its start, reads large
  // enough to pass it by, at the file's end and past it.
  const std::vector<ReadCase> reads = {
      {0, 30}, {30, 100}, {4000, 96}, {4090, 20}, {100, 30}, {4110, 1}, {9000, 2048},
      {8000, 1000}, {8999, 1}, {99990, 10}, {99999, 2}, {100000, 0}, {100001, 0}, {50000, 0},
      {99000, 1000}, {0, 100000}, {5, 7}};
  for (size_t readAhead : {size_t{0}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(readAhead);
    dle::ZipFdSource source(fd_.get(), readAhead);
    ASSERT_EQ(source.size(), data_.size());
    for (const ReadCase& read : reads) {
      SCOPED_TRACE(std::to_string(read.offset) + "+" + std::to_string(read.n));
      EXPECT_EQ(Read(source, read.offset, read.n), Expected(read.offset, read.n));
    }
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
      const uint64_t offset = random() % 100100;
      const size_t n = random() % (i % 2 ? 64 : 3000);
      ASSERT_EQ(Read(source, offset, n), Expected(offset, n)) << offset << "+" << n;
    }
  }
}

}  // namespace
