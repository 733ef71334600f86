/*
 * Drives EngineFileWriter on real files through opening, positioned transfers and reading to the
 * end. A writer must first be opened on a file that already exists, since open does not create
 * one. Failures return false, and getLastError then gives the kind, the message and, for failed
 * system calls, the errno value.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "DownloadErrorCodes.h"
#include "EngineFileWriter.h"
#include "LogCapture.h"
#include "TestHelpers.h"

namespace {

using velmora_test::TempDir;

TEST(EngineFileWriterTest, MissingFileIsTriedTwiceThenReportedAsAFileError) {
  TempDir dir("writer-missing");
  velmora_test::LogCapture log;
  dle::EngineFileWriter writer;
  const std::string path = dir.path() + "/absent";
  EXPECT_FALSE(writer.open(path));
  EXPECT_FALSE(velmora_test::Exists(path));
  // Two attempts in total: the first failure announces the retry, the second reports the count of
  // 2 and gives up.
  EXPECT_EQ(log.messages(50),
            (std::vector<std::string>{
                "File handle for " + path + " couldn't be initialised. Retrying now.",
                "Retry count: 2 reached, but File handle for " + path +
                    " couldn't be initialised."}));
  const dle::DownloadError error = writer.getLastError();
  EXPECT_EQ(error.kind, dle::ErrorKind::kFileSystem);
  EXPECT_EQ(error.extendedCode, ENOENT);
}

TEST(EngineFileWriterTest, TransfersBeforeOpenFail) {
  velmora_test::LogCapture log;
  dle::EngineFileWriter writer;
  char byte = 'x';
  EXPECT_FALSE(writer.writeAt(0, &byte, 1));
  EXPECT_TRUE(log.logged(40, "file handler not initialized"));
  EXPECT_EQ(writer.getLastError().message,
            "Failed to write the segment in the file which is to be downloaded");
  EXPECT_EQ(writer.getLastError().kind, dle::ErrorKind::kFileSystem);
  EXPECT_FALSE(writer.readAt(0, &byte, 1));
  std::string all;
  // Starts at 7 so that the 0 checked below proves the failed call reset it.
  uint64_t length = 7;
  EXPECT_FALSE(writer.readToEnd(all, length, 0));
  EXPECT_EQ(length, 0u);
}

TEST(EngineFileWriterTest, WritesFromManyThreadsLandAtTheirOffsets) {
  TempDir dir("writer-threads");
  const std::string path = dir.path() + "/out";
  ASSERT_TRUE(velmora_test::WriteFile(path, ""));
  dle::EngineFileWriter writer;
  ASSERT_TRUE(writer.open(path));
  constexpr int kThreads = 8;
  constexpr uint32_t kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      const std::string block(kBlock, static_cast<char>('a' + t));
      for (int round = 0; round < 16; ++round) {
        // Blocks interleave by thread: thread 2 in round 1 writes block 1 * 8 + 2 = 10, at offset
        // 40960. No two writes overlap, so the threads share one writer without a lock here.
        writer.writeAt(static_cast<uint64_t>(round * kThreads + t) * kBlock, block.data(), kBlock);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string all;
  uint64_t length = 0;
  ASSERT_TRUE(writer.readToEnd(all, length, 0));
  // 16 rounds of 8 blocks of 4096 bytes make 524288 bytes, with no gaps.
  ASSERT_EQ(length, 16u * kThreads * kBlock);
  for (uint64_t at = 0; at < length; ++at) {
    // Reverses the layout: offset 40960 is block 10, and 10 % 8 = 2 gives 'c', the letter of
    // thread 2.
    ASSERT_EQ(all[at], static_cast<char>('a' + (at / kBlock) % kThreads)) << at;
  }
  char tail[10] = {};
  size_t got = 0;
  // Asks for 10 bytes with 4 left. Reaching the end is a success, and got tells how many bytes
  // arrived.
  ASSERT_TRUE(writer.readAt(length - 4, tail, sizeof(tail), &got));
  EXPECT_EQ(got, 4u);
  // The third argument is the starting offset; the last 3 bytes belong to thread 7, hence "hhh".
  ASSERT_TRUE(writer.readToEnd(all, length, length - 3));
  EXPECT_EQ(all, std::string(3, static_cast<char>('a' + kThreads - 1)));
}

TEST(EngineFileWriterTest, AFailedWriteKeepsTheCallsErrorNumber) {
  TempDir dir("writer-failed");
  const std::string path = dir.path() + "/out";
  ASSERT_TRUE(velmora_test::WriteFile(path, ""));
  dle::EngineFileWriter writer;
  ASSERT_TRUE(writer.open(path));
  // The starting offset still fits a signed 64-bit value, but 16 bytes from there run past its
  // maximum.
  const char bytes[16] = {};
  // Past the largest file any file system keeps.
  EXPECT_FALSE(writer.writeAt(static_cast<uint64_t>(INT64_MAX) - 4, bytes, sizeof(bytes)));
  const dle::DownloadError error = writer.getLastError();
  EXPECT_EQ(error.kind, dle::ErrorKind::kFileSystem);
  // Which of the two numbers comes back depends on the kernel and file system, so both are
  // accepted.
  EXPECT_TRUE(error.extendedCode == EFBIG || error.extendedCode == EINVAL) << error.extendedCode;
  EXPECT_EQ(error.message, "Failed to write the segment in the file which is to be downloaded");
}

}  // namespace
