// dle-valgen: writes the validation-information document of a data file, the document the
// download engine checks each segment of that file against.
//
//   dle-valgen DATA OUT [--segment-size N] [--algorithm TYPE1|TYPE2]
//
// N is the segment size in bytes, 1 to 67108864 (default 2097152); TYPE1 is MD5, TYPE2 SHA-256
// (default). OUT is replaced atomically; a link at OUT is replaced, never written through.
// Exit status: 0 written, 1 failure, 2 usage error. Reasons go to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "ValidatorBase.h"
#include "ValidatorFactory.h"
#include "platform/RegularFile.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr uint32_t kDefaultSegmentSize = 2u * 1024u * 1024u;

int64_t PrintLine(uint64_t level, const char* /*module*/, const char* /*tag*/,
                  const char* /*text1*/, const char* /*text2*/, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int64_t PrintLine(uint64_t level, const char* /*module*/, const char* /*tag*/,
                  const char* /*text1*/, const char* /*text2*/, const char* format, ...) {
  if (level < 40) return 0;  // only warnings and errors explain a failure
  std::fputs("dle-valgen: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return 0;
}

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: dle-valgen [OPTION]... DATA OUT\n"
               "Writes to OUT the validation document of the file DATA: the digest of each\n"
               "segment, which the download engine checks every segment against. OUT is\n"
               "replaced atomically; a link at OUT is replaced, never written through.\n"
               "  --segment-size N          segment size in bytes, 1 to %u\n"
               "                            (default %u)\n"
               "  --algorithm TYPE1|TYPE2   TYPE1: MD5, TYPE2: SHA-256 (default)\n"
               "  --help                    print this help and exit\n"
               "  --                        the arguments after it are DATA and OUT\n"
               "Exit status: 0 written, 1 failure, 2 usage error.\n",
               dle::ValidatorBase::kMaxSegmentSize, kDefaultSegmentSize);
}

int Usage(const std::string& reason) {
  std::fprintf(stderr, "dle-valgen: %s\n", reason.c_str());
  PrintUsage(stderr);
  return kUsage;
}

// Plain decimal digits only: "2M", "-1" or " 5" are mistakes to report, not to guess at.
bool ParseSegmentSize(const std::string& text, uint32_t* size) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > dle::ValidatorBase::kMaxSegmentSize) return false;
  *size = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  uint32_t segmentSize = kDefaultSegmentSize;
  std::string algorithm = "TYPE2";
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--help") {
      PrintUsage(stdout);
      return 0;
    } else if (!optionsEnded && (arg == "--segment-size" || arg == "--algorithm")) {
      if (i + 1 >= argc) return Usage(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--algorithm") {
        if (value != "TYPE1" && value != "TYPE2") return Usage("unknown algorithm: " + value);
        algorithm = value;
      } else if (!ParseSegmentSize(value, &segmentSize)) {
        return Usage("invalid segment size: " + value);
      }
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option: " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) return Usage("DATA and OUT are needed");
  const std::string& data = paths[0];
  const std::string& out = paths[1];

  quenta::SetModuleLogCallback(&PrintLine, nullptr);

  // A document for an empty file could never be read back: say so instead of writing it.
  platform::RegularFileOptions options;
  options.followLinks = true;
  std::string error;
  struct stat info;
  const int fd = platform::OpenRegularFile(data, options, &error, &info);
  if (fd < 0) {
    std::fprintf(stderr, "dle-valgen: %s: %s\n", data.c_str(), error.c_str());
    return kFailure;
  }
  close(fd);
  if (info.st_size == 0) {
    std::fprintf(stderr, "dle-valgen: %s: the file is empty\n", data.c_str());
    return kFailure;
  }

  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> validator(factory.createFromType(algorithm));
  if (!validator || !validator->createSignatureFile(data, out, segmentSize)) {
    std::fprintf(stderr, "dle-valgen: could not write %s\n", out.c_str());
    return kFailure;
  }
  return 0;
}
