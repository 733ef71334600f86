// zx: unpacks a ZIP archive into a folder, whole or (--overlapped) as it would while it
// downloads, segment by segment. Exit 0 when every entry was extracted, 1 when it failed or was
// refused (the reason on standard error), 2 for usage.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileExtractManager.h"
#include "LogCallback.h"
#include "UnzipHandler.h"

namespace {

// One segment is buffered whole in memory while it is copied, so this limit of 1073741824 bytes
// also bounds that buffer. Segment sizes up to it fit a uint32_t.
constexpr uint32_t kMaxSegmentSize = 1u << 30;

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: zx [OPTION]... ARCHIVE DEST\n"
          "Unpacks the ZIP archive ARCHIVE into the folder DEST, whole or, with\n"
          "--overlapped, segment by segment as while it downloads. Hostile names,\n"
          "links and modes are refused or tamed.\n"
          "  --lzma2                  every entry holds an LZMA2 stream\n"
          "  --flatten                only each name's last part: all files in DEST\n"
          "  --overlapped SIZE        copy ARCHIVE in segments of SIZE bytes\n"
          "                           (1 to %u) and unpack while they arrive\n"
          "  --order forward|reverse|random\n"
          "                           the order the segments arrive in (default forward)\n"
          "  --help                   print this help and exit\n"
          "  --                       the arguments after it are ARCHIVE and DEST\n"
          "Exit status: 0 every entry extracted, 1 failed or refused (the reason on\n"
          "standard error), 2 usage error.\n",
          kMaxSegmentSize);
}

// Returns the exit status for a usage error, so that main can end with "return Usage(...)"
// wherever an argument is refused.
int Usage(const std::string& reason) {
  fprintf(stderr, "zx: %s\n", reason.c_str());
  PrintUsage(stderr);
  return 2;
}

// The attribute counts parameters from 1: format is the sixth and its arguments start at the
// seventh, which lets the compiler check them against each other.
int64_t PrintLine(uint64_t level, const char*, const char*, const char*, const char*, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int64_t PrintLine(uint64_t level, const char*, const char*, const char*, const char*, const char* format, ...) {
  // Levels below 40 are dropped, so standard error carries the reason for a failure and not the
  // progress lines.
  if (level < 40) return 0;
  va_list args;
  va_start(args, format);
  fputs("zx: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return 0;
}

// Answers the extract manager's questions about this run with values fixed at construction. The
// size is that of the complete archive, known here before the first segment is copied.
class CliOwner : public dle::IExtractOwner {
 public:
  CliOwner(std::string folder, uint64_t size, uint32_t segment, int32_t mode)
      : folder_(std::move(folder)), size_(size), segment_(segment), mode_(mode) {}
  std::string extractionFolder() const override { return folder_; }
  uint64_t archiveSize() const override { return size_; }
  uint32_t segmentSize() const override { return segment_; }
  int32_t entryMode() const override { return mode_; }
  quenta::Logger* logger() const override { return nullptr; }

 private:
  std::string folder_;
  uint64_t size_;
  uint32_t segment_;
  int32_t mode_;
};

// Copies the archive into a growing download file, announcing each segment, in the order asked.
int Overlapped(const std::string& archive, const std::string& dest, uint32_t segmentSize,
               const std::string& order, int32_t mode) {
  const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  // An empty archive ends here too, as it has no segment to announce.
  if (in < 0 || fstat(in, &info) != 0 || info.st_size <= 0) {
    fprintf(stderr, "zx: cannot read %s: %s\n", archive.c_str(), strerror(errno));
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // Finds the folder that holds DEST, with trailing slashes dropped first: "out/files/" gives
  // "out", "files" gives "." and "/files" gives "/". Without the trimming, "out/files/" would give
  // DEST itself and the work folder would land among the extracted files.
  std::string parent = dest;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  std::string work = parent + "/.zx-XXXXXX";
  // mkdtemp writes the unique name over the X's, so work holds the real path from here on.
  if (mkdtemp(&work[0]) == nullptr) {
    fprintf(stderr, "zx: cannot make a work folder beside %s: %s\n", dest.c_str(), strerror(errno));
    return 1;
  }
  // Declared before the manager, which is given its address, so it is destroyed after the manager.
  CliOwner owner(dest, size, segmentSize, mode);
  dle::FileExtractManager manager(&owner);
  manager.setup(archive, work, "archive");
  const std::string partial = manager.downloadFilePath();
  // The path is known only after setup, and start is tried only once the file exists. O_EXCL and
  // O_NOFOLLOW make the open fail if something, even a link, already has that name.
  const int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0 || !manager.start()) {
    fprintf(stderr, "zx: cannot start: %s\n", strerror(errno));
    rmdir(work.c_str());
    return 1;
  }
  std::vector<int32_t> segments;
  // A started segment counts as one: 10 bytes in segments of 4 give the indexes 0, 1 and 2. The
  // 64-bit counter keeps the product from wrapping near the 32-bit limit.
  for (uint64_t i = 0; i * segmentSize < size; ++i) segments.push_back(static_cast<int32_t>(i));
  if (order == "reverse") std::reverse(segments.begin(), segments.end());
  // Seeded afresh on each run, so two runs can deliver the segments in different orders.
  if (order == "random") std::shuffle(segments.begin(), segments.end(), std::mt19937{std::random_device{}()});
  std::vector<char> buffer(segmentSize);
  bool copied = true;
  for (int32_t index : segments) {
    // Widened before the multiplication: index 5 with segments of 1073741824 bytes starts at
    // 5368709120, which 32 bits cannot hold.
    const uint64_t offset = uint64_t{static_cast<uint32_t>(index)} * segmentSize;
    // The last segment may be short: with 10 bytes in segments of 4, index 2 starts at 8 and has 2
    // bytes.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(segmentSize, size - offset));
    // Both calls take an explicit offset, so segments can be written in any order without seeking.
    // A short read or write counts as a failure, because the segment must be complete before it is
    // announced.
    if (pread(in, buffer.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length) ||
        pwrite(out, buffer.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
      fprintf(stderr, "zx: cannot copy segment %d: %s\n", index, strerror(errno));
      copied = false;
      break;
    }
    // Announced only after its bytes are in the file, so the manager is never told of a segment
    // that is not there yet.
    manager.segmentWritten(index);
  }
  // After a failed copy the remaining segments will not be announced, so the manager is told to
  // stop before the wait below, which lasts as long as the state is kNew or kRunning.
  if (!copied) manager.stop();
  // kNew is waited out as well, so a state that has not yet moved on after start is not taken for
  // a result.
  while (manager.state() == dle::FileExtractManager::kRunning || manager.state() == dle::FileExtractManager::kNew)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int32_t state = manager.state();
  close(out);
  close(in);
  // The partial file goes first, since rmdir removes only an empty folder. This happens after
  // success and failure alike.
  unlink(partial.c_str());
  rmdir(work.c_str());
  if (state != dle::FileExtractManager::kFinished) {
    // A failed copy has already printed its own reason.
    if (copied) fprintf(stderr, "zx: overlapped extraction of %s failed\n", archive.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool lzma2 = false, flatten = false;
  uint32_t segmentSize = 0;
  std::string order = "forward";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--lzma2") {
      lzma2 = true;
    } else if (arg == "--flatten") {
      flatten = true;
    } else if (arg == "--overlapped") {
      char* end = nullptr;
      const unsigned long value = i + 1 < argc ? strtoul(argv[++i], &end, 10) : 0;
      // With no value after the option, end stays null. "4096k" leaves end at the k, and "-1"
      // wraps to a number far above the limit, so all three are refused.
      if (end == nullptr || *end != '\0' || value == 0 || value > kMaxSegmentSize)
        return Usage("--overlapped needs a segment size from 1 to " +
                     std::to_string(kMaxSegmentSize));
      segmentSize = static_cast<uint32_t>(value);
    } else if (arg == "--order") {
      // A missing value becomes an empty string, which matches none of the three orders and so
      // ends as a usage error.
      order = i + 1 < argc ? argv[++i] : "";
      if (order != "forward" && order != "reverse" && order != "random")
        return Usage("--order needs forward, reverse or random");
    } else if (arg == "--") {
      // Takes all the remaining arguments, which ends the outer loop too and allows names that
      // begin with a dash.
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return Usage("an archive and a folder are needed");
  // Zero means that --overlapped was not given, since the option itself refuses 0.
  if (segmentSize != 0 && flatten) return Usage("--flatten and --overlapped do not go together");
  // Installed before either way of unpacking starts, so that the engine's reasons reach standard
  // error.
  quenta::SetModuleLogCallback(PrintLine, nullptr);
  if (segmentSize != 0) return Overlapped(positional[0], positional[1], segmentSize, order, lzma2 ? 1 : 0);
  dle::UnzipHandler handler;
  // The same mode values as in the overlapped case: 1 for LZMA2 entries, 0 otherwise.
  handler.setEntryMode(lzma2 ? 1 : 0);
  if (!handler.extractArchive(positional[0].c_str(), positional[1].c_str(), flatten, -1)) {
    fprintf(stderr, "zx: extraction of %s failed\n", positional[0].c_str());
    return 1;
  }
  return 0;
}
