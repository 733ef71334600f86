#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ZipByteSource.h"
#include "ZipCentralDirectory.h"

namespace dle {

// An inflate state and its input memory, kept from one entry to the next: resetting it costs far
// less than making a new one for each of many small entries. For one reader at a time.
class ZipInflater {
 public:
  ZipInflater();
  ~ZipInflater();
  ZipInflater(const ZipInflater&) = delete;
  ZipInflater& operator=(const ZipInflater&) = delete;

 private:
  friend class ZipEntryReader;
  struct Stream;
  // A fresh raw deflate stream with no input, and input memory of at least inputSize bytes.
  bool begin(size_t inputSize);

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<unsigned char[]> input_;
  size_t inputCapacity_ = 0;
};

// One entry's data as its central header describes it (ZIP64 sizes included), from the place
// checkLocalRecord found: stored or deflated, traditionally encrypted ones with a password. Never
// gives out more than the stated size; the end counts only when the size and the CRC-32 match.
class ZipEntryReader {
 public:
  // The entry's record must outlive the reader. inflater: a state to reuse, which the caller keeps
  // (one reader at a time); none gives the reader one of its own.
  ZipEntryReader(const ZipByteSource& source, const ZipEntryRecord& entry, ZipInflater* inflater = nullptr);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // False for a method or an encryption we cannot read, or a password that does not fit.
  bool open(const char* password);
  // Output bytes into buffer (size > 0): more than 0, 0 at a sound end, -1 when the data is
  // damaged (error() says how).
  int64_t read(void* buffer, size_t size);
  const std::string& error() const { return error_; }

 private:
  int64_t fail(const std::string& why);
  // The next compressed bytes (decrypted), at most size of them; false when they cannot be read.
  bool take(unsigned char* out, size_t size);
  int64_t finish();

  const ZipByteSource& source_;
  const ZipEntryRecord& entry_;
  uint64_t position_ = 0;
  uint64_t left_ = 0;  // compressed bytes not read yet
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool encrypted_ = false;
  uint32_t keys_[3] = {0, 0, 0};
  ZipInflater own_;
  ZipInflater* inflater_;
  size_t inputSize_ = 0;  // compressed bytes taken at a time
  bool ended_ = false;
  bool opened_ = false;
  std::string error_;
};

}  // namespace dle
