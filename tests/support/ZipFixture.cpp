/*
 * Builds ZIP archives as byte strings for tests, along with the compressed payloads and
 * AppleDouble blobs that go into them. The entry helpers fill in payload, checksum, sizes and
 * mode, and ZipFixture::build() later copies those fields without recomputing them, so changes
 * made in between survive. It writes local records first and keeps their offsets, then the central
 * headers that point back to them, then the end records that state where the central directory
 * lies. ZIP numbers go through the little-endian Put functions, AppleDouble numbers through the
 * big-endian ones.
 */
#include "ZipFixture.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace velmora_test {
namespace {

// Little-endian whatever the host's byte order. Higher bits are dropped silently: 65537 is written
// as 1.
void Put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}
void PutBe16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void PutBe32(std::string& out, uint64_t v) {
  PutBe16(out, (v >> 16) & 0xFFFF);
  PutBe16(out, v & 0xFFFF);
}
// Overwrites four bytes already in place, so the length and the positions noted after them stay as
// they were.
void SetBe32(std::string& out, size_t at, uint64_t v) {
  std::string b;
  PutBe32(b, v);
  out.replace(at, 4, b);
}

// The ZIP64 extra field: the fields of mask, in the format's order.
std::string Zip64Extra(const ZipFixtureEntry& e, uint8_t mask, uint64_t offset) {
  // A reader tells these 8-byte values apart by order alone: uncompressed size, compressed size,
  // offset. With both size bits set the data is 16 bytes long, and 20 with the tag and length in
  // front.
  std::string field;
  if (mask & ZipFixtureEntry::kZip64Size) Put64(field, e.uncompressedSize);
  if (mask & ZipFixtureEntry::kZip64CompressedSize) Put64(field, e.compressedSize);
  if (mask & ZipFixtureEntry::kZip64Offset) Put64(field, offset);
  std::string extra;
  Put16(extra, 0x0001);
  Put16(extra, field.size());
  return extra + field;
}

}  // namespace

// The length must fit zlib's uInt. Empty data gives 0, the right checksum for folder entries.
uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipFixtureEntry StoredEntry(const std::string& name, const std::string& data, uint32_t mode) {
  ZipFixtureEntry e;
  e.name = name;
  e.payload = data;
  e.crc = Crc32(data);
  e.compressedSize = e.uncompressedSize = data.size();
  // Unix modes sit in the upper 16 bits: 0100644 becomes 0x81A40000.
  e.externalAttributes = mode << 16;
  return e;
}

// Starts from the stored entry because the checksum and uncompressed size must describe the
// original data; payload, method and compressed size are then replaced.
ZipFixtureEntry DeflateEntry(const std::string& name, const std::string& data, uint32_t mode) {
  ZipFixtureEntry e = StoredEntry(name, data, mode);
  z_stream z{};
  // Negative window bits ask for raw deflate. With 15 zlib would add its own header and trailer,
  // which ZIP entries don't have.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // With room for the worst case, one call with Z_FINISH can complete the stream, so any result
  // but Z_STREAM_END below is an error.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  e.payload = out;
  e.method = 8;
  e.compressedSize = out.size();
  return e;
}

// The name is taken as given: the caller supplies the trailing slash that marks a folder in a ZIP.
ZipFixtureEntry FolderEntry(const std::string& name, uint32_t mode) {
  return StoredEntry(name, "", mode);
}

// The link's target is the entry's content, and the type bits 0120000 make it a symbolic link.
ZipFixtureEntry LinkEntry(const std::string& name, const std::string& target) {
  return StoredEntry(name, target, 0120777);
}

std::string Lzma2Payload(const std::string& data, uint32_t dictionarySize) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  // Set after the preset, which fills in the whole structure and would overwrite it.
  options.dict_size = dictionarySize;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t property = 0;
  if (lzma_properties_encode(&filters[0], &property) != LZMA_OK)
    throw std::runtime_error("lzma_properties_encode");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // A raw stream has no header, so the dictionary size must travel in front of it for the decoder.
  // The default 8 MiB is encoded as 22.
  std::string out(1, static_cast<char>(property));
  std::string buffer(1 << 16, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  lzma_ret result = LZMA_OK;
  // All input is there from the start, so LZMA_FINISH is passed each time; each round drains up to
  // 64 KiB until the result is the stream's end or an error.
  while (result == LZMA_OK) {
    stream.next_out = reinterpret_cast<uint8_t*>(&buffer[0]);
    stream.avail_out = buffer.size();
    result = lzma_code(&stream, LZMA_FINISH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  return out;
}

ZipFixtureEntry Lzma2Entry(const std::string& name, const std::string& data,
                           uint32_t dictionarySize, uint32_t mode) {
  // StoredEntry sees the encoded bytes, so the checksum and both sizes describe those, and the
  // method stays 0.
  ZipFixtureEntry e = StoredEntry(name, Lzma2Payload(data, dictionarySize), mode);
  e.localExtra = std::to_string(data.size());
  return e;
}

std::string AppleDouble(const AppleDoubleParts& parts) {
  // Header, two entries (Finder Info with the attributes behind it, resource fork), then data.
  const uint32_t finderOffset = 26 + 2 * 12;
  std::string finder = parts.finderInfo.empty() ? std::string(32, '\0') : parts.finderInfo;
  std::string attributes;
  if (!parts.attributes.empty()) {
    attributes = "ATTR";
    PutBe32(attributes, 0);  // debug tag
    PutBe32(attributes, 0);  // total size, set below
    PutBe32(attributes, 0);  // data start, set below
    PutBe32(attributes, 0);  // data length, set below
    for (int i = 0; i < 3; ++i) PutBe32(attributes, 0);
    PutBe16(attributes, 0);
    PutBe16(attributes, parts.attributes.size());
    // Value offsets depend on the length of all the names before them, so zeros are written first
    // and their positions kept for patching.
    std::vector<size_t> offsetFields;
    for (const auto& attribute : parts.attributes) {
      offsetFields.push_back(attributes.size());
      PutBe32(attributes, 0);
      PutBe32(attributes, attribute.second.size());
      PutBe16(attributes, 0);
      attributes.push_back(static_cast<char>(attribute.first.size() + 1));
      attributes += attribute.first;
      attributes.push_back('\0');
      // Entries start on 4-byte boundaries of the file.
      while ((finderOffset + 32 + attributes.size()) % 4 != 0) attributes.push_back('\0');
    }
    // Offsets count from the start of the file: 26 + 24 + 32 = 82. This holds when finderInfo is
    // empty or exactly 32 bytes.
    const size_t base = finderOffset + 32;
    const size_t dataStart = base + attributes.size();
    size_t at = dataStart;
    for (size_t i = 0; i < parts.attributes.size(); ++i) {
      // With dataStart 200 and values of 5 and 3 bytes, the offsets are 200 and 205 and the data
      // length is 8. The values must be appended in this same order, unpadded.
      SetBe32(attributes, offsetFields[i], at);
      at += parts.attributes[i].second.size();
    }
    for (const auto& attribute : parts.attributes) attributes += attribute.second;
    SetBe32(attributes, 8, base + attributes.size());
    SetBe32(attributes, 12, dataStart);
    SetBe32(attributes, 16, at - dataStart);
  }
  const std::string finderEntry = finder + attributes;
  std::string out;
  PutBe32(out, 0x00051607);
  PutBe32(out, 0x00020000);
  out += std::string(16, '\0');
  PutBe16(out, 2);
  PutBe32(out, 9);
  PutBe32(out, finderOffset);
  // The attributes count as part of the Finder Info entry, so the resource fork starts behind
  // them.
  PutBe32(out, finderEntry.size());
  PutBe32(out, 2);
  PutBe32(out, finderOffset + finderEntry.size());
  PutBe32(out, parts.resourceFork.size());
  return out + finderEntry + parts.resourceFork;
}

std::string ZipFixture::build() const {
  std::string out = prefix;
  std::vector<uint64_t> offsets;
  std::vector<std::string> localExtras;
  for (const ZipFixtureEntry& e : entries) {
    if (e.sameRecordAs >= 0) {
      // Must name an earlier entry; at() throws otherwise. Pushing an offset here too keeps
      // offsets in step with entries for the second loop.
      offsets.push_back(offsets.at(static_cast<size_t>(e.sameRecordAs)));
      continue;
    }
    offsets.push_back(out.size() - prefix.size());
    const uint8_t sizes = ZipFixtureEntry::kZip64Size | ZipFixtureEntry::kZip64CompressedSize;
    const std::string extra = e.zip64 ? Zip64Extra(e, sizes, 0) + e.localExtra : e.localExtra;
    Put32(out, 0x04034b50);
    Put16(out, e.zip64 ? 45 : 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0x00210000);
    Put32(out, e.crc);
    Put32(out, e.zip64 ? 0xFFFFFFFF : e.compressedSize);
    Put32(out, e.zip64 ? 0xFFFFFFFF : e.uncompressedSize);
    Put16(out, e.name.size());
    Put16(out, extra.size());
    out += e.name + extra + e.payload;
  }
  const uint64_t centralOffset = out.size() - prefix.size();
  // The min keeps the unsigned subtraction from wrapping: dropping 5 of 3 headers writes none.
  const size_t written = entries.size() - std::min(dropCentralHeaders, entries.size());
  for (size_t i = 0; i < written; ++i) {
    const ZipFixtureEntry& e = entries[i];
    const std::string extra =
        e.zip64 ? Zip64Extra(e, e.zip64Fields, offsets[i]) + e.centralExtra : e.centralExtra;
    // Tests the same bits as Zip64Extra, so a field is all ones here exactly when its value is in
    // the extra field.
    auto field = [&](uint8_t bit, uint64_t value) {
      return e.zip64 && (e.zip64Fields & bit) != 0 ? 0xFFFFFFFF : value;
    };
    Put32(out, 0x02014b50);
    Put16(out, e.versionMadeBy);
    Put16(out, e.zip64 ? 45 : 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0x00210000);
    Put32(out, e.crc);
    Put32(out, field(ZipFixtureEntry::kZip64CompressedSize, e.compressedSize));
    Put32(out, field(ZipFixtureEntry::kZip64Size, e.uncompressedSize));
    Put16(out, e.name.size());
    Put16(out, extra.size());
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, e.externalAttributes);
    Put32(out, field(ZipFixtureEntry::kZip64Offset, offsets[i]));
    out += e.name + extra;
  }
  const uint64_t centralSize = out.size() - prefix.size() - centralOffset;
  // Signed, so that countAdjust may be negative: 3 entries and -1 state 2.
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(entries.size()) + countAdjust);
  bool anyZip64 = zip64End;
  for (const ZipFixtureEntry& e : entries) anyZip64 = anyZip64 || e.zip64;
  if (anyZip64) {
    const uint64_t recordOffset = out.size() - prefix.size();
    Put32(out, 0x06064b50);
    // The record's size without its first 12 bytes, the signature and this field: 2 + 2 + 4 + 4 +
    // 4 * 8 = 44.
    Put64(out, 44);
    Put16(out, (3 << 8) | 45);
    Put16(out, 45);
    Put32(out, zip64EndDisk);
    Put32(out, zip64EndDisk);
    Put64(out, count);
    Put64(out, count);
    Put64(out, centralSize);
    Put64(out, centralOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, recordOffset);
    Put32(out, locatorDisks);
  }
  Put32(out, 0x06054b50);
  Put16(out, endDisk);
  Put16(out, endDisk);
  // All ones send the reader to the ZIP64 record. Without it, counts above 65535 don't fit.
  Put16(out, anyZip64 ? 0xFFFF : count);
  Put16(out, anyZip64 ? 0xFFFF : count);
  Put32(out, anyZip64 ? 0xFFFFFFFF : centralSize);
  Put32(out, anyZip64 ? 0xFFFFFFFF : centralOffset);
  Put16(out, 0);
  return out;
}

// Replaces an existing file. If opening fails, the write does nothing and the stream's failed
// state gives false.
bool ZipFixture::write(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = build();
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace velmora_test
