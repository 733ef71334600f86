/*
 * Streams one entry's content: it reads compressed bytes, decrypts them where needed, inflates
 * them and checks the result. open() must succeed first; it sets the position, the keys and the
 * inflate state. After that read() draws its input through take(), which moves position_, left_
 * and the keys together, and adds each output piece to crc_ and produced_. When the data ends,
 * finish() compares both with the entry's record. A failure closes the reader until the next
 * open().
 */
#include "ZipEntryReader.h"

#include <limits.h>
#include <zlib.h>

#include <algorithm>

namespace dle {
namespace {

constexpr size_t kInputSize = 65536;
constexpr size_t kEncryptionHeader = 12;
constexpr uint64_t kEncrypted = 0x1, kDescriptor = 0x8, kStrongEncryption = 0x40;

// One table step of CRC-32 without the inversions zlib's crc32() adds before and after, since the
// cipher needs the bare step.
uint32_t CrcByte(uint32_t crc, unsigned char c) {
  return static_cast<uint32_t>(get_crc_table()[(crc ^ c) & 0xFF]) ^ (crc >> 8);
}

// The order matters: each key is built from the new value of the one before it. The byte must be
// the plain one, so take() calls this after decrypting.
void UpdateKeys(uint32_t keys[3], unsigned char plain) {
  keys[0] = CrcByte(keys[0], plain);
  keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
  keys[2] = CrcByte(keys[2], static_cast<unsigned char>(keys[1] >> 24));
}

}  // namespace

// The zeroed z_stream makes zlib use its own allocator, and inflateEnd only returns an error when
// inflateInit2 had failed.
struct ZipInflater::Stream {
  z_stream z{};
  ~Stream() { inflateEnd(&z); }
};

ZipInflater::ZipInflater() = default;
ZipInflater::~ZipInflater() = default;

bool ZipInflater::begin(size_t inputSize) {
  if (stream_ == nullptr) {
    std::unique_ptr<Stream> made(new Stream);
    // Negative window bits mean raw deflate: zip entries carry no zlib header or checksum.
    if (inflateInit2(&made->z, -MAX_WBITS) != Z_OK) return false;
    stream_ = std::move(made);
  } else if (inflateReset2(&stream_->z, -MAX_WBITS) != Z_OK) {
    return false;
  }
  // What an entry left unread (it was damaged or given up) is not the next one's.
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  // The memory only grows, so a small entry after a large one reuses the larger block.
  if (inputCapacity_ < inputSize) {
    input_.reset(new unsigned char[inputSize]);
    inputCapacity_ = inputSize;
  }
  return true;
}

ZipEntryReader::ZipEntryReader(const ZipByteSource& source, const ZipEntryRecord& entry, ZipInflater* inflater)
    : source_(source), entry_(entry), inflater_(inflater != nullptr ? inflater : &own_) {}

ZipEntryReader::~ZipEntryReader() = default;

// Returns -1 so that read() and finish() can pass it on. The kept error_ makes each later read()
// report the same reason until open() succeeds.
int64_t ZipEntryReader::fail(const std::string& why) {
  error_ = why;
  opened_ = false;
  return -1;
}

bool ZipEntryReader::open(const char* password) {
  position_ = entry_.dataOffset;
  left_ = entry_.compressedSize;
  produced_ = 0;
  crc_ = 0;
  ended_ = false;
  opened_ = false;
  if ((entry_.flags & kStrongEncryption) != 0) return fail("strong encryption"), false;
  if (entry_.method != 0 && entry_.method != 8)
    return fail("compression method " + std::to_string(entry_.method)), false;
  encrypted_ = (entry_.flags & kEncrypted) != 0;
  if (encrypted_) {
    if (password == nullptr) return fail("encrypted, and no password was given"), false;
    keys_[0] = 0x12345678;
    keys_[1] = 0x23456789;
    keys_[2] = 0x34567890;
    for (const char* p = password; *p != '\0'; ++p) UpdateKeys(keys_, static_cast<unsigned char>(*p));
    unsigned char header[kEncryptionHeader];
    // These 12 bytes count in compressedSize, and taking them also moves the keys to where the
    // data begins.
    if (left_ < kEncryptionHeader || !take(header, sizeof header)) return fail("the data is cut"), false;
    // The last header byte repeats the CRC's top byte, or the time's when a descriptor follows.
    const uint64_t check = (entry_.flags & kDescriptor) != 0 ? entry_.dosDate >> 8 : entry_.crc >> 24;
    // Only one byte is compared, so about one wrong password in 256 gets past here. It then shows
    // in read() as damaged data or a CRC error.
    if (header[kEncryptionHeader - 1] != (check & 0xFF)) return fail("the password does not fit"), false;
  }
  // left_ no longer holds the encryption header: an encrypted stored entry of 100 bytes has 112
  // compressed ones and passes.
  if (entry_.method == 0 && left_ != entry_.uncompressedSize)
    return fail("a stored entry whose two sizes differ"), false;
  if (entry_.method == 8) {
    // Small entries are the many: no more input memory than the data needs.
    inputSize_ = static_cast<size_t>(std::min<uint64_t>(kInputSize, std::max<uint64_t>(left_, 1)));
    if (!inflater_->begin(inputSize_)) return fail("no memory to inflate"), false;
  }
  opened_ = true;
  return true;
}

// All or nothing: on failure neither the position nor the keys move. Each decrypted byte changes
// the keys for the next, so the data must be taken once and in order.
bool ZipEntryReader::take(unsigned char* out, size_t size) {
  if (size > left_ || !source_.readAt(position_, out, size)) return false;
  position_ += size;
  left_ -= size;
  if (encrypted_) {
    for (size_t i = 0; i < size; ++i) {
      const uint32_t t = (keys_[2] & 0xFFFF) | 2;
      out[i] ^= static_cast<unsigned char>((t * (t ^ 1)) >> 8);
      UpdateKeys(keys_, out[i]);
    }
  }
  return true;
}

int64_t ZipEntryReader::finish() {
  if (produced_ != entry_.uncompressedSize)
    return fail("size mismatch, " + std::to_string(produced_) + " bytes of " +
                std::to_string(entry_.uncompressedSize));
  if (crc_ != entry_.crc) return fail("CRC error");
  return 0;
}

int64_t ZipEntryReader::read(void* buffer, size_t size) {
  if (!opened_) return fail(error_.empty() ? "not open" : error_);
  auto* out = static_cast<unsigned char*>(buffer);
  // zlib counts in uInt, so a larger buffer is filled only in part and the caller has to read
  // again.
  size = std::min<size_t>(size, UINT_MAX);
  size_t got = 0;
  if (entry_.method == 0) {
    got = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (got == 0) return finish();
    if (!take(out, got)) return fail("the data cannot be read");
  } else {
    if (ended_) return finish();
    z_stream& z = inflater_->stream_->z;
    // Past the stated size only the stream's end may come: one more byte makes the entry too long.
    const uint64_t room = entry_.uncompressedSize - produced_;
    unsigned char probe = 0;
    // With the stated size reached, output goes to probe and not to the caller. For a stated size
    // of 5, a sixth byte lands there and is refused below.
    z.next_out = room == 0 ? &probe : out;
    z.avail_out = static_cast<uInt>(room == 0 ? 1 : std::min<uint64_t>(size, room));
    const uInt before = z.avail_out;
    for (;;) {
      // Input that inflate did not use stays in z for the next read(), so new bytes are taken only
      // when none are left.
      if (z.avail_in == 0 && left_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(inputSize_, left_));
        if (!take(inflater_->input_.get(), n)) return fail("the data cannot be read");
        z.next_in = inflater_->input_.get();
        z.avail_in = static_cast<uInt>(n);
      }
      const int result = inflate(&z, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // No progress with input left (Z_BUF_ERROR) would loop for ever: damage too.
      if (result != Z_OK && (result != Z_BUF_ERROR || z.avail_in > 0))
        return fail("the deflated data is damaged");
      // Any output is returned at once, even if the buffer is not full. Without output the loop
      // goes on and takes more input.
      if (z.avail_out < before) break;
      if (z.avail_in == 0 && left_ == 0) return fail("the deflated data ends early");
    }
    got = before - z.avail_out;
    if (room == 0 && got > 0) return fail("longer than its stated size");
    // The loop is left without output only at the stream's end, so the totals can be judged now.
    if (got == 0) return finish();
  }
  crc_ = static_cast<uint32_t>(crc32(crc_, out, static_cast<uInt>(got)));
  produced_ += got;
  return static_cast<int64_t>(got);
}

}  // namespace dle
