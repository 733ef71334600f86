#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "DownloadError.h"
#include "EngineMutex.h"

namespace dle {

// Positioned reads and writes of one existing file (the download's output, the resume file) from
// several threads. Every transfer holds the lock from start to end, so transfers never interleave.
class EngineFileWriter {
 public:
  EngineFileWriter();
  ~EngineFileWriter();
  EngineFileWriter(const EngineFileWriter&) = delete;
  EngineFileWriter& operator=(const EngineFileWriter&) = delete;

  // Opens the existing file for reading and writing (a missing file is not created). Only a
  // regular file with one link, owned by the user this thread writes as, is taken: whatever else
  // stands at the path (a link, another user's file) is refused.
  bool open(const std::string& path);
  void close();

  bool writeAt(uint64_t offset, const void* bytes, uint32_t length);
  // Reads up to length bytes; bytesRead, when given, tells how many came (fewer at the end).
  bool readAt(uint64_t offset, void* buffer, uint32_t length, size_t* bytesRead = nullptr);
  // Everything from offset to the end of the file.
  bool readToEnd(std::string& buffer, uint64_t& length, uint64_t offset);

  DownloadError getLastError() const;

  // Tests: while errorNumber is not 0 every writeAt fails with it, as a full disk fails a write
  // that the reservation at set-up did not foresee.
  static void FailWritesForTests(int errorNumber);

 private:
  bool noHandle(const char* operation);
  void fail(int errorNumber, const std::string& message);

  int fileHandle_ = -1;
  mutable EngineMutex lock_;
  DownloadError lastError_;
  std::string path_;
};

}  // namespace dle
