// The bounds of LZMA2 entry decoding: what a declared size may be, and how far a lie may carry.
#include <gtest/gtest.h>

#include "Lzma2EntryDecoder.h"
#include "ZipFixture.h"

namespace {

TEST(Lzma2EntryDecoderTest, DeclaredSizeTexts) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"0", true},     {"100", true},  {"4294901759", true}, {"4294901760", false}, {"9999999999", false},
      {"", false},     {"abc", false}, {"-1", false},        {"12a", false},        {"99999999999", false},
      {" 1", false},
  };
  for (const auto& text : texts) {
    uint64_t size = 0;
    EXPECT_EQ(dle::Lzma2EntryDecoder::ParseDeclaredSize(text.first, size), text.second) << text.first;
  }
}

TEST(Lzma2EntryDecoderTest, ALyingSizeBoundsDictionaryAndOutput) {
  const std::string data(3 << 20, 'a');
  const std::string payload = velmora_test::Lzma2Payload(data, 64u << 20);
  dle::Lzma2EntryDecoder decoder;
  ASSERT_TRUE(decoder.start(static_cast<uint8_t>(payload[0]), 100));
  EXPECT_EQ(decoder.dictionarySize(), 100u + 65536u);
  uint64_t out = 0;
  const auto* input = reinterpret_cast<const uint8_t*>(payload.data()) + 1;
  EXPECT_FALSE(decoder.decode(input, payload.size() - 1, true, [&](const uint8_t*, size_t n) {
    out += n;
    return true;
  }));
  // Stopped within one output piece of the bound, not at the 3 MiB the stream holds.
  EXPECT_LT(out, 100u + 65536u + (256u << 10) + 1);
  EXPECT_FALSE(decoder.finished());
}

}  // namespace
