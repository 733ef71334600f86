// Runs the library's helper tool and reads its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/Process.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Marks the field borders in the tool's output. ParseToolAnswer searches for it as a whole, so the
// tool must write exactly this text, and a value that contained it would be cut in two.
const char kSeparator[] = "@KeyChainSeparator@";

// The leading decimal integer after white space, if there is one.
bool LeadingInteger(const std::string& text, int& number) {
  // strtol stops at the first character that is not a digit, so "12abc" gives 12. No digits at all
  // leaves end at start, and a number too large for long sets errno, which is why errno is cleared
  // first. On false the caller's number stays as it was.
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  long value = strtol(start, &end, 10);
  if (end == start || errno != 0) return false;
  number = static_cast<int>(value);
  return true;
}

// Reads both pipes until each is closed or the deadline passes. False on time-out.
bool Drain(int outFd, int errFd, std::chrono::steady_clock::time_point deadline,
           std::string& out, std::string& err) {
  // Both pipes are watched together because a child blocks once an unread pipe is full. Reading
  // only its output could stall a tool that writes much to its error stream.
  struct pollfd entries[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // The remaining time is worked out afresh each round, so interrupted polls and a slow trickle
    // of output can't stretch the deadline. Less than a whole millisecond left counts as time-out,
    // and the sinks then hold whatever was read so far.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may be reported as a hang-up without POLLIN, so any event leads to a read,
      // whose result of 0 then marks the end.
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      ssize_t got = read(entries[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        entries[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  return true;
}

}  // namespace

int OSUtils::ParseToolAnswer(const std::string& answer, int& toolStatus, std::string& value,
                             KeyValuePairs* pairs) {
  const std::string separator = kSeparator;
  // A separator at a line's end marks the many-field form. Without one, the answer is a status, a
  // separator and a value that runs to the end. Without any separator the outputs stay untouched,
  // so the caller must have set toolStatus beforehand.
  if (answer.find(separator + "\n") == std::string::npos) {
    size_t first = answer.find(separator);
    if (first == std::string::npos) return 0;
    int number = 0;
    toolStatus = LeadingInteger(answer.substr(0, first), number) ? number : kNoToolResult;
    std::string rest = answer.substr(first + separator.size());
    if (rest.empty()) return 1;
    if (rest[0] != '\n') value = rest;
    return 0;
  }
  std::vector<std::string> fields;
  size_t start = 0, found;
  // Only text that ends in a separator becomes a field. With S for the separator, "0SabcSkSvS\n"
  // gives "0", "abc", "k" and "v", and the final newline is dropped. At least one field exists
  // here, so fields[0] is valid.
  while ((found = answer.find(separator, start)) != std::string::npos) {
    fields.push_back(answer.substr(start, found - start));
    start = found + separator.size();
  }
  int number = 0;
  toolStatus = LeadingInteger(fields[0], number) ? number : kNoToolResult;
  if (fields.size() > 1) value = fields[1];
  if (pairs != nullptr) {
    std::string key;
    bool haveKey = false;
    // Fields from the third on alternate between key and value. Empty ones are passed over without
    // changing whose turn it is, and a last key with no value after it is dropped.
    for (size_t i = 2; i < fields.size(); ++i) {
      if (fields[i].empty()) continue;
      if (!haveKey) {
        key = fields[i];
        haveKey = true;
      } else {
        pairs->emplace_back(key, fields[i]);
        haveKey = false;
      }
    }
  }
  return 0;
}

int OSUtils::CreateNewProcess(const std::string& executable,
                              const std::vector<std::string>& arguments, int& toolStatus,
                              std::string& value, KeyValuePairs* pairs, bool waitForResult,
                              int timeoutMs) {
  try {
    struct stat info;
    if (executable.empty() || stat(executable.c_str(), &info) != 0) return 1;
    platform::SpawnRequest request;
    request.path = executable;
    request.arguments = arguments;
    platform::SpawnResult result;
    // Without waiting, 0 only says that the tool was started; toolStatus, value and pairs are left
    // alone.
    if (!waitForResult) {
      std::string folder = executable;
      RemoveLastPathComponent(folder);
      request.workingDirectory = folder.empty() ? "." : folder;
      request.outputToNull = true;
      if (!platform::Spawn(request, false, &result)) return 1;
      platform::DetachChild(result.pid);
      return 0;
    }

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return 1;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      close(outPipe[0]);
      close(outPipe[1]);
      return 1;
    }
    FileDescriptorHolder outRead(outPipe[0]), errRead(errPipe[0]);
    request.passDescriptors = {{outPipe[1], STDOUT_FILENO}, {errPipe[1], STDERR_FILENO}};
    bool started = platform::Spawn(request, false, &result);
    // The parent must give up its write ends, started or not. While it held them, the pipes would
    // never report their end and Drain would run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (!started) return 1;

    // One deadline covers both reading and waiting: with 5000 ms allowed and 1200 spent in Drain,
    // the wait gets at most 3800. A negative time-out becomes 0, which ends the tool at once.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::string out, err;
    bool drained = Drain(outRead.Get(), errRead.Get(), deadline, out, err);
    // Starting from TimedOut sends a failed Drain into the same kill branch as a child that closed
    // its pipes but did not exit in time.
    platform::WaitOutcome outcome = platform::WaitOutcome::TimedOut;
    if (drained) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      outcome = platform::WaitForChildFor(result.pid, static_cast<int>(std::max<long long>(
                                                          left.count(), 0)), &result);
    }
    if (outcome != platform::WaitOutcome::Ended) {
      // A hung tool must not hold the caller's thread: end it and say there was no result. A
      // failed wait means the child is no longer ours to signal.
      if (outcome == platform::WaitOutcome::TimedOut) {
        kill(result.pid, SIGKILL);
        platform::WaitForChild(result.pid, &result);
      }
      toolStatus = kNoToolResult;
      return 1;
    }

    int number = 0;
    bool answered = LeadingInteger(out, number);
    // A child that died or failed without an answer did not do its work.
    toolStatus = answered ? number : kNoToolResult;
    // An empty output also returns 0 here, with toolStatus at kNoToolResult, so callers must look
    // at toolStatus as well as the return value.
    return ParseToolAnswer(out, toolStatus, value, pairs);
  } catch (...) {
    return 1;
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
