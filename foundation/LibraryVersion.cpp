#include "LibraryVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "LogCallback.h"
#include "platform/PropertyList.h"

namespace {

const char kTag[] = "FileUtils";

constexpr uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr uint32_t kUniversalMagic = 0xBEBAFECA;         // CA FE BA BE read little-endian
constexpr uint32_t kUniversalMagicSwapped = 0xCAFEBABE;  // BE BA FE CA read little-endian
constexpr uint32_t kElfMagic = 0x464C457F;               // 7F 'E' 'L' 'F' read little-endian
constexpr uint32_t kSegment64 = 0x19;
constexpr uint64_t kMachHeaderSize = 32;
constexpr uint64_t kSegmentCommandSize = 72;
constexpr uint64_t kSectionSize = 80;
constexpr uint64_t kUniversalRecordEnd = 8 + 20;
// An Info.plist is a few kilobytes; a bigger section is not one.
constexpr uint64_t kMaxPlistSize = 16 * 1024 * 1024;

// A window on mapped bytes. Every read goes through Has(), so nothing outside the window is
// touched whatever the file claims.
struct ByteView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  bool Has(uint64_t offset, uint64_t length) const {
    uint64_t end;
    return !__builtin_add_overflow(offset, length, &end) && end <= size;
  }
  uint16_t U16(uint64_t offset) const {
    return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
  }
  uint32_t U32(uint64_t offset) const {
    return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
           (static_cast<uint32_t>(data[offset + 2]) << 16) |
           (static_cast<uint32_t>(data[offset + 3]) << 24);
  }
  uint32_t U32BE(uint64_t offset) const {
    return (static_cast<uint32_t>(data[offset]) << 24) |
           (static_cast<uint32_t>(data[offset + 1]) << 16) |
           (static_cast<uint32_t>(data[offset + 2]) << 8) | static_cast<uint32_t>(data[offset + 3]);
  }
  uint64_t U64(uint64_t offset) const {
    return static_cast<uint64_t>(U32(offset)) | (static_cast<uint64_t>(U32(offset + 4)) << 32);
  }
  // A zero-padded name field of a fixed width.
  std::string Name(uint64_t offset, size_t width) const {
    const char* text = reinterpret_cast<const char*>(data + offset);
    return std::string(text, strnlen(text, width));
  }
  ByteView Sub(uint64_t offset, uint64_t length) const { return ByteView{data + offset, length}; }
};

// The whole file, mapped read-only; unmapped and closed on destruction.
class MappedFile {
 public:
  bool Open(const std::string& path, quenta::Logger* logger) {
    // O_NONBLOCK: a FIFO in place of the library must not stall the caller.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      quenta::LibLog(logger, 50, kTag, "Error Failed open the dylib %s while getting its version",
                     path.c_str());
      return false;
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
      quenta::LibLog(logger, 50, kTag, "Error Failed to fstat file '%s' while getting its version",
                     path.c_str());
      return false;
    }
    void* mapped = MAP_FAILED;
    if (S_ISREG(info.st_mode) && info.st_size > 0)
      mapped = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
      quenta::LibLog(logger, 50, kTag, "Error Failed map the dylib %s while getting its version",
                     path.c_str());
      return false;
    }
    view_.data = static_cast<const uint8_t*>(mapped);
    view_.size = static_cast<uint64_t>(info.st_size);
    return true;
  }
  ~MappedFile() { Close(); }
  void Close() {
    if (view_.data != nullptr)
      munmap(const_cast<uint8_t*>(view_.data), static_cast<size_t>(view_.size));
    view_ = ByteView();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const ByteView& view() const { return view_; }

 private:
  int fd_ = -1;
  ByteView view_;
};

enum class PlistResult { Version, NoVersion, OutOfBounds };

// The CFBundleVersion of the property list at [offset, offset + size) of the view. A list that
// is no dictionary, or a dictionary without a version text, gives no version.
PlistResult VersionFromPlist(const ByteView& view, uint64_t offset, uint64_t size,
                             quenta::VersionNumber& version) {
  if (!view.Has(offset, size) || size > kMaxPlistSize) return PlistResult::OutOfBounds;
  platform::PlistValue plist;
  if (!platform::ParsePropertyList(reinterpret_cast<const char*>(view.data + offset),
                                   static_cast<size_t>(size), &plist, nullptr) ||
      !plist.IsDict())
    return PlistResult::NoVersion;
  std::string text;
  if (!plist.GetString("CFBundleVersion", &text)) return PlistResult::NoVersion;
  quenta::ParseVersionString(text, version);
  return PlistResult::Version;
}

// Walks the load commands of a 64-bit Mach-O image (the view starts at its header). Section
// offsets are relative to the image. Verbose adds the universal reader's trace lines.
bool VersionFromMachO(const ByteView& image, bool verbose, quenta::VersionNumber& version,
                      quenta::Logger* logger) {
  if (!image.Has(0, kMachHeaderSize)) return false;
  const uint32_t commandCount = image.U32(16);
  uint64_t offset = kMachHeaderSize;
  for (uint32_t i = 0; i < commandCount; ++i) {
    if (!image.Has(offset, 8)) return false;
    const uint32_t command = image.U32(offset);
    const uint32_t commandSize = image.U32(offset + 4);
    if (verbose) quenta::LibLog(logger, 30, kTag, "Type of load command 0x%x", command);
    if (commandSize == 0) return false;
    // A command that is shorter than its own header or runs past the image ends the walk.
    if (commandSize < 8 || !image.Has(offset, commandSize)) return false;
    if (command == kSegment64 && commandSize >= kSegmentCommandSize) {
      const std::string segmentName = image.Name(offset + 8, 16);
      const uint32_t sectionCount = image.U32(offset + 64);
      if (verbose)
        quenta::LibLog(logger, 30, kTag, "Segment loaded: %s and it contains sections: %d",
                       segmentName.c_str(), static_cast<int>(sectionCount));
      if (segmentName == "__TEXT" && sectionCount > 0) {
        // Sections must lie inside their command (and so inside the image).
        const uint64_t room = (commandSize - kSegmentCommandSize) / kSectionSize;
        if (sectionCount > room) return false;
        for (uint32_t s = 0; s < sectionCount; ++s) {
          const uint64_t section =
              offset + kSegmentCommandSize + static_cast<uint64_t>(s) * kSectionSize;
          if (image.Name(section, 16) != "__info_plist") continue;
          const uint64_t dataSize = image.U64(section + 40);
          const uint64_t dataOffset = image.U32(section + 48);
          PlistResult result = VersionFromPlist(image, dataOffset, dataSize, version);
          if (result == PlistResult::Version) return true;
          if (result == PlistResult::OutOfBounds) return false;
          break;  // not a usable list: on with the next command
        }
      }
    }
    if (__builtin_add_overflow(offset, static_cast<uint64_t>(commandSize), &offset)) return false;
  }
  return false;
}

// A 64-bit little-endian ELF file: the section named "__info_plist", found through the section
// header table and its name table.
bool VersionFromElf(const ByteView& file, quenta::VersionNumber& version) {
  if (!file.Has(0, sizeof(Elf64_Ehdr))) return false;
  if (file.data[EI_CLASS] != ELFCLASS64 || file.data[EI_DATA] != ELFDATA2LSB) return false;
  const uint64_t tableOffset = file.U64(offsetof(Elf64_Ehdr, e_shoff));
  const uint64_t entrySize = file.U16(offsetof(Elf64_Ehdr, e_shentsize));
  const uint64_t count = file.U16(offsetof(Elf64_Ehdr, e_shnum));
  const uint64_t namesIndex = file.U16(offsetof(Elf64_Ehdr, e_shstrndx));
  // Extended numbering (count 0, index SHN_XINDEX) is not used by the libraries we read.
  if (entrySize < sizeof(Elf64_Shdr) || count == 0 || namesIndex >= count) return false;
  if (!file.Has(tableOffset, count * entrySize)) return false;

  auto header = [&](uint64_t index) { return tableOffset + index * entrySize; };
  const uint64_t namesHeader = header(namesIndex);
  if (file.U32(namesHeader + offsetof(Elf64_Shdr, sh_type)) == SHT_NOBITS) return false;
  const uint64_t namesOffset = file.U64(namesHeader + offsetof(Elf64_Shdr, sh_offset));
  const uint64_t namesSize = file.U64(namesHeader + offsetof(Elf64_Shdr, sh_size));
  if (!file.Has(namesOffset, namesSize)) return false;

  static const char kWanted[] = "__info_plist";
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t section = header(i);
    const uint64_t nameAt = file.U32(section + offsetof(Elf64_Shdr, sh_name));
    // The name and its terminating zero must lie inside the name table.
    if (nameAt >= namesSize || namesSize - nameAt < sizeof kWanted) continue;
    if (std::memcmp(file.data + namesOffset + nameAt, kWanted, sizeof kWanted) != 0) continue;
    if (file.U32(section + offsetof(Elf64_Shdr, sh_type)) == SHT_NOBITS) return false;
    const uint64_t dataOffset = file.U64(section + offsetof(Elf64_Shdr, sh_offset));
    const uint64_t dataSize = file.U64(section + offsetof(Elf64_Shdr, sh_size));
    return VersionFromPlist(file, dataOffset, dataSize, version) == PlistResult::Version;
  }
  return false;
}

bool Finish(bool found, const std::string& path, quenta::Logger* logger) {
  if (found) {
    quenta::LibLog(logger, 30, kTag, "Version for the dylib %s successfully obtained",
                   path.c_str());
    return true;
  }
  quenta::LibLog(logger, 50, kTag, "Error Failed to get the dylib %s  version", path.c_str());
  return false;
}

}  // namespace

namespace FileUtils {

bool GetDynamicLibraryVersion(const std::string& libraryPath, quenta::VersionNumber& version,
                              quenta::Logger* logger) {
  MappedFile file;
  if (!file.Open(libraryPath, logger)) return false;
  const ByteView& view = file.view();
  const uint32_t magic = view.Has(0, 4) ? view.U32(0) : 0;
  if (magic == kUniversalMagic || magic == kUniversalMagicSwapped) {
    quenta::LibLog(
        logger, 30, kTag,
        "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
    file.Close();
    return GetUniversalDynamicLibraryVersion(libraryPath, version, logger);
  }
  bool found = false;
  if (magic == kMachO64Magic)
    found = VersionFromMachO(view, false, version, logger);
  else if (magic == kElfMagic)
    found = VersionFromElf(view, version);
  file.Close();
  return Finish(found, libraryPath, logger);
}

}  // namespace FileUtils

bool GetUniversalDynamicLibraryVersion(const std::string& libraryPath,
                                       quenta::VersionNumber& version, quenta::Logger* logger) {
  MappedFile file;
  if (!file.Open(libraryPath, logger)) return false;
  const ByteView& view = file.view();
  bool found = false;
  const uint32_t magic = view.Has(0, 4) ? view.U32(0) : 0;
  // The header and the first record must be there, and the file must name at least one image.
  if ((magic == kUniversalMagic || magic == kUniversalMagicSwapped) &&
      view.Has(0, kUniversalRecordEnd) && view.U32BE(4) != 0) {
    const uint64_t imageOffset = view.U32BE(16);
    const uint64_t imageSize = view.U32BE(20);
    if (view.Has(imageOffset, imageSize) && imageSize >= 4) {
      const ByteView image = view.Sub(imageOffset, imageSize);
      const uint32_t imageMagic = image.U32(0);
      if (imageMagic != kMachO64Magic)
        quenta::LibLog(logger, 50, kTag, "magic value of dylib not matched %x", imageMagic);
      else
        found = VersionFromMachO(image, true, version, logger);
    }
  }
  file.Close();
  return Finish(found, libraryPath, logger);
}
