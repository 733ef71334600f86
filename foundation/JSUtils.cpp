/*
 * Runs a JavaScript function in a separate helper process and exchanges length-prefixed byte
 * strings with it. ExecuteJSFunction checks the caps, encodes the request and passes it to
 * RunHelper, which feeds the child, collects its output and watches time and memory in one loop. A
 * Run brings the outcome back: either a failure text set on this side, or a decoded response whose
 * log lines are replayed before its result is handed over. The encode and decode functions must
 * change in pairs, because nothing in the bytes names a field and order alone gives them meaning.
 */
#include "JSUtils.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "LogCallback.h"
#include "SourceFiles.h"
#include "platform/Process.h"
#include "platform/ProcessWatch.h"
#include "platform/Settings.h"

namespace JSUtils {

namespace wire {

namespace {

// Four characters without a terminating zero, so each use has to pass the length 4.
constexpr char kMagic[4] = {'V', 'J', 'S', '1'};

void PutU32(std::string* out, uint32_t value) {
  // Shifting fixes the byte order whatever the machine uses: 258 goes out as 00 00 01 02.
  char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                   static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(bytes, 4);
}

void PutText(std::string* out, const std::string& text) {
  // The length field holds 32 bits, so a text must be checked against its cap before it gets here.
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Reads from a byte string with every length checked against what is left and a cap.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  bool Magic() {
    // pos_ never passes the end, so this unsigned subtraction cannot wrap; the other reads rely on
    // the same rule.
    if (bytes_.size() - pos_ < 4 || std::memcmp(bytes_.data() + pos_, kMagic, 4) != 0) return false;
    pos_ += 4;
    return true;
  }
  bool U32(uint32_t* value) {
    if (bytes_.size() - pos_ < 4) return false;
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // higher bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    *value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    pos_ += 4;
    return true;
  }
  bool Byte(unsigned char* value) {
    if (pos_ >= bytes_.size()) return false;
    *value = static_cast<unsigned char>(bytes_[pos_++]);
    return true;
  }
  bool Text(size_t cap, std::string* out) {
    uint32_t length = 0;
    // The length is compared with what is left rather than added to pos_, so a huge claimed length
    // cannot overflow the check.
    if (!U32(&length) || length > cap || bytes_.size() - pos_ < length) return false;
    out->assign(bytes_, pos_, length);
    pos_ += length;
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  // A reference, not a copy: the byte string must outlive the reader.
  const std::string& bytes_;
  size_t pos_ = 0;
};

}  // namespace

bool WithinCaps(const Request& request) {
  if (request.script.size() > kMaxScript || request.functionName.size() > kMaxFunctionName ||
      request.arguments.size() > kMaxArguments)
    return false;
  for (const auto& argument : request.arguments) {
    if (argument.size() > kMaxArgument) return false;
  }
  return true;
}

std::string EncodeRequest(const Request& request) {
  std::string out(kMagic, 4);
  PutText(&out, request.script);
  PutText(&out, request.functionName);
  PutU32(&out, static_cast<uint32_t>(request.arguments.size()));
  for (const auto& argument : request.arguments) PutText(&out, argument);
  return out;
}

// Decodes into a local request, so out keeps its old value on every failure.
bool DecodeRequest(const std::string& bytes, Request* out) {
  if (bytes.size() > kMaxRequest) return false;
  Reader reader(bytes);
  Request request;
  uint32_t count = 0;
  if (!reader.Magic() || !reader.Text(kMaxScript, &request.script) ||
      !reader.Text(kMaxFunctionName, &request.functionName) || !reader.U32(&count) ||
      count > kMaxArguments)
    return false;
  // Safe to size from the input only because count was held to kMaxArguments above.
  request.arguments.resize(count);
  for (auto& argument : request.arguments) {
    if (!reader.Text(kMaxArgument, &argument)) return false;
  }
  if (!reader.AtEnd()) return false;
  *out = std::move(request);
  return true;
}

std::string EncodeResponse(const Response& response) {
  std::string out(kMagic, 4);
  out.push_back(response.success ? 1 : 0);
  PutText(&out, response.result);
  PutU32(&out, static_cast<uint32_t>(response.log.size()));
  for (const auto& line : response.log) {
    // A negative level wraps here, -1 to 4294967295, and the decoder then refuses the whole reply
    // because it accepts at most 100.
    PutU32(&out, static_cast<uint32_t>(line.level));
    PutText(&out, line.text);
  }
  return out;
}

bool DecodeResponse(const std::string& bytes, Response* out) {
  if (bytes.size() > kMaxResponse) return false;
  Reader reader(bytes);
  Response response;
  unsigned char success = 0;
  uint32_t count = 0;
  if (!reader.Magic() || !reader.Byte(&success) || success > 1 ||
      !reader.Text(kMaxResult, &response.result) || !reader.U32(&count) || count > kMaxLogLines)
    return false;
  response.success = success == 1;
  response.log.resize(count);
  for (auto& line : response.log) {
    uint32_t level = 0;
    // The line text has no tighter cap of its own; the size check on the whole reply already
    // bounds it.
    if (!reader.U32(&level) || level > 100 || !reader.Text(kMaxResponse, &line.text)) return false;
    line.level = static_cast<int>(level);
  }
  if (!reader.AtEnd()) return false;
  *out = std::move(response);
  return true;
}

}  // namespace wire

namespace {

constexpr const char kTag[] = "JSUtils";
constexpr const char kCallError[] = "JSFunctionCallError|";
// How often the helper's resident size is looked at.
constexpr int kWatchIntervalMs = 20;

// The runner beside this program; run as root, from where root alone can change it (see
// SourceFiles::FileToUse).
std::string HelperPath(quenta::Logger* logger) {
  // A path configured through ToolPath wins and is used as it stands, without going through
  // FileToUse.
  const std::string configured = platform::ToolPath("jsrunner", "");
  if (!configured.empty()) return configured;
  const std::string folder = platform::ExecutableFolder();
  if (folder.empty()) return std::string();
  std::string reason;
  const std::string path =
      SourceFiles::FileToUse(folder == "/" ? "/jsrunner" : folder + "/jsrunner", &reason);
  // The empty path returned after this makes RunHelper report kReasonUnavailable.
  if (path.empty()) quenta::LibLog(logger, 50, kTag, "JS Error: %s", reason.c_str());
  return path;
}

struct Run {
  wire::Response response;
  std::string failure;  // a reason of the header when the helper gave no usable answer
};

// Resetting to -1 makes a second call harmless and tells the watch loop which pipes are still
// open.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads what the output holds now. False at end of file or on an error.
bool ReadAvailable(int fd, std::string* out) {
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      // Tested after the append, so the text can exceed the cap by up to one buffer; the caller
      // uses that size to tell an oversized reply from end of file.
      if (out->size() > wire::kMaxResponse) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Drained for now. The loop counts on a non-blocking descriptor, as a blocking one would hold
    // up the limit checks.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Starts the helper, hands it the request and watches it until it ends or breaks a limit. The
// child is always reaped and every descriptor closed before this returns.
void RunHelper(const std::string& helper, const std::string& request, const Limits& limits,
               Run* run, quenta::Logger* logger) {
  platform::SpawnRequest spawn;
  spawn.path = helper;
  spawn.environment = std::vector<std::string>();  // nothing of ours reaches the script's process
  spawn.outputToNull = true;
  spawn.workingDirectory = "/";
  platform::PipedChild child;
  int error = 0;
  if (helper.empty() || helper[0] != '/' || !platform::SpawnPiped(spawn, &child, &error)) {
    quenta::LibLog(logger, 50, kTag, "JS Error: Could not start the script runner %s: %s",
                   helper.c_str(), std::strerror(error != 0 ? error : ENOENT));
    run->failure = kReasonUnavailable;
    return;
  }

  using Clock = std::chrono::steady_clock;
  // A limit of zero or less becomes 1 ms. The steady clock keeps the deadline unaffected by
  // changes to the system time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limits.timeLimitMs, 1));
  std::string output;
  size_t sent = 0;
  bool reaped = false;
  int status = 0;
  while (true) {
    uint64_t resident = 0;
    // Sampled once per pass; when the size cannot be read, the pass goes on with the time limit
    // alone.
    if (platform::ResidentBytes(child.pid, &resident) && resident > limits.memoryLimitBytes) {
      quenta::LibLog(logger, 50, kTag,
                     "JS Error: The script runner used %llu bytes, more than its limit of %llu.",
                     static_cast<unsigned long long>(resident),
                     static_cast<unsigned long long>(limits.memoryLimitBytes));
      run->failure = kReasonMemory;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      quenta::LibLog(logger, 50, kTag, "JS Error: The script did not finish within %d ms.",
                     limits.timeLimitMs);
      run->failure = kReasonTimeout;
      break;
    }
    if (child.output < 0) {
      // The reply is complete; the helper only has to exit.
      platform::SpawnResult ended;
      const int wait = static_cast<int>(std::min<long long>(left, kWatchIntervalMs));
      const auto outcome = platform::WaitForChildFor(child.pid, wait, &ended);
      if (outcome == platform::WaitOutcome::Ended) {
        reaped = true;
        // A helper that did not exit normally gets -1, which the status test at the end treats as
        // a failure.
        status = ended.exited ? ended.exitStatus : -1;
        break;
      }
      if (outcome == platform::WaitOutcome::Failed) {
        run->failure = kReasonFailed;
        break;
      }
      continue;
    }

    struct pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {child.output, POLLIN, 0};
    if (child.input >= 0) fds[count++] = {child.input, POLLOUT, 0};
    // Waits 20 ms at most, so both limits are looked at again even when neither pipe moves. After
    // EINTR the revents are still 0 and the pass does nothing.
    int ready = poll(fds, count, static_cast<int>(std::min<long long>(left, kWatchIntervalMs)));
    if (ready < 0 && errno != EINTR) {
      run->failure = kReasonFailed;
      break;
    }
    // Any event counts, including an error or hang-up, so a closed pipe shows up as a failed send
    // and is not polled again.
    if (child.input >= 0 && count == 2 && fds[1].revents != 0) {
      long n = platform::SendToChild(child.input, request.data() + sent, request.size() - sent);
      // A send may take only part of the request; sent marks where the next pass resumes.
      if (n > 0) sent += static_cast<size_t>(n);
      // A helper that stopped reading will answer or end by itself; it is watched either way.
      if (n < 0 || sent == request.size()) CloseFd(&child.input);
    }
    if (fds[0].revents != 0 && !ReadAvailable(child.output, &output)) {
      if (output.size() > wire::kMaxResponse) {
        quenta::LibLog(logger, 50, kTag, "JS Error: The script runner's reply is too long.");
        run->failure = kReasonFailed;
        break;
      }
      // Setting the output to -1 moves the loop to its second phase, waiting for the exit under
      // the same limits.
      CloseFd(&child.output);
    }
  }
  CloseFd(&child.input);
  CloseFd(&child.output);
  // Every break that leaves the child unreaped has set run->failure first, so the output needs no
  // decoding.
  if (!reaped) {
    platform::KillAndReap(child.pid);
    return;
  }
  // A reply counts only with exit status 0, even if its bytes would decode.
  if (status != 0 || !wire::DecodeResponse(output, &run->response)) {
    quenta::LibLog(logger, 50, kTag, "JS Error: The script runner ended with status %d and %s.",
                   status, output.empty() ? "no reply" : "an invalid reply");
    run->failure = kReasonFailed;
  }
}

}  // namespace

bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       quenta::Logger* logger) {
  return ExecuteJSFunction(script, functionName, arguments, result, Limits(), logger);
}

bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       const Limits& limits, quenta::Logger* logger) {
  // result must not be the same string as script, functionName or an argument, because it is
  // emptied before they are copied.
  result.clear();
  wire::Request request{script, functionName, arguments};
  if (!wire::WithinCaps(request)) {
    quenta::LibLog(logger, 50, kTag,
                   "JS Error: The script or its arguments exceed the runner's size limits.");
    result = std::string(kCallError) + kReasonTooLarge;
    return false;
  }
  Run run;
  RunHelper(HelperPath(logger), wire::EncodeRequest(request), limits, &run, logger);
  if (!run.failure.empty()) {
    // Gives for example "JSFunctionCallError|timeout".
    result = kCallError + run.failure;
    return false;
  }
  // Passed through "%s" so that percent signs in the helper's text are not taken as format
  // directives.
  for (const auto& line : run.response.log)
    quenta::LibLog(logger, line.level, kTag, "%s", line.text.c_str());
  // Moved over on failure too, since the helper's error text travels in the same field.
  result = std::move(run.response.result);
  return run.response.success;
}

}  // namespace JSUtils
