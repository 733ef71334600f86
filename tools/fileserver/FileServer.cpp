/*
 * Serves files below a root folder over HTTP and spoils chosen replies as the fault script asks.
 * Create has to succeed before Bind, and Bind before Listen, because each builds on the server set
 * up before it. HandleFile checks the path, opens the file, asks the script for a rule, settles
 * headers and range, and leaves most bodies to a provider that the library calls chunk by chunk.
 * The provider adds to a per-thread byte count, which Record reads on the same thread once the
 * reply is over.
 */
#include "FileServer.h"

#include "ServeLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ConnectionWorkers.h"
#include "Gzip.h"

namespace fileserver {

namespace {

const char* const kControlScript = "/__control/script";
const char* const kBodyType = "application/octet-stream";
constexpr size_t kChunk = 16384;

// What the reply to the request on this thread has sent so far; read by the logger, which runs
// on the same thread once the reply is written.
struct Sent {
  const httplib::Request* request = nullptr;
  uint64_t bytes = 0;
};
thread_local Sent sent;

// Owns the descriptor. Body providers share it through a shared_ptr, so the file stays open after
// HandleFile returns; -1 is allowed and not closed.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool HasParentSegment(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool ParseNumber(const std::string& text, uint64_t* out) {
  // strtoull alone would take leading blanks and signs and turn "-1" into a huge number. Past 64
  // bits it reports ERANGE; errno is cleared first because success leaves it as it was.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = value;
  return true;
}

// None sends the whole file, Unsatisfiable leads to a 416. ParseRange writes first and last only
// for Satisfiable, so the caller's whole-file values stand otherwise.
enum class RangeAsk { None, Satisfiable, Unsatisfiable };

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" against size; anything else (and
// several ranges) is answered with the whole file.
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t* first, uint64_t* last) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeAsk::None;
  const std::string spec = header.substr(prefix.size());
  size_t dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return RangeAsk::None;
  const std::string head = spec.substr(0, dash);
  const std::string tail = spec.substr(dash + 1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (head.empty()) {
    if (!ParseNumber(tail, &b)) return RangeAsk::None;
    // Ruling out size 0 keeps size - 1 from wrapping. "bytes=-500" of 2000 bytes gives 1500 to
    // 1999; a suffix longer than the file gives all of it.
    if (b == 0 || size == 0) return RangeAsk::Unsatisfiable;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return RangeAsk::Satisfiable;
  }
  if (!ParseNumber(head, &a)) return RangeAsk::None;
  if (tail.empty()) {
    b = std::numeric_limits<uint64_t>::max();
  } else if (!ParseNumber(tail, &b) || b < a) {
    return RangeAsk::None;
  }
  // Covers an empty file too, so size - 1 below cannot wrap. With 1000 bytes, "900-5000" becomes
  // 900 to 999 and "1000-" is unsatisfiable.
  if (a >= size) return RangeAsk::Unsatisfiable;
  *first = a;
  *last = std::min(b, size - 1);
  return RangeAsk::Satisfiable;
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Waits while the client keeps the connection open and the server runs.
void StallUntilGone(const httplib::Request& request, services::Stopper& stopper) {
  const int fd = services::FindConnectionSocket(request);
  while (!stopper.WaitFor(100)) {
    if (fd < 0) continue;
    pollfd entry = {fd, POLLRDHUP, 0};
    if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

}  // namespace

FileServer::FileServer(FaultScript& script, services::Recorder& recorder, uint64_t rate,
                       int keepAliveSeconds)
    : script_(script), recorder_(recorder), rate_(rate), keepAliveSeconds_(keepAliveSeconds) {}

FileServer::~FileServer() = default;

bool FileServer::Create(const std::string& root, const std::string& certificate,
                        const std::string& key, std::string* error) {
  char resolved[PATH_MAX];
  struct stat info;
  if (realpath(root.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    *error = "--root " + root + " is no folder";
    return false;
  }
  root_ = resolved;
  server_ = services::MakeServer(certificate, key, error);
  if (!server_) return false;
  server_->new_task_queue = [] { return new ConnectionWorkers(); };
  server_->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // An idle connection is closed after a second by default: a stopping server waits for its
  // connections, and clients that keep theirs in a cache reconnect when they come back.
  server_->set_keep_alive_timeout(keepAliveSeconds_);
  // Generous: on a loaded machine under a sanitizer a client can lag by seconds, and a server
  // that gave up on it would fail the download for the machine's sake.
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  server_->Post(kControlScript, [this](const httplib::Request& request,
                                       httplib::Response& response) {
    HandleControl(request, response);
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    HandleFile(request, response);
  });
  server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    Record(request, response);
  });
  return true;
}

int FileServer::Bind() { return server_->bind_to_any_port("127.0.0.1"); }

bool FileServer::Listen() { return server_->listen_after_bind(); }

void FileServer::Stop() {
  // Ending the listener alone is not enough: ConnectionWorkers waits for its connections, and a
  // stalled reply ends only when its client leaves or the stopper fires.
  stopper_.Stop();
  if (server_) server_->stop();
}

bool FileServer::Resolve(const std::string& path, std::string* file) const {
  char resolved[PATH_MAX];
  // realpath needs an existing file and follows links, so a link leading out of the root shows its
  // real place and fails the test below.
  if (realpath((root_ + path).c_str(), resolved) == nullptr) return false;
  const std::string found = resolved;
  // The slash matters: with root "/srv/a", "/srv/ab/x" would pass a bare prefix test. A root of
  // "/" already ends in one.
  const std::string inside = root_ == "/" ? root_ : root_ + "/";
  if (found.compare(0, inside.size(), inside) != 0) return false;
  *file = found;
  return true;
}

void FileServer::HandleControl(const httplib::Request& request, httplib::Response& response) {
  std::string error;
  if (!script_.Replace(request.body, &error)) {
    response.status = 400;
    response.set_content(error + "\n", "text/plain");
    return;
  }
  response.set_content("ok\n", "text/plain");
}

void FileServer::HandleFile(const httplib::Request& request, httplib::Response& response) {
  // Ranges are answered here, not by the library.
  const_cast<httplib::Request&>(request).ranges.clear();
  sent = Sent{&request, 0};
  const std::string& path = request.path;
  // A NUL would end the name early in the C calls, so the file opened would differ from the path
  // the script counts.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      HasParentSegment(path)) {
    response.status = 400;
    response.set_content("bad path\n", "text/plain");
    return;
  }
  std::string file;
  struct stat info;
  int fd = -1;
  if (Resolve(path, &file)) fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto handle = std::make_shared<FileHandle>(fd);
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }

  FaultRule rule;
  // Asked only now, so bad paths and missing files do not advance the script's counts; HEAD
  // requests do.
  const bool faulted = script_.Next(path, &rule);
  // Rate stands in for "no fault": the mode tests below also ask for faulted, and the speed falls
  // back to rate_.
  const FaultMode mode = faulted ? rule.mode : FaultMode::Rate;
  const uint64_t rate = faulted && mode == FaultMode::Rate ? rule.rate : rate_;
  if (faulted && mode == FaultMode::Status) {
    response.status = rule.status;
    if (!rule.retryAfter.empty()) response.set_header("Retry-After", rule.retryAfter);
    if (rule.status == 401) response.set_header("WWW-Authenticate", "Basic realm=\"velmora\"");
    response.set_content("status " + std::to_string(rule.status) + "\n", "text/plain");
    return;
  }

  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // Nanoseconds tell apart two writes within one second. Size 4096 and time 255 give "1000-ff";
  // the "another" fault adds 1 to the time and gives "1000-100", still a strong tag but a
  // different one.
  const uint64_t modified = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<uint64_t>(info.st_mtim.tv_nsec);
  std::string etag = "\"" + Hex(size) + "-" + Hex(modified) + "\"";
  if (faulted && mode == FaultMode::ETag) {
    if (rule.etag == "none") etag.clear();
    if (rule.etag == "weak") etag = "W/" + etag;
    if (rule.etag == "another") etag = "\"" + Hex(size) + "-" + Hex(modified + 1) + "\"";
  }
  if (!etag.empty()) response.set_header("ETag", etag);

  // Handled before the range code, so a Range header is not looked at and the body starts at byte
  // 0. A cut beyond the end shrinks to the file size.
  if (faulted && mode == FaultMode::Short) {
    // No length: the client can only take the end of the connection for the end of the file.
    const uint64_t cut = std::min<uint64_t>(rule.after, size);
    response.status = 200;
    response.set_content_provider(
        kBodyType, [handle, cut](size_t offset, httplib::DataSink& sink) {
          if (offset >= cut) {
            sink.done();
            return true;
          }
          char buffer[kChunk];
          const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChunk, cut - offset));
          const ssize_t n = pread(handle->fd(), buffer, chunk, static_cast<off_t>(offset));
          if (n <= 0) return false;
          if (!sink.write(buffer, static_cast<size_t>(n))) return false;
          sent.bytes += static_cast<uint64_t>(n);
          return true;
        });
    return;
  }
  const bool ignoreRange = faulted && mode == FaultMode::IgnoreRange;
  if (!ignoreRange) response.set_header("Accept-Ranges", "bytes");
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  const RangeAsk ask =
      ignoreRange ? RangeAsk::None
                  : ParseRange(request.get_header_value("Range"), size, &first, &last);
  if (ask == RangeAsk::Unsatisfiable) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  response.status = 200;
  if (ask == RangeAsk::Satisfiable) {
    response.status = 206;
    // Only the header is bent; the body still holds the bytes asked for. For 100-199 of 1000
    // bytes, "start" gives "bytes 101-200/1000" and "total" gives "bytes 100-199/1001". Replies
    // without a range are left alone.
    const bool wrong = faulted && mode == FaultMode::WrongRange;
    const uint64_t shift = wrong && !rule.wrongTotal ? 1 : 0;
    const uint64_t total = wrong && rule.wrongTotal ? size + 1 : size;
    response.set_header("Content-Range", "bytes " + std::to_string(first + shift) + "-" +
                                             std::to_string(last + shift) + "/" +
                                             std::to_string(total));
  }
  const uint64_t length = size == 0 ? 0 : last - first + 1;
  // TakeFlip stands last because it uses up one of the rule's answers, and only a GET that carries
  // the byte may cost one. The subtraction follows the >= test so it cannot wrap: offset 150 in
  // range 100-199 gives 50, below the length 100.
  const bool flip = faulted && mode == FaultMode::Flip && request.method == "GET" &&
                    rule.offset >= first && rule.offset - first < length &&
                    script_.TakeFlip(rule);

  // The range is cut first and packed afterwards, all in memory, so Content-Range speaks of
  // unpacked bytes. rule.encoding is only a label: the body is packed the same way whatever it
  // says.
  if (faulted && mode == FaultMode::Gzip) {
    std::string plain(length, '\0');
    ssize_t n = length == 0 ? 0 : pread(fd, &plain[0], length, static_cast<off_t>(first));
    std::string packed;
    if (n != static_cast<ssize_t>(length) || !services::Gzip(plain, &packed)) {
      response.status = 500;
      response.set_content("cannot read or pack the file\n", "text/plain");
      return;
    }
    response.set_header("Content-Encoding", rule.encoding);
    response.set_content(packed, kBodyType);
    return;
  }
  if (length == 0) {
    response.set_content("", kBodyType);
    return;
  }

  using Clock = std::chrono::steady_clock;
  auto begun = std::make_shared<Clock::time_point>();
  services::Stopper& stopper = stopper_;
  response.set_content_provider(
      length, kBodyType,
      [handle, begun, faulted, flip, rule, mode, rate, first, &stopper, &request](
          size_t offset, size_t left, httplib::DataSink& sink) {
        if (offset == 0) *begun = Clock::now();
        size_t chunk = std::min(left, kChunk);
        // after counts body bytes, not file offsets. Unpaced, 20000 sends 16384, then 3616 bytes,
        // then fails at offset 20000. If after is not below the body length, the reply goes out
        // whole.
        if (faulted && (mode == FaultMode::Drop || mode == FaultMode::Stall)) {
          if (offset >= rule.after) {
            if (mode == FaultMode::Stall) StallUntilGone(request, stopper);
            return false;  // the connection closes mid-body
          }
          chunk = static_cast<size_t>(std::min<uint64_t>(chunk, rule.after - offset));
        }
        // At 100000 bytes per second a chunk is at most 5000 bytes, 50 ms worth, and the one at
        // offset 5000 is due 50 ms after the start. Below 20 the division gives 0, hence the
        // minimum of one byte. A chunk already due is not delayed, so a reply that fell behind
        // catches up.
        if (rate > 0) {
          // Paced from the start of this reply: time idle before it earns nothing.
          chunk = static_cast<size_t>(std::min<uint64_t>(chunk, std::max<uint64_t>(1, rate / 20)));
          const auto due = *begun + std::chrono::microseconds(offset * 1000000ULL / rate);
          const auto wait =
              std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
          if (wait > 0 && stopper.WaitFor(static_cast<int>(wait))) return false;
        }
        char buffer[kChunk];
        const uint64_t at = first + offset;
        ssize_t n = pread(handle->fd(), buffer, chunk, static_cast<off_t>(at));
        // 0 means the file has shrunk since fstat: the announced length cannot be met, so the
        // reply is broken off.
        if (n <= 0) return false;
        // Tested against the bytes read, not those asked for, so after a short read the byte is
        // still met in a later chunk. With at 16384, offset 20000 is index 3616.
        if (flip && rule.offset >= at &&
            rule.offset < at + static_cast<uint64_t>(n)) {
          buffer[rule.offset - at] = static_cast<char>(~buffer[rule.offset - at]);
        }
        if (!sink.write(buffer, static_cast<size_t>(n))) return false;
        sent.bytes += static_cast<uint64_t>(n);
        return true;
      });
}

void FileServer::Record(const httplib::Request& request, const httplib::Response& response) {
  if (request.path == kControlScript) return;
  Json::Value line(Json::objectValue);
  line["method"] = request.method;
  line["path"] = request.path;
  line["range"] = request.get_header_value("Range");
  line["status"] = response.status;
  uint64_t bytes = 0;
  if (request.method != "HEAD") {
    // A body set directly counts at its full size. A streamed one counts what the sink took, so a
    // dropped reply shows fewer bytes than announced; if HandleFile did not run for this request,
    // the pointers differ and the count is 0.
    bytes = !response.body.empty() ? response.body.size()
                                   : (sent.request == &request ? sent.bytes : 0);
  }
  line["bytes"] = static_cast<Json::UInt64>(bytes);
  line["connection"] = static_cast<Json::UInt64>(ConnectionWorkers::CurrentConnection());
  // A later request on this thread could sit at the same address, and the pointer test would then
  // credit it with these bytes.
  sent = Sent{};
  recorder_.Write(std::move(line));
}

}  // namespace fileserver
