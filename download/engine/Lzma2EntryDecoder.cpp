/*
 * Streams the raw LZMA2 data of one entry through liblzma into a sink, in chunks of at most 256
 * KiB. start must succeed first; decode then takes the pieces in order, with last set on the final
 * one, and finished gives the verdict. The output count and the end flag carry over from one
 * decode call to the next.
 */
#include "Lzma2EntryDecoder.h"

#include <algorithm>
#include <cstdlib>

namespace dle {
namespace {
constexpr uint64_t kSlack = 65536;
// Keeps a parsed size plus the slack below 2^32, so the sum fits the 32-bit dict_size.
constexpr uint64_t kLimit = (uint64_t{1} << 32) - kSlack;
constexpr size_t kOutput = 1 << 18;
}  // namespace

Lzma2EntryDecoder::Lzma2EntryDecoder() : stream_(LZMA_STREAM_INIT), output_(kOutput) {}

Lzma2EntryDecoder::~Lzma2EntryDecoder() { lzma_end(&stream_); }

bool Lzma2EntryDecoder::ParseDeclaredSize(const std::string& text, uint64_t& size) {
  // Ten digits make at most 9999999999, so the 64-bit sum cannot overflow before the range check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= kLimit) return false;
  size = value;
  return true;
}

bool Lzma2EntryDecoder::start(uint8_t property, uint64_t declaredSize) {
  lzma_filter filter{LZMA_FILTER_LZMA2, nullptr};
  // liblzma allocates filter.options here; the caller owns it, hence the free once the decoder is
  // set up.
  if (lzma_properties_decode(&filter, nullptr, &property, 1) != LZMA_OK) return false;
  auto* options = static_cast<lzma_options_lzma*>(filter.options);
  // Matches never reach further back than the bytes decoded so far.
  const uint64_t cap = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, declaredSize + kSlack);
  // A declared size of 1000 gives a cap of 66536, so a property asking for 8 MiB gets 66536 bytes.
  options->dict_size = static_cast<uint32_t>(std::min<uint64_t>(options->dict_size, cap));
  dictionary_ = options->dict_size;
  lzma_filter filters[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret result = lzma_raw_decoder(&stream_, filters);
  free(options);
  declared_ = declaredSize;
  decoded_ = 0;
  ended_ = false;
  started_ = result == LZMA_OK;
  return started_;
}

bool Lzma2EntryDecoder::decode(const uint8_t* input, size_t size, bool last, const Sink& sink) {
  if (!started_) return false;
  if (ended_) return size == 0;  // nothing may follow the end mark
  stream_.next_in = input;
  stream_.avail_in = size;
  for (;;) {
    stream_.next_out = output_.data();
    stream_.avail_out = output_.size();
    const lzma_ret result = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
    const size_t produced = output_.size() - stream_.avail_out;
    decoded_ += produced;
    // Checked before the sink call, so a chunk that crosses the bound is not delivered.
    if (decoded_ > declared_ + kSlack) return false;
    if (produced > 0 && !sink(output_.data(), produced)) return false;
    if (result == LZMA_STREAM_END) {
      ended_ = true;
      // Input left over behind the end mark fails the entry.
      return stream_.avail_in == 0;
    }
    if (result != LZMA_OK) return false;
    // At the end of the entry keep going: liblzma reports a stream cut short as an error.
    if (stream_.avail_in == 0 && stream_.avail_out != 0 && !last) return true;
  }
}

}  // namespace dle
