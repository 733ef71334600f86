// dle-get: downloads one file with the download engine, in parallel segments that resume.
//
//   dle-get [--threads N] [--segment BYTES] [--single] [--no-adaptive] [--cobalto]
//           [--tail-first] [--name FILE] [--ca-file FILE] [--root DIR] URL FOLDER
//
// Prints "progress <written> <total>" for every progress report and ends with
// "done <path> <bytes> <ms>" (exit 0) or "error <code> <extended> <message>" (exit 1). A download
// that pauses on an error is stopped with its files kept, so the same command resumes it. --root
// is the folder that stands for the system's root (default ./dle-root): the engine log lands
// under it. Exit status 2: bad arguments.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "DownloadLibrary.h"
#include "DownloadProgress.h"
#include "EngineTextUtils.h"
#include "ToolSettings.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: dle-get [OPTION]... URL FOLDER\n"
    "Downloads URL into FOLDER with the download engine, in parallel segments that\n"
    "resume: run the same command again to go on with a download that stopped.\n"
    "  --threads N      connections, 1 to 64; the engine takes 1 to 15 (default 12)\n"
    "  --segment BYTES  segment size, 1 to 4194304 (default 2097152)\n"
    "  --single         one stream, without asking for the size first\n"
    "  --no-adaptive    keep the number of connections as it started\n"
    "  --cobalto        read each segment whole before writing it, no pauses\n"
    "  --tail-first     fetch the file's last segment first\n"
    "  --name FILE      the downloaded file's name (default: from the URL)\n"
    "  --ca-file FILE   trust the CA certificates (PEM) in FILE too\n"
    "  --root DIR       the folder that stands for the system's root, where the\n"
    "                   engine log lands (default ./dle-root)\n"
    "  --help           print this help and exit\n"
    "Prints \"progress WRITTEN TOTAL\" lines, then \"done PATH BYTES MS\" or\n"
    "\"error CODE EXTENDED MESSAGE\".\n"
    "Exit status: 0 downloaded, 1 failed, 2 usage error.\n";

// Returns the exit status so that main can leave with it in one statement.
int Usage(const std::string& reason) {
  std::fprintf(stderr, "dle-get: %s\n%s", reason.c_str(), kUsageText);
  return kUsage;
}

// Digits only, from 1 to max.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* value) {
  // Parsed into a local first: on a refusal *value keeps what it held, here the request's default.
  uint64_t result = 0;
  if (text.empty() || !dle::parseDecimalDigits(text.data(), text.size(), result) || result == 0 ||
      result > max) {
    return false;
  }
  *value = result;
  return true;
}

// What the engine reports, waited for by the main thread.
class Reports : public dle::IDleIntercept {
 public:
  // The total is fixed here. With --single the size is not asked for, so the progress lines show 0
  // as the total.
  explicit Reports(uint64_t total) : total_(total) {}

  // Works under lock_ because main may be in Wait() or Close() at the same time. The lines are
  // printed under it too, so they cannot run into each other.
  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Tested under the lock that Close() takes: once Close() has returned, no call prints or
    // changes the result.
    if (closed_) return 0;
    if (kind == dle::kInterceptProgress && data != nullptr &&
        size >= sizeof(dle::DownloadProgress)) {
      const auto* progress = static_cast<const dle::DownloadProgress*>(data);
      std::printf("progress %llu %llu\n", static_cast<unsigned long long>(progress->bytes),
                  static_cast<unsigned long long>(total_));
      // Output to a pipe is buffered in blocks, so without the flush a reading program would see
      // the progress late.
      std::fflush(stdout);
    } else if (kind == dle::kInterceptFilePublished && data != nullptr) {
      // The length comes from size, so the path needs no NUL at its end.
      path_.assign(static_cast<const char*>(data), size);
      finished_ = true;
      ended_.notify_all();
    } else if (kind == dle::kInterceptStatus && data != nullptr) {
      // Copied, so that main can read the status after this call has returned.
      status_ = *static_cast<const dle::DownloadErrorStatus*>(data);
      failed_ = true;
      ended_.notify_all();
    }
    return 0;
  }

  // Waits for the end: true when the file was published.
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The condition is tested before sleeping, so an end reported before Wait() was called is not
    // missed. There is no time limit: one of the two reports must come.
    ended_.wait(hold, [this] { return finished_ || failed_; });
    // A failure wins when both have been reported by the time the wait ends.
    return finished_ && !failed_;
  }
  // No line after this one: the engine may still report progress after the end, and a caller
  // reads the last line as the result.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  std::string path() {
    std::lock_guard<std::mutex> hold(lock_);
    return path_;
  }
  dle::DownloadErrorStatus status() {
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
  }

 private:
  // Guards all the members below except total_, which does not change after construction.
  std::mutex lock_;
  std::condition_variable ended_;
  uint64_t total_;
  bool finished_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string path_;
  dle::DownloadErrorStatus status_;
};

// The result line goes to standard output, where "done" would go. Standard error carries usage
// errors and failures met before the download is set up.
int Error(const dle::DownloadErrorStatus& status) {
  std::printf("error %d %lld %s\n", status.code, static_cast<long long>(status.extendedCode),
              status.message.c_str());
  std::fflush(stdout);
  return kFailure;
}


}  // namespace

int main(int argc, char** argv) {
  dle::DownloadRequest request;
  // An alias into the request: the options below write straight into what init() receives.
  dle::DownloadPreference& preference = request.preference;
  std::string caFile;
  std::string root = "dle-root";
  std::string positional[2];
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves the loop's own i, so the value is not read again as an argument. It is taken whatever
    // it looks like: "--name --single" names the file "--single".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    // Acts where it stands: a bad option before it ends the program first, and whatever follows it
    // is not looked at.
    if (argument == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (argument == "--threads") {
      // The 64 is the tool's own limit; a value within it goes to the engine unchanged.
      if (!value(&text) || !ParseCount(text, 64, &preference.threadCount)) {
        return Usage("--threads needs a count from 1 to 64");
      }
    } else if (argument == "--segment") {
      if (!value(&text) || !ParseCount(text, 4194304, &preference.segmentSize)) {
        return Usage("--segment needs a size in bytes up to 4194304");
      }
    } else if (argument == "--single") {
      preference.isSingleStreamFileDownload = true;
    } else if (argument == "--no-adaptive") {
      request.adaptiveConnectionCount = false;
    } else if (argument == "--cobalto") {
      preference.CobaltoDownload = true;
    } else if (argument == "--tail-first") {
      preference.downloadTailFirst = true;
    } else if (argument == "--name") {
      if (!value(&request.targetFileName) || request.targetFileName.empty()) {
        return Usage("--name needs a file name");
      }
    } else if (argument == "--ca-file") {
      if (!value(&caFile)) return Usage("--ca-file needs a file");
    } else if (argument == "--root") {
      if (!value(&root) || root.empty()) return Usage("--root needs a folder");
    } else if (!argument.empty() && argument[0] == '-') {
      // A lone "-" ends up here too, while an empty argument counts as the URL or the folder.
      return Usage("unknown option " + argument);
    } else if (positionals < 2) {
      positional[positionals++] = argument;
    } else {
      return Usage("one URL and one folder only");
    }
  }
  if (positionals != 2) return Usage("a URL and a folder are needed");

  // Comes before the first engine call, so that the engine never starts without the chosen root.
  if (!dle_cli::InstallToolSettings("dle-get", root, caFile)) return kFailure;
  request.serverfullpath = positional[0];
  // Must exist already: Absolute() resolves the path but, unlike the root folder, nothing creates
  // it.
  request.targetFolder = dle_cli::Absolute(positional[1]);
  if (request.targetFolder.empty()) {
    std::fprintf(stderr, "dle-get: no folder %s: %s\n", positional[1].c_str(), std::strerror(errno));
    return kFailure;
  }

  dle::DownloadLibraryRef library = nullptr;
  dle::initializeDownloadLibrary(&library);
  dle::DownloaderHandle* handle = nullptr;
  // Without a downloader only the library is left to close, so this path does not share the
  // cleanup at the end.
  if (dle::createFileDownloader(&library, &handle) != 0) {
    std::fprintf(stderr, "dle-get: the engine cannot make a downloader\n");
    dle::closeDownloadLibrary(&library);
    return kFailure;
  }
  // The time printed at the end includes init() and the size request, not only the transfer.
  const auto started = std::chrono::steady_clock::now();
  dle::DownloadErrorStatus status;
  // Stays a failure unless the branch for a published file sets it to 0.
  int result = kFailure;
  uint64_t total = 0;
  bool ranges = false;
  // The size is asked for only after init() has succeeded, and not at all with --single, where
  // total stays 0.
  if (dle::init(handle, &request) != 0 ||
      (!preference.isSingleStreamFileDownload && dle::getFileSize(handle, &total, &ranges) != 0)) {
    dle::getStatus(handle, &status);
    result = Error(status);
  } else {
    Reports reports(total);
    for (int32_t kind : {dle::kInterceptProgress, dle::kInterceptFilePublished,
                         dle::kInterceptStatus}) {
      // Registered before run(), because an end reported earlier would be lost and Wait() would
      // then block for ever.
      dle::addIntercept(handle, kind, &reports);
    }
    const bool ran = dle::run(handle) == 0;
    // When run() fails, Wait() is skipped, since no report may ever come to end it.
    const bool published = ran && reports.Wait();
    // Must come before any result is printed, or a late progress line could follow the "done" or
    // "error" line.
    reports.Close();
    if (!ran) {
      // A refused run() leaves its reason in the handle; a download that failed later brought it
      // through the intercept, as the last branch uses.
      dle::getStatus(handle, &status);
      result = Error(status);
    } else if (published) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
      const std::string path = reports.path();
      struct stat info;
      // The size is that of the file on disk, not the last reported progress, and -1 when the file
      // cannot be examined.
      const long long bytes = stat(path.c_str(), &info) == 0 ? info.st_size : -1;
      std::printf("done %s %lld %lld\n", path.c_str(), bytes, static_cast<long long>(elapsed));
      std::fflush(stdout);
      result = 0;
    } else {
      result = Error(reports.status());
    }
    // The intercepts go with this scope: nothing may call them afterwards.
    dle::stop(handle);
  }
  // The downloader is closed before the library it was made from. Both the failed and the
  // successful path come through here.
  dle::closeFileDownloader(&handle);
  dle::closeDownloadLibrary(&library);
  return result;
}
