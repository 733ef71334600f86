/*
 * Runs a server program as a child process for a test and reads back what it recorded. Start and
 * StartReady go through Launch, which ends an earlier child, spawns the new one with pipes and
 * waits for its first output line; they differ in how they judge that line. A child whose line is
 * late or wrong is stopped before they return false. The process id and the two descriptors are
 * set and cleared together, so Stop may be called more than once. The free functions at the end
 * turn a record file into JSON values and pick header lines out of them.
 */
#include "ServiceProcess.h"

#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Process.h"

namespace velmora_test {

namespace {

// Reads the first line of fd (non-blocking) within the time limit.
bool ReadFirstLine(int fd, int timeoutMs, std::string* line, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string text;
  for (;;) {
    size_t newline = text.find('\n');
    if (newline != std::string::npos) {
      *line = text.substr(0, newline);
      return true;
    }
    // Recomputed on every pass, so output arriving in small pieces cannot stretch the limit. The
    // cast cuts fractions: with 0.9 ms left the count is 0 and the wait is over, so poll never
    // gets a negative timeout, which would mean waiting without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      *error = "no first line within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *error = "the program ended its output before its first line";
      return false;
    }
    // Text after the newline that came in the same read is dropped when this function returns;
    // nothing hands it to the caller.
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           std::string* error, int startTimeoutMs) {
  std::string line;
  if (!Launch(program, arguments, startTimeoutMs, &line, error)) return false;
  int port = 0;
  // "PORT 8080" gives 8080 from offset 5. A line without the prefix, or with no digits after it,
  // leaves 0 and is refused below with the out-of-range values.
  if (line.compare(0, 5, "PORT ") == 0) port = std::atoi(line.c_str() + 5);
  if (port <= 0 || port > 65535) {
    *error = "unexpected first line: " + line;
    Stop();
    return false;
  }
  port_ = port;
  return true;
}

bool ServiceProcess::StartReady(const std::string& program,
                                const std::vector<std::string>& arguments, std::string* error,
                                int startTimeoutMs) {
  std::string line;
  if (!Launch(program, arguments, startTimeoutMs, &line, error)) return false;
  if (line != "READY") {
    *error = "unexpected first line: " + line;
    Stop();
    return false;
  }
  return true;
}

bool ServiceProcess::Launch(const std::string& program, const std::vector<std::string>& arguments,
                            int startTimeoutMs, std::string* line, std::string* error) {
  Stop();
  platform::SpawnRequest request;
  request.path = program;
  request.arguments = arguments;
  request.environment = std::vector<std::string>();
  platform::PipedChild child;
  int spawnError = 0;
  if (!platform::SpawnPiped(request, &child, &spawnError)) {
    *error = "cannot start " + program + ": " + std::strerror(spawnError);
    return false;
  }
  pid_ = child.pid;
  input_ = child.input;
  output_ = child.output;
  if (!ReadFirstLine(output_, startTimeoutMs, line, error)) {
    Stop();
    return false;
  }
  return true;
}

void ServiceProcess::Stop(int stopTimeoutMs) {
  // Without a child pid_ is -1, and kill with -1 would signal every process the test is allowed to
  // signal, so this check must stay ahead of it.
  if (pid_ <= 0) {
    CloseDescriptors();
    return;
  }
  platform::SpawnResult result;
  kill(pid_, SIGTERM);
  if (platform::WaitForChildFor(pid_, stopTimeoutMs, &result) != platform::WaitOutcome::Ended) {
    kill(pid_, SIGKILL);
    if (platform::WaitForChildFor(pid_, 5000, &result) != platform::WaitOutcome::Ended) {
      platform::DetachChild(pid_);  // reaped later; never left a zombie
    }
  }
  exitStatus_ = result.exitStatus;
  pid_ = -1;
  port_ = 0;
  CloseDescriptors();
}

void ServiceProcess::CloseDescriptors() {
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  input_ = -1;
  output_ = -1;
}

std::vector<Json::Value> ReadRecords(const std::string& path) {
  std::vector<Json::Value> records;
  std::ifstream file(path);
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    Json::Value value;
    std::string errors;
    std::istringstream stream(line);
    // A line that does not parse is left out without a report, so a record cut off in the middle
    // is skipped. A missing file gives an empty list.
    if (Json::parseFromStream(builder, stream, &value, &errors)) records.push_back(value);
  }
  return records;
}

std::vector<std::pair<std::string, std::string>> HeaderLines(const Json::Value& record) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const Json::Value& pair : record["headerLines"])
    lines.emplace_back(pair[0].asString(), pair[1].asString());
  return lines;
}

std::vector<std::string> HeaderNamesAmong(const Json::Value& record,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& line : HeaderLines(record)) {
    for (const std::string& name : names) {
      if (strcasecmp(name.c_str(), line.first.c_str()) == 0) {
        found.push_back(line.first);
        // One entry for each header line, even when names holds the same name twice; a header that
        // came twice is still listed twice.
        break;
      }
    }
  }
  return found;
}

}  // namespace velmora_test
