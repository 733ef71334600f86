/*
 * Collects log lines for tests in two ways: LogCapture through the library's module callback,
 * CapturingTarget as a log target attached to a logger. The callback finds its object through
 * g_active, and g_lock guards both that pointer and the captured lines. CapturingTarget needs no
 * global, so each one has its own lock. The searching methods work on a copy taken under the lock,
 * so logging threads wait only for the copy and not for the search.
 */
#include "LogCapture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "LogCallback.h"

namespace velmora_test {

namespace {
// One lock for the active capture and its lines: the callback has no context argument.
std::mutex g_lock;
LogCapture* g_active = nullptr;
}  // namespace

int64_t LogCapture::Record(uint64_t level, const char* module, const char* tag,
                           const char* text1, const char* text2, const char* format, ...) {
  // The line is built before the lock is taken, so threads format in parallel. Null texts become
  // empty ones, because a std::string cannot be made from a null pointer.
  LogLine line;
  line.level = level;
  line.module = module != nullptr ? module : "";
  line.tag = tag != nullptr ? tag : "";
  line.text1 = text1 != nullptr ? text1 : "";
  line.text2 = text2 != nullptr ? text2 : "";
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the original stays fresh
  // for the real pass.
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length means a formatting error; like an empty text, it leaves the message empty
  // but the line is still kept.
  if (length > 0) {
    line.message.resize(static_cast<size_t>(length));
    // The extra byte is the string's own terminator: for "abc" the length is 3, the limit 4, and
    // the final null lands just behind the text.
    vsnprintf(&line.message[0], line.message.size() + 1, format, args);
  }
  va_end(args);
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_active != nullptr) g_active->lines_.push_back(std::move(line));
  return 0;
}

LogCapture::LogCapture(quenta::Logger* fallbackLogger) {
  {
    // The object is made active before the callback is set, so the first line to arrive already
    // has a receiver.
    std::lock_guard<std::mutex> guard(g_lock);
    g_active = this;
  }
  quenta::SetModuleLogCallback(&LogCapture::Record, fallbackLogger);
}

LogCapture::~LogCapture() {
  quenta::SetModuleLogCallback(nullptr, nullptr);
  // A call already inside the callback finishes under the lock before this object goes.
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_active == this) g_active = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return lines_;
}

std::vector<LogLine> LogCapture::take() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<LogLine> taken;
  // Reading and emptying happen under one lock, so a line logged meanwhile is neither lost nor
  // returned twice.
  taken.swap(lines_);
  return taken;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  lines_.clear();
}

std::vector<std::string> LogCapture::messages(uint64_t level) const {
  std::vector<std::string> texts;
  for (const LogLine& line : lines()) {
    if (line.level == level) texts.push_back(line.message);
  }
  return texts;
}

bool LogCapture::logged(uint64_t level, const std::string& message, const char* tag) const {
  for (const LogLine& line : lines()) {
    if (line.level == level && line.message == message && (tag == nullptr || line.tag == tag))
      return true;
  }
  return false;
}

bool LogCapture::contains(const std::string& text) const {
  for (const LogLine& line : lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

bool CapturingTarget::Log(int level, const char*, const char* context2, const char* context3,
                          const char* context4, const char* text1, const char* text2,
                          const char* format, va_list args, int64_t, bool) {
  // A message longer than 4095 characters is cut to that length, and Logged then compares with the
  // cut text.
  char buffer[4096];
  vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> guard(lock_);
  // The values follow the field order of LogLine, which is why context2 comes last.
  lines_.push_back({static_cast<uint64_t>(level), context3 ? context3 : "",
                    context4 ? context4 : "", text1 ? text1 : "", text2 ? text2 : "", buffer,
                    context2 ? context2 : ""});
  return true;
}

std::vector<LogLine> CapturingTarget::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::vector<std::string> CapturingTarget::Messages() const {
  std::vector<std::string> messages;
  for (const auto& line : Lines()) messages.push_back(line.message);
  return messages;
}

bool CapturingTarget::Logged(uint64_t level, const std::string& message) const {
  for (const auto& line : Lines())
    if (line.level == level && line.message == message) return true;
  return false;
}

}  // namespace velmora_test
