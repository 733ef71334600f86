#pragma once

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dle {

// Decodes the raw LZMA2 stream of an entry into a sink, piece by piece. The dictionary is no
// larger than the property byte asks nor than the declared size + 64 KiB, and decoding fails as
// soon as the output passes that bound: a lying size cannot make us allocate or write without end.
class Lzma2EntryDecoder {
 public:
  typedef std::function<bool(const uint8_t* data, size_t size)> Sink;

  Lzma2EntryDecoder();
  ~Lzma2EntryDecoder();
  Lzma2EntryDecoder(const Lzma2EntryDecoder&) = delete;
  Lzma2EntryDecoder& operator=(const Lzma2EntryDecoder&) = delete;

  // The decimal text of the local extra field: 1 to 10 digits, below 4 GiB - 64 KiB.
  static bool ParseDeclaredSize(const std::string& text, uint64_t& size);

  bool start(uint8_t property, uint64_t declaredSize);
  // One piece of input; last marks the end of the entry. Output goes to the sink.
  bool decode(const uint8_t* input, size_t size, bool last, const Sink& sink);
  // Whole stream decoded, to exactly the declared size.
  bool finished() const { return ended_ && decoded_ == declared_; }
  uint64_t decoded() const { return decoded_; }
  uint64_t dictionarySize() const { return dictionary_; }

 private:
  lzma_stream stream_;
  std::vector<uint8_t> output_;
  uint64_t declared_ = 0;
  uint64_t decoded_ = 0;
  uint64_t dictionary_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace dle
