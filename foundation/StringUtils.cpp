#include "StringUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace StringUtils {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoll semantics without the undefined behaviour on overflow.
int64_t ParseDecimalClamped(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number: its range holds INT64_MIN.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) return value;
  if (value == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return -value;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Bytes that pass through EscapeURLString unchanged: the unreserved set plus the sub-delimiters
// the platform escaping leaves alone.
bool StaysUnescaped(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '*':
    case '\'':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

bool FillRandom(unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  // Kernels without getrandom: the device gives the same pool.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

}  // namespace

bool IsValidUTF8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

bool CopyString(const std::string& from, std::string& to) {
  to = from;
  return true;
}

bool AssignString(const std::string& from, std::string& to) { return CopyString(from, to); }

int StringToInt(const std::string& text) {
  int64_t value = ParseDecimalClamped(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int ToInt(const std::string& text) { return StringToInt(text); }

int64_t StringToInt64(const std::string& text) { return ParseDecimalClamped(text); }

bool ConvertIntToString(int value, std::string& out) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%d", value);
  out = buffer;
  return true;
}

bool ConvertInt64ToString(int64_t value, std::string& out) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  out = buffer;
  return true;
}

bool ConvertDoubleToString(double value, std::string& out) {
  int needed = snprintf(nullptr, 0, "%f", value);
  if (needed < 0) {
    out.clear();
    return true;
  }
  std::string buffer(static_cast<size_t>(needed) + 1, '\0');
  snprintf(&buffer[0], buffer.size(), "%f", value);
  buffer.resize(static_cast<size_t>(needed));
  out = buffer;
  return true;
}

std::string ErrnoText(int error) {
  if (error == -1) error = errno;
  char buffer[256];
  // GNU strerror_r: returns the message, which may or may not live in buffer.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  std::string text = "Error ";
  text += std::to_string(error);
  text += " ";
  text += message != nullptr ? message : "";
  return text;
}

int64_t ParseNumber(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = 2; i < text.size(); ++i) {
      int digit = HexValue(text[i]);
      if (digit < 0) break;
      if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) -
                   static_cast<uint64_t>(digit)) /
                      16) {
        overflow = true;
        continue;
      }
      value = value * 16 + static_cast<uint64_t>(digit);
    }
    if (overflow) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(value);
  }
  return ParseDecimalClamped(text);
}

bool CreateGUIDString(std::string& out) {
  unsigned char bytes[16];
  if (!FillRandom(bytes, sizeof bytes)) {
    // No randomness source at all: still unique within this process run.
    static std::atomic<uint64_t> counter{0};
    uint64_t seed =
        static_cast<uint64_t>(getpid()) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter << 32);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  out = text;
  return true;
}

namespace {

template <typename Keep>
std::string PercentEscape(const std::string& text, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      escaped += ch;
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    }
  }
  return escaped;
}

}  // namespace

bool EscapeURLString(std::string& text) {
  if (!IsValidUTF8(text)) return false;
  text = PercentEscape(text, StaysUnescaped);
  return true;
}

std::string EscapeUnreserved(const std::string& text) {
  return PercentEscape(text, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool UnescapeURLString(std::string& text) {
  if (text.empty()) return true;
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!IsValidUTF8(decoded)) return false;
  text.swap(decoded);
  return true;
}

}  // namespace StringUtils

namespace quenta {

std::string IntToString(int value) {
  std::string text;
  StringUtils::ConvertIntToString(value, text);
  return text;
}

std::string IntToDecimalString(int value) { return IntToString(value); }

std::string LongToString(long value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%ld", value);
  return buffer;
}

std::string ToLowerCopy(const std::string& text) {
  std::string copy = text;
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}

std::string ToUpperCopy(const std::string& text) {
  std::string copy = text;
  for (char& c : copy) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return copy;
}

std::string ToUTF8String(const std::string& text) { return text; }

std::string FromUTF8String(const std::string& text) { return text; }

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return;
  size_t position = 0;
  while ((position = text.find(search, position)) != std::string::npos) {
    text.replace(position, search.size(), replacement);
    position += replacement.size();
  }
}

int SplitString(std::vector<std::string>& out, const std::string& text,
                const std::string& delimiter) {
  out.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t start = 0;
  size_t found;
  while ((found = text.find(delimiter, start)) != std::string::npos) {
    out.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  out.push_back(text.substr(start));
  return static_cast<int>(out.size());
}

namespace {

// One run of inflate (gzip only) over the whole input. The first `room` bytes of output go to
// `into`; the rest to a small scratch buffer, where they are only counted. True only when the
// stream ended cleanly within `limit` bytes; *produced is the count either way. A stream that
// passes the limit is given up at once.
bool InflatePass(const std::string& input, char* into, size_t room, size_t limit,
                 size_t* produced) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  *produced = 0;
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;

  char scratch[16384];
  size_t total = 0;
  size_t consumed = 0;
  bool ended = false;
  bool failed = false;
  while (!ended && !failed) {
    const bool direct = total < room;
    char* next = direct ? into + total : scratch;
    const size_t space = direct ? room - total : sizeof scratch;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = static_cast<uInt>(std::min<size_t>(input.size() - consumed, UINT_MAX));
    stream.next_out = reinterpret_cast<Bytef*>(next);
    stream.avail_out = static_cast<uInt>(std::min<size_t>(space, UINT_MAX));
    const uInt availIn = stream.avail_in;
    const uInt availOut = stream.avail_out;

    const int status = inflate(&stream, Z_SYNC_FLUSH);
    consumed += availIn - stream.avail_in;
    total += availOut - stream.avail_out;
    if (total > limit) {
      failed = true;
    } else if (status == Z_STREAM_END) {
      ended = true;
    } else if (status == Z_OK || status == Z_BUF_ERROR) {
      // There is always output room, so no progress means the input ran out: a truncated
      // stream.
      failed = stream.avail_in == availIn && stream.avail_out == availOut;
    } else {
      failed = true;
    }
  }
  if (inflateEnd(&stream) != Z_OK) failed = true;
  *produced = total;
  return ended && !failed;
}

}  // namespace

bool InflateString(const std::string& gzipData, std::string& out, size_t maxOutput) {
  std::string().swap(out);
  if (gzipData.empty()) return true;

  // Two passes: the first measures the output and keeps none of it, the second writes it into a
  // buffer of exactly that size. A buffer grown while decoding would reach about twice the
  // limit (and hold the old and the new block while it moves); this way memory stays at the
  // output's own size, and a broken stream or one past the limit takes none.
  size_t size = 0;
  if (!InflatePass(gzipData, nullptr, 0, maxOutput, &size)) return false;
  std::string buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t written = 0;
  if (!InflatePass(gzipData, size == 0 ? nullptr : &buffer[0], size, size, &written) ||
      written != size) {
    return false;
  }
  out.swap(buffer);
  return true;
}

bool ParseQueryString(const std::string& url, std::map<std::string, std::string>& params) {
  if (url.empty()) return false;
  size_t question = url.find('?');
  if (question == std::string::npos) return true;
  std::vector<std::string> pieces;
  SplitString(pieces, url.substr(question + 1), "&");
  std::vector<std::string> parts;
  for (const std::string& piece : pieces) {
    if (SplitString(parts, piece, "=") >= 2) params[parts[0]] = parts[1];
  }
  return true;
}

std::string AddQueryParametersToURL(const std::string& url,
                                    const std::map<std::string, std::string>& params) {
  std::string base = url;
  std::string fragment;
  size_t hash = url.find('#');
  if (hash != std::string::npos) {
    base = url.substr(0, hash);
    fragment = url.substr(hash);
  }
  std::map<std::string, std::string> existing;
  ParseQueryString(base, existing);
  size_t count = existing.size();
  for (const auto& entry : params) {
    std::string key = entry.first;
    std::string value = entry.second;
    // Raw text must not be able to add parameters or cut the URL; a pair that cannot be
    // escaped is left out rather than appended raw.
    if (!StringUtils::EscapeURLString(key) || !StringUtils::EscapeURLString(value)) continue;
    base += count == 0 ? "?" : "&";
    base += key;
    base += "=";
    base += value;
    ++count;
  }
  return base + fragment;
}

}  // namespace quenta
