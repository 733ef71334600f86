// Builds one large JSON document, parses it with the guarded reader and prints how much the
// process's peak resident memory grew during the parse alone, in its own process so that nothing
// else's heap is counted, and how long the reason for a refusal is (the time taken is shown,
// never judged):
//   json_peak_probe KIND BYTES  ->  "parsed=0|1 text=N grew=N reason=N ms=N error=..." (bytes)
// KIND: zeros ("[0,0,...]"), deep (arrays fifteen deep, side by side), wide (an object of as
// many members as the reader takes, their keys long enough to fill BYTES), string (one string),
// digits (one number of BYTES digits), fraction ("[0." and digits).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/JsonReader.h"

namespace {

long PeakBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// One text, grown in place: a copy would leave freed pages the parse could reuse unseen.
bool Build(const std::string& kind, size_t bytes, std::string* text) {
  text->reserve(bytes + 64);
  if (kind == "zeros") {
    *text = "[0";
    while (text->size() + 3 <= bytes) text->append(",0");
    text->append("]");
  } else if (kind == "deep") {
    // The root array and fourteen inside it around each number: sixteen values deep.
    const std::string item = std::string(14, '[') + "0" + std::string(14, ']');
    const size_t items = (platform::kMaxJsonValues - 1) / 15;
    *text = "[";
    for (size_t i = 0; i < items && text->size() + item.size() + 2 <= bytes; ++i) {
      if (i > 0) text->append(",");
      text->append(item);
    }
    text->append("]");
  } else if (kind == "wide") {
    const size_t members = (platform::kMaxJsonValues - 1) / 2;
    const size_t keyBytes = bytes / members > 16 ? bytes / members - 6 : 10;
    *text = "{";
    char number[32];
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) text->append(",");
      const int length = snprintf(number, sizeof number, "%zu", i);
      text->append("\"");
      text->append(keyBytes - static_cast<size_t>(length), 'k');
      text->append(number);
      text->append("\":0");
    }
    text->append("}");
  } else if (kind == "string") {
    *text = "[\"";
    text->append(bytes > 4 ? bytes - 4 : 0, 'x');
    text->append("\"]");
  } else if (kind == "digits") {
    text->assign(bytes, '7');
  } else if (kind == "fraction") {
    *text = "[0.";
    text->append(bytes > 4 ? bytes - 4 : 0, '5');
    text->append("]");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string text;
  if (!Build(argv[1], strtoull(argv[2], nullptr, 10), &text)) return 2;
  const long before = PeakBytes();
  Json::Value root;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const bool parsed = platform::ParseJson(text, &root, &error);
  const auto took = std::chrono::steady_clock::now() - start;
  const long grew = PeakBytes() - before;
  printf("parsed=%d text=%zu grew=%ld reason=%zu ms=%lld error=%.300s\n", parsed ? 1 : 0,
         text.size(), grew, error.size(),
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
         error.c_str());
  return 0;
}
