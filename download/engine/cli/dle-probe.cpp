// dle-probe: asks a server what the download engine would learn before a download: the file's
// size, its ETag and whether byte ranges are served.
//
//   dle-probe [--head-url URL] [--ca-file FILE] [--root DIR] URL
//
// --head-url names another address whose path the HEAD requests use; --ca-file adds trusted CA
// certificates (PEM) to the system store; --root is the folder that stands for the system's root
// (default ./dle-root), so the engine log lands under it and never in the system's folders.
// Prints "size <n>", "etag <value>" and "ranges yes|no". Exit status: 0 answered, 1 the engine
// failed (its status code and message on standard error), 2 usage error.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "DownloadLibrary.h"
#include "ToolSettings.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: dle-probe [OPTION]... URL\n"
    "Asks the server what the download engine learns before a download and prints\n"
    "\"size N\", \"etag VALUE\" and \"ranges yes|no\".\n"
    "  --head-url URL   make the HEAD requests for URL's path instead\n"
    "  --ca-file FILE   trust the CA certificates (PEM) in FILE too\n"
    "  --root DIR       the folder that stands for the system's root, where the\n"
    "                   engine log lands (default ./dle-root)\n"
    "  -h, --help       print this help and exit\n"
    "Exit status: 0 answered, 1 the engine failed (its status on standard error),\n"
    "2 usage error.\n";

int Usage(const std::string& reason) {
  std::fprintf(stderr, "dle-probe: %s\n%s", reason.c_str(), kUsageText);
  return kUsage;
}

// Keeps the ETag the engine reports while it learns the size.
class EtagIntercept : public dle::IDleIntercept {
 public:
  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    if (kind != dle::kInterceptETag || data == nullptr) return 0;
    static const std::string kPrefix = "The value of ETAG for the file is ";
    const std::string text(static_cast<const char*>(data), size);
    std::lock_guard<std::mutex> hold(lock_);
    etag_ = text.compare(0, kPrefix.size(), kPrefix) == 0 ? text.substr(kPrefix.size()) : text;
    return 0;
  }
  std::string etag() {
    std::lock_guard<std::mutex> hold(lock_);
    return etag_;
  }

 private:
  std::mutex lock_;
  std::string etag_;
};

int Fail(dle::DownloaderHandle* handle, const char* step) {
  dle::DownloadErrorStatus status;
  if (handle != nullptr) dle::getStatus(handle, &status);
  std::fprintf(stderr, "dle-probe: %s failed: status %d: %s\n", step, status.code,
               status.message.c_str());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string headUrl;
  std::string caFile;
  std::string root = "dle-root";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (argument == "--head-url") {
      if (!value(&headUrl)) return Usage("--head-url needs a URL");
    } else if (argument == "--ca-file") {
      if (!value(&caFile)) return Usage("--ca-file needs a file");
    } else if (argument == "--root") {
      if (!value(&root) || root.empty()) return Usage("--root needs a folder");
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (!argument.empty() && argument[0] == '-') {
      return Usage("unknown option " + argument);
    } else if (url.empty()) {
      url = argument;
    } else {
      return Usage("one URL only");
    }
  }
  if (url.empty()) return Usage("no URL");

  if (!dle_cli::InstallToolSettings("dle-probe", root, caFile)) return kFailure;

  dle::DownloadLibraryRef library = nullptr;
  if (dle::initializeDownloadLibrary(&library) != 0) return Fail(nullptr, "initializeDownloadLibrary");
  dle::DownloaderHandle* handle = nullptr;
  if (dle::createFileDownloader(&library, &handle) != 0) {
    dle::closeDownloadLibrary(&library);
    return Fail(nullptr, "createFileDownloader");
  }
  EtagIntercept etag;
  dle::addIntercept(handle, dle::kInterceptETag, &etag);

  dle::DownloadRequest request;
  request.serverfullpath = url;
  request.serverfullpathForHeadCall = headUrl;
  request.targetFolder = platform::GetSettings().root;
  int result = 0;
  uint64_t size = 0;
  bool ranges = false;
  if (dle::init(handle, &request) != 0) {
    result = Fail(handle, "init");
  } else if (dle::getFileSize(handle, &size, &ranges) != 0) {
    result = Fail(handle, "getFileSize");
  } else {
    std::printf("size %llu\netag %s\nranges %s\n", static_cast<unsigned long long>(size),
                etag.etag().c_str(), ranges ? "yes" : "no");
  }
  dle::closeFileDownloader(&handle);
  dle::closeDownloadLibrary(&library);
  return result;
}
