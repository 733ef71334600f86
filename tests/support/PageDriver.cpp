/*
 * Talks to a page hook over a Unix stream socket, one JSON object a line in each direction, and
 * blocks until the answer with the request's own id is there. The run, snapshot and click calls
 * all pass through resultOf, which turns the hook's ok/result/error envelope into a value or
 * lastError_, and waitForScreen repeats snapshot. A connect must succeed first. A transport
 * failure, a malformed answer or a timeout closes the connection, so later calls report "not
 * connected" until the caller connects again; an error the hook itself answers leaves it open.
 */
#include "PageDriver.h"

#include <json/writer.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "SafeJson.h"
#include "platform/JsonText.h"

namespace velmora_test {

namespace {

constexpr int kPollMs = 100;

// Never negative, because poll takes a negative timeout as "wait for ever". Less than a
// millisecond left counts as 0, which the callers treat as expired.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

PageDriver::PageDriver(int answerBoundMs) : answerBoundMs_(answerBoundMs) {}

PageDriver::~PageDriver() { disconnect(); }

bool PageDriver::connect(const std::string& socketPath, int timeoutMs) {
  disconnect();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the value-initialised address supplies,
  // so a path exactly as long as sun_path is refused too.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    lastError_ = "the socket path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each try gets a new socket, since the state of one whose connect failed is not to be relied
    // on. The deadline is looked at after the try, so even a timeout of 0 tries once.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      fd_ = fd;
      return true;
    }
    lastError_ = "cannot connect to " + socketPath + ": " + std::strerror(errno);
    close(fd);
    // Only a socket that is not there yet is worth waiting for.
    if ((errno != ENOENT && errno != ECONNREFUSED) || RemainingMs(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// Bytes left from the old connection go with it; otherwise the next connection would read them as
// the start of its first answer. nextId_ keeps counting, so ids are not reused after a reconnect.
void PageDriver::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  received_.clear();
}

std::optional<Json::Value> PageDriver::request(Json::Value request) {
  if (fd_ < 0) {
    lastError_ = "not connected";
    return std::nullopt;
  }
  // Replaces any id the caller put in, since the answer is matched by this number alone.
  const int id = nextId_++;
  request["id"] = id;
  const std::string line = platform::CompactJson(request) + "\n";
  // A stream socket may take only part of the line, so the rest is sent from where it stopped.
  // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
  // test process.
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = std::string("send: ") + std::strerror(errno);
      disconnect();
      return std::nullopt;
    }
    sent += static_cast<size_t>(n);
  }
  // One deadline for the whole answer: pieces that trickle in, or answers to other ids, do not
  // extend it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(answerBoundMs_);
  for (;;) {
    // The buffer is searched before polling because one recv may bring several lines, and poll
    // knows nothing of bytes already read. With answers 3 and 4 received together while 4 is
    // wanted, the first pass drops 3 and the second returns 4 without touching the socket.
    const size_t end = received_.find('\n');
    if (end != std::string::npos) {
      const std::string answerLine = received_.substr(0, end);
      received_.erase(0, end + 1);
      Json::Value answer;
      const Json::Value* answerId = nullptr;
      if (!safejson::Parse(answerLine, &answer, true) ||
          (answerId = safejson::Member(answer, "id")) == nullptr || !answerId->isInt()) {
        lastError_ = "an answer that is no JSON object with an id: " + answerLine;
        disconnect();
        return std::nullopt;
      }
      if (answerId->asInt() != id) continue;  // the late answer of a request given up
      return answer;
    }
    pollfd watched{fd_, POLLIN, 0};
    const int ready = poll(&watched, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The answer may still come: the connection would be out of step, so it goes.
      lastError_ = ready == 0 ? "no answer within the bound" : std::strerror(errno);
      disconnect();
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n == 0 ? "the hook closed the connection" : std::strerror(errno);
      disconnect();
      return std::nullopt;
    }
    received_.append(chunk, static_cast<size_t>(n));
  }
}

// Gives nothing unless "ok" is the boolean true; a missing or non-boolean "ok" counts as failure.
// The parameter hides the method of the same name, hence the explicit this.
std::optional<Json::Value> PageDriver::resultOf(Json::Value request) {
  const auto answer = this->request(std::move(request));
  if (!answer) return std::nullopt;
  const Json::Value* ok = safejson::Member(*answer, "ok");
  if (ok == nullptr || !ok->isBool() || !ok->asBool()) {
    lastError_ = safejson::Text(*answer, "error");
    if (lastError_.empty()) lastError_ = "the hook answered no result";
    return std::nullopt;
  }
  const Json::Value* result = safejson::Member(*answer, "result");
  // Success without a "result" is a null value, not an empty optional, so callers can tell it from
  // a failure.
  return result == nullptr ? Json::Value() : *result;
}

std::optional<Json::Value> PageDriver::run(const std::string& view, const std::string& script) {
  Json::Value request(Json::objectValue);
  request["op"] = "run";
  request["view"] = view;
  request["script"] = script;
  return resultOf(std::move(request));
}

std::optional<PageSnapshot> PageDriver::snapshot(const std::string& view,
                                                 const std::string& script) {
  Json::Value request(Json::objectValue);
  request["op"] = "snapshot";
  request["view"] = view;
  if (!script.empty()) request["script"] = script;
  const auto result = resultOf(std::move(request));
  if (!result) return std::nullopt;
  PageSnapshot snapshot;
  const Json::Value* screen = safejson::Member(*result, "screen");
  // Anything but a string leaves screen unset, which waitForScreen reports differently from an
  // empty name.
  if (screen != nullptr && screen->isString()) snapshot.screen = screen->asString();
  snapshot.title = safejson::Text(*result, "title");
  if (const Json::Value* value = safejson::Member(*result, "value")) snapshot.value = *value;
  return snapshot;
}

// The bound is checked between snapshots, so one slow answer can stretch the wait by as much as
// answerBoundMs_.
bool PageDriver::waitForScreen(const std::string& view, const std::string& name, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A view not registered yet or a page still loading answers an error: keep polling.
    const auto now = snapshot(view);
    if (now && now->screen == name) return true;
    // Nothing here reconnects, so a lost connection ends the wait at once, with the transport's
    // reason still in lastError_.
    if (!connected()) return false;
    if (RemainingMs(deadline) == 0) {
      // The text is built from the old lastError_ before it replaces it. If the last snapshot
      // failed with "not ready", the result is "the screen stayed unset (not ready)".
      lastError_ = "the screen stayed " + (now && now->screen ? *now->screen : "unset") +
                   (now ? "" : " (" + lastError_ + ")");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

bool PageDriver::click(const std::string& view, const std::string& cssSelector) {
  // The selector goes in as a JSON string, which is a JavaScript string literal: never pasted.
  const std::string script = "(function(){var e=document.querySelector(" +
                             platform::CompactJson(Json::Value(cssSelector)) +
                             ");if(!e)return false;e.click();return true;})()";
  const auto clicked = run(view, script);
  // A script that failed keeps the error run left; only a script that ran and did not return true
  // is reported as matching nothing.
  if (!clicked) return false;
  if (!clicked->isBool() || !clicked->asBool()) {
    lastError_ = "nothing matches " + cssSelector;
    return false;
  }
  return true;
}

}  // namespace velmora_test
