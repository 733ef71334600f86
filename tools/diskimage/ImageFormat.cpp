/*
 * Packs a folder tree into one image file and reads its entries back. An image holds a data region
 * (a 16-byte header, then the entries), a property list, and a trailer at the very end that
 * locates the other two. CreateImage sends a Walker over the source, which writes entries through
 * an Output that tracks the offset; it then fills in the entry count, adds the list and trailer,
 * and renames a temporary file into place. ImageReader starts from the trailer: Open has to
 * succeed first, then each Next yields one entry and moves the cursor past its content.
 */
#include "ImageFormat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace diskimage {

namespace {

const char kDataMagic[8] = {'V', 'L', 'M', 'D', 'A', 'T', 'A', '1'};
constexpr uint64_t kDataHeaderSize = 16;
// The path follows these 7 bytes, then an 8-byte content size and the content. A file "a/b" of 5
// bytes thus takes 7 + 3 + 8 + 5 = 23 bytes.
constexpr uint64_t kEntryHeaderSize = 1 + 2 + 4;  // type, mode, path length

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Most significant byte first, for at most 8 bytes: 01 A4 with count 2 gives 0x1A4, which is mode
// 0644.
uint64_t GetBE(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Fills from the last byte backwards. Bits that do not fit in count bytes are dropped silently, so
// callers must pass a value within range.
void PutBE(unsigned char* bytes, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// pread takes its position as an argument, so the descriptor's own offset does not matter and
// stays put. It may return less than asked, hence the loop. End of file counts as failure because
// callers ask for an exact length.
bool ReadFully(int fd, uint64_t offset, void* buffer, size_t length) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends to the image file and keeps count of the offset.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  bool Write(const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(fd_, bytes + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    // The offset moves only after the whole block is written. After a failure it may lag behind
    // the file, which does not matter because CreateImage then discards the file.
    offset_ += length;
    return true;
  }
  bool WriteBE(uint64_t value, int count) {
    // The buffer limits count to 8.
    unsigned char bytes[8];
    PutBE(bytes, value, count);
    return Write(bytes, static_cast<size_t>(count));
  }
  uint64_t offset() const { return offset_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint64_t offset_ = 0;
};

// Walks the source depth first and writes each entry as it meets it, counting as it goes. The
// error string is shared with CreateImage and must start empty, since an empty string means that
// no reason has been recorded yet.
struct Walker {
  Output* out;
  uint64_t count = 0;
  std::string* error;

  bool Header(char type, mode_t mode, const std::string& path, uint64_t contentSize) {
    if (path.size() > kMaxPathLength) {
      *error = path + ": path too long for an image";
      return false;
    }
    // The order of these fields has to match what Next reads. The mask drops set-id and sticky
    // bits, so 04755 is stored as 0755. Exactly contentSize bytes of content must follow.
    return out->Write(&type, 1) && out->WriteBE(mode & 0777, 2) && out->WriteBE(path.size(), 4) &&
           out->Write(path.data(), path.size()) && out->WriteBE(contentSize, 8);
  }

  bool File(int dirFd, const std::string& name, const std::string& path) {
    // The name may have been replaced since Folder examined it, so the type is checked again on
    // the opened descriptor. O_NONBLOCK keeps the open from waiting if a FIFO has taken its place.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      *error = ErrnoText(path);
      if (fd >= 0) close(fd);
      return false;
    }
    // The size is fixed here because the header precedes the content. If the file shrinks
    // meanwhile, ReadFully fails; bytes added beyond this size are not stored.
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    bool ok = Header('f', info.st_mode, path, size);
    char buffer[65536];
    for (uint64_t done = 0; ok && done < size;) {
      // A file of 150000 bytes goes out in chunks of 65536, 65536 and 18928.
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size - done));
      ok = ReadFully(fd, done, buffer, chunk) && out->Write(buffer, chunk);
      done += chunk;
    }
    close(fd);
    if (!ok && error->empty()) *error = path + ": changed or unreadable while being stored";
    // A failed entry is counted too, but CreateImage uses the count only when the whole walk
    // succeeded.
    ++count;
    return ok;
  }

  // Takes over dirFd: closedir releases it at the end, or the close below does when fdopendir
  // fails. The caller must not close it after this call.
  bool Folder(int dirFd, const std::string& prefix) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
      close(dirFd);
      *error = ErrnoText(prefix.empty() ? "source folder" : prefix);
      return false;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // readdir promises no order; sorting by name gives an unchanged tree the same entry order each
    // time.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const auto& name : names) {
      // The prefix is empty at the top, so stored paths are relative and have no leading slash, as
      // SplitEntryPath demands.
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat info;
      // Without AT_SYMLINK_NOFOLLOW a link would be stored as whatever it points to.
      if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = ErrnoText(path);
        ok = false;
      } else if (S_ISDIR(info.st_mode)) {
        // A folder's entry comes before those of its children, so a reader meets the parent first.
        // Its content size must be 0, or Next rejects it.
        ok = Header('d', info.st_mode, path, 0);
        ++count;
        int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (ok && sub < 0) {
          *error = ErrnoText(path);
          ok = false;
        }
        // A successful open hands the descriptor to the recursive call; if the header failed, it
        // is closed here instead.
        if (ok)
          ok = Folder(sub, path);
        else if (sub >= 0)
          close(sub);
      } else if (S_ISREG(info.st_mode)) {
        ok = File(dirfd(dir), name, path);
      } else if (S_ISLNK(info.st_mode)) {
        // readlinkat cuts a long target without saying so. The one extra byte reveals this: a
        // result above kMaxLinkTarget means the target is too long.
        char target[kMaxLinkTarget + 1];
        ssize_t n = readlinkat(dirfd(dir), name.c_str(), target, sizeof target);
        if (n < 0 || static_cast<size_t>(n) > kMaxLinkTarget) {
          *error = n < 0 ? ErrnoText(path) : path + ": link target too long";
          ok = false;
        } else {
          // The target text becomes the entry's content, without a terminating NUL, and the mode
          // is a fixed 0777.
          ok = Header('l', 0777, path, static_cast<uint64_t>(n)) &&
               out->Write(target, static_cast<size_t>(n));
          ++count;
        }
      } else {
        *error = path + ": only folders, files and symbolic links can be stored";
        ok = false;
      }
      if (!ok) break;
    }
    closedir(dir);
    if (!ok && error->empty()) *error = ErrnoText("image");
    return ok;
  }
};

// Checks the alphabet only, not length or padding. Empty text passes, so the product details may
// be left out; spaces and line breaks do not.
bool IsBase64Text(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Trailing slashes are removed first, so "/src/App/" gives "App" and not an empty name.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Accepts only relative paths made of plain names: "a/b" gives "a" and "b", while "/a", "a//b",
// "a/" and "../a" are refused. Next checks just the length of a path, not its components. On
// refusal, parts may already hold the leading names, so use it only after true.
bool SplitEntryPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty() || path.size() > kMaxPathLength || path[0] == '/' ||
      path.find('\0') != std::string::npos)
    return false;
  size_t pos = 0;
  while (true) {
    size_t next = path.find('/', pos);
    std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxNameLength) return false;
    parts->push_back(part);
    if (next == std::string::npos) return true;
    pos = next + 1;
  }
}

// ---- reading ----

ImageReader::~ImageReader() {
  if (fd_ >= 0) close(fd_);
}

bool ImageReader::Within(uint64_t offset, uint64_t length) const {
  // The overflow test matters because both numbers can come from the file: offset 100 with length
  // 2^64 - 50 would wrap to 50 and look as if it were in range.
  uint64_t end;
  return offset >= dataBegin_ && !__builtin_add_overflow(offset, length, &end) && end <= dataEnd_;
}

bool ImageReader::Read(uint64_t offset, void* buffer, size_t length) const {
  return Within(offset, length) && ReadFully(fd_, offset, buffer, length);
}

bool ImageReader::Open(const std::string& path, std::string* error) {
  // Call this once per reader, as neither an earlier descriptor nor the count of entries read is
  // reset. After a failure the descriptor stays in fd_ until the destructor closes it.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info;
  if (fd_ < 0 || fstat(fd_, &info) != 0) {
    *error = ErrnoText(path);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  unsigned char trailer[kTrailerSize];
  // The size test comes before the subtraction, which would otherwise wrap for a file smaller than
  // a trailer.
  if (!S_ISREG(info.st_mode) || size < kTrailerSize ||
      !ReadFully(fd_, size - kTrailerSize, trailer, sizeof trailer) ||
      std::memcmp(trailer, "koly", 4) != 0) {
    *error = path + ": not a disk image (no trailer)";
    return false;
  }
  const uint64_t body = size - kTrailerSize;
  const uint64_t dataOffset = GetBE(trailer + 24, 8);
  const uint64_t dataLength = GetBE(trailer + 32, 8);
  const uint64_t plistOffset = GetBE(trailer + 216, 8);
  const uint64_t plistLength = GetBE(trailer + 224, 8);
  uint64_t dataEnd = 0;
  uint64_t plistEnd = 0;
  // Both regions must end before the trailer begins. The list's length is also capped here, before
  // it decides how much memory is allocated below.
  if (__builtin_add_overflow(dataOffset, dataLength, &dataEnd) || dataEnd > body ||
      __builtin_add_overflow(plistOffset, plistLength, &plistEnd) || plistEnd > body ||
      plistLength == 0 || plistLength > kMaxPlistSize) {
    *error = path + ": the trailer points outside the image";
    return false;
  }
  std::string text(static_cast<size_t>(plistLength), '\0');
  std::string parseError;
  if (!ReadFully(fd_, plistOffset, &text[0], text.size()) ||
      !platform::ParsePropertyList(text, &plist_, &parseError) || !plist_.IsDict()) {
    *error = path + ": the image's property list is unreadable " + parseError;
    return false;
  }
  // Read refuses offsets outside these bounds, so they must be set before the header is read
  // through it.
  dataBegin_ = dataOffset;
  dataEnd_ = dataEnd;
  unsigned char header[kDataHeaderSize];
  if (!Read(dataOffset, header, sizeof header) || std::memcmp(header, kDataMagic, 8) != 0) {
    *error = path + ": the image's data region is not in a known format";
    return false;
  }
  // The stored count is taken as it is. If it exceeds the entries present, Next reports an error
  // once it reaches the end of the data region.
  entryCount_ = GetBE(header + 8, 8);
  cursor_ = dataOffset + kDataHeaderSize;
  return true;
}

bool ImageReader::Next(Entry* entry, std::string* error) {
  error->clear();
  // False with an empty error means the end of the entries; false with a message means a broken
  // image. Callers have to look at both.
  if (entriesRead_ >= entryCount_) return false;
  unsigned char header[kEntryHeaderSize];
  if (!Read(cursor_, header, sizeof header)) {
    *error = "an entry runs past the data region";
    return false;
  }
  entry->type = static_cast<char>(header[0]);
  entry->mode = static_cast<uint32_t>(GetBE(header + 1, 2)) & 0777;  // no set-id bits, ever
  const uint64_t pathLength = GetBE(header + 3, 4);
  if (entry->type != 'd' && entry->type != 'f' && entry->type != 'l') {
    *error = "an entry of an unknown type";
    return false;
  }
  // Checked before the path is allocated, because the 4-byte field could ask for almost 4 GiB.
  if (pathLength == 0 || pathLength > kMaxPathLength) {
    *error = "an entry path of a wrong length";
    return false;
  }
  // With the cursor at 16 and a 3-byte path, the path starts at 23, its size field at 26 and the
  // content at 34.
  uint64_t at = cursor_ + kEntryHeaderSize;
  entry->path.assign(static_cast<size_t>(pathLength), '\0');
  unsigned char sizeBytes[8];
  if (!Read(at, &entry->path[0], entry->path.size()) || !Read(at + pathLength, sizeBytes, 8)) {
    *error = "an entry runs past the data region";
    return false;
  }
  at += pathLength + 8;
  entry->contentOffset = at;
  entry->contentSize = GetBE(sizeBytes, 8);
  // The content is only located here, not read, so the caller can fetch it through contentOffset
  // and contentSize.
  if (!Within(at, entry->contentSize) || (entry->type == 'd' && entry->contentSize != 0) ||
      (entry->type == 'l' && entry->contentSize > kMaxLinkTarget)) {
    *error = "the content of " + entry->path + " does not fit its entry";
    return false;
  }
  // The cursor moves only after every check has passed, so calling again after a failure stops at
  // the same entry.
  cursor_ = at + entry->contentSize;
  ++entriesRead_;
  return true;
}

// ---- writing ----

bool CreateImage(const CreateOptions& options, std::string* error) {
  // Later steps test whether error is empty to see if a reason was already given, so old text must
  // go first.
  error->clear();
  if (!IsBase64Text(options.productDetails)) {
    *error = "-productdetails must be Base64 text";
    return false;
  }
  int source = open(options.sourceFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) {
    *error = ErrnoText(options.sourceFolder);
    return false;
  }
  // An image written inside its own source would be read back into itself.
  std::string imageFolder = options.imagePath.substr(0, options.imagePath.rfind('/') + 1);
  char* realSource = realpath(options.sourceFolder.c_str(), nullptr);
  // The image itself may not exist yet, so its folder is resolved instead. For a bare "x.dmg",
  // rfind gives npos, npos + 1 is 0, and the empty folder stands for ".".
  char* realFolder = realpath(imageFolder.empty() ? "." : imageFolder.c_str(), nullptr);
  // The added slashes compare whole components, so "/src-old" does not count as inside "/src". A
  // path that cannot be resolved is treated as inside and refused.
  bool inside = realSource == nullptr || realFolder == nullptr ||
                (std::string(realFolder) + "/").rfind(std::string(realSource) + "/", 0) == 0;
  free(realSource);
  free(realFolder);
  if (inside) {
    close(source);
    *error = options.imagePath + ": the image must not be written inside the source folder";
    return false;
  }
  struct stat existing;
  // lstat makes even a dangling link count as existing.
  if (!options.overwrite && lstat(options.imagePath.c_str(), &existing) == 0) {
    close(source);
    *error = options.imagePath + ": exists (use -ov to replace it)";
    return false;
  }
  // The temporary file sits beside the target because rename works only within one file system.
  // The old image stays whole until then.
  std::string temp = options.imagePath + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    close(source);
    *error = ErrnoText(temp);
    return false;
  }
  Output out(fd);
  Walker walker{&out, 0, error};
  // Eight zero bytes hold the place of the entry count and complete the 16-byte header.
  bool ok = out.Write(kDataMagic, 8) && out.WriteBE(0, 8) && walker.Folder(source, "");
  // Taken before the property list is written, so it covers only the header and the entries.
  const uint64_t dataLength = out.offset();
  if (ok) {
    // The entry count is known only now.
    unsigned char count[8];
    PutBE(count, walker.count, 8);
    // pwrite leaves the file position alone, so the property list still goes to the end of the
    // file.
    ok = pwrite(fd, count, 8, 8) == 8;
  }
  std::string plistText;
  if (ok) {
    platform::PlistValue plist = platform::PlistValue::MakeDict();
    std::string volumeName =
        options.volumeName.empty() ? LastComponent(options.sourceFolder) : options.volumeName;
    plist.Set("VolumeName", platform::PlistValue::String(volumeName));
    plist.Set("DataFormat", platform::PlistValue::String("VLMDATA1"));
    plist.Set("EntryCount", platform::PlistValue::Integer(static_cast<int64_t>(walker.count)));
    if (!options.productDetails.empty())
      plist.Set("ProductDetails", platform::PlistValue::String(options.productDetails));
    ok = platform::WritePropertyList(plist, &plistText);
    if (!ok) *error = "the volume name cannot be stored";
  }
  const uint64_t plistOffset = out.offset();
  ok = ok && out.Write(plistText.data(), plistText.size());
  if (ok) {
    // Open reads the offsets and lengths at 24, 32, 216 and 224, so both sides must change
    // together. Other bytes stay zero.
    unsigned char trailer[kTrailerSize] = {};
    std::memcpy(trailer, "koly", 4);
    PutBE(trailer + 4, 4, 4);
    PutBE(trailer + 8, kTrailerSize, 4);
    PutBE(trailer + 24, 0, 8);
    PutBE(trailer + 32, dataLength, 8);
    PutBE(trailer + 216, plistOffset, 8);
    PutBE(trailer + 224, plistText.size(), 8);
    ok = out.Write(trailer, sizeof trailer);
  }
  // mkstemp creates the file with mode 0600, hence the wider mode here. The fsync precedes the
  // rename so that a crash does not leave the final name on unwritten data.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // Some file systems report a delayed write error only on close, so its result counts as well.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), options.imagePath.c_str()) != 0) ok = false;
  if (!ok) {
    if (error->empty()) *error = ErrnoText(options.imagePath);
    unlink(temp.c_str());
  }
  return ok;
}

}  // namespace diskimage
